// The desktop app under Xvfb with its real agent: the time from the app's start to its page's
// first command, and the round trip of state_get from the page through the bridge and the agent
// and back (median and p99 of 200, measured by the tests' page), beside the same request sent
// straight to the agent's socket, one connection per request as the app's client does. Then the
// memory of the real app (its real page polling the agent): the PSS of its whole process tree
// (the app, WebKit's web and network processes, the agent) idle after the first page and once a
// minute while the page polls (goal at most 160 MB, no growth after the first minute).
// Options: --bin DIR (the programs to measure, default this build's), --minutes N (the memory
// run, default 10), --memory-only. Run without a display it starts itself under xvfb-run and
// dbus-run-session.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/provider/control/control_test_client.h"
#include "agent/internal/provider/controlproto/control_protocol.h"
#include "agent/internal/testing/control_frames.h"

namespace {

using namespace std::chrono;
using tovrel::base::Context;
using tovrel::base::Process;
using tovrel::base::ProcessSpec;

constexpr int kRuns = 3;
constexpr int kRequests = 200;

std::string percentEncodedBody(const std::string& line) {
  const auto at = line.find("body=");
  std::string out;
  for (size_t i = at == std::string::npos ? line.size() : at + 5; i < line.size(); ++i) {
    if (line[i] == '%' && i + 2 < line.size()) {
      out += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += line[i];
    }
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// state.get straight on the socket, a new connection each time; milliseconds per request.
std::vector<double> socketRoundTrips(const std::string& socket) {
  std::vector<double> out;
  for (int i = 0; i < kRequests; ++i) {
    const auto t = steady_clock::now();
    auto client = tovrel::provider::testclient::ControlTestClient::overSocket(socket);
    if (!client) break;
    tovrel::provider::ControlRequest request;
    request.Version = 1;
    request.Type = "request";
    request.ID = "bench-" + std::to_string(i);
    request.Method = "state.get";
    request.Params = "{}";
    tovrel::provider::ControlResponse response;
    if (!tovrel::testing::WriteControlFrame(Context::background(), client->fd(), request) ||
        !tovrel::testing::ReadControlFrame(Context::background(), client->fd(), response)) {
      break;
    }
    out.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
  }
  return out;
}

struct Options {
  std::string bin = TOVREL_BIN_DIR;
  int minutes = 10;
  bool latency = true;
};

// The folders and files every run of the app shares: a private home, and a mailto: handler that
// appends what the tests' page reports to `report`.
struct Stage {
  std::string work;
  std::string report;

  std::vector<std::string> environment(const std::string& state) const {
    auto env = tovrel::base::currentEnvironment();
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", work + "/home"},
             {"XDG_CONFIG_HOME", work + "/xdg/config"},
             {"XDG_DATA_HOME", work + "/xdg/data"},
             {"XDG_CACHE_HOME", work + "/xdg/cache"},
             {"XDG_DATA_DIRS", work + "/xdg/data:/usr/share/"},
             {"TOVREL_PROVIDER_STATE_DIR", state},
             {"TOVREL_PROVIDER_SOCKET", state + "/agent.sock"}}) {
      env = tovrel::base::envWith(env, k, v);
    }
    return env;
  }
};

Stage makeStage() {
  char tmpl[] = "/tmp/tovrel-desktop-bench.XXXXXX";
  Stage stage;
  stage.work = mkdtemp(tmpl);
  stage.report = stage.work + "/report";
  std::filesystem::create_directories(stage.work + "/xdg/data/applications");
  std::filesystem::create_directories(stage.work + "/xdg/config");
  std::filesystem::create_directories(stage.work + "/home");
  std::ofstream(stage.work + "/xdg/data/applications/tovrel-report.desktop")
      << "[Desktop Entry]\nType=Application\nName=Report\nNoDisplay=true\nMimeType=x-scheme-handler/mailto;\n"
      << "Exec=/bin/sh -c 'printf \"%%s\\\\n\" \"$1\" >> " << stage.report << "' sh %u\n";
  std::ofstream(stage.work + "/xdg/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/mailto=tovrel-report.desktop\n";
  return stage;
}

int latency(const Stage& stage, const Options& options) {
  std::vector<double> firstCommand, pageMedian, pageP99, pageMean, socketMedian, socketP99, socketMean;
  for (int run = 0; run < kRuns; ++run) {
    const std::string state = stage.work + "/state-" + std::to_string(run);
    std::filesystem::remove(stage.report);
    ProcessSpec spec;
    spec.path = options.bin + "/tovrel-provider-testpage";
    spec.env = stage.environment(state);
    const auto started = system_clock::now();
    auto app = Process::start(spec);
    if (!app) {
      std::fprintf(stderr, "cannot start the app: %s\n", app.error().text().c_str());
      return 1;
    }
    std::string line;
    for (int i = 0; i < 6000 && line.empty(); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
      std::ifstream in(stage.report);
      for (std::string l; line.empty() && std::getline(in, l);) {
        if (l.find("body=") != std::string::npos) line = l;
      }
    }
    if (line.empty()) {
      std::fprintf(stderr, "the page did not report\n");
      app->kill();
      return 1;
    }
    const auto page = nlohmann::json::parse(percentEncodedBody(line));
    const double first = page["first_command_epoch_ms"].get<double>() -
                         duration<double, std::milli>(started.time_since_epoch()).count();
    firstCommand.push_back(first);
    pageMedian.push_back(page["round_trip_ms"]["median"].get<double>());
    pageP99.push_back(page["round_trip_ms"]["p99"].get<double>());
    pageMean.push_back(page["round_trip_ms"]["mean"].get<double>());
    const auto direct = socketRoundTrips(state + "/agent.sock");
    if (direct.size() == static_cast<size_t>(kRequests)) {
      socketMedian.push_back(percentile(direct, 0.5));
      socketP99.push_back(percentile(direct, 0.99));
      double sum = 0;
      for (double d : direct) sum += d;
      socketMean.push_back(sum / static_cast<double>(direct.size()));
    }
    app->signal(SIGTERM);  // an exit request: the app stops its agent and exits
    (void)app->wait(Context::background());
  }
  auto median = [](const std::vector<double>& v) { return v.empty() ? -1.0 : percentile(v, 0.5); };
  std::printf("desktop app, %d runs (medians of the runs' figures)\n", kRuns);
  std::printf("  start to the page's first command: %.0f ms (goal < 1500 ms)\n", median(firstCommand));
  std::printf(
      "  state_get from the page through the bridge: median %.2f ms, p99 %.2f ms, mean %.2f ms"
      " (the page's clock counts whole milliseconds)\n",
      median(pageMedian), median(pageP99), median(pageMean));
  std::printf("  state.get straight on the socket:           median %.2f ms, p99 %.2f ms, mean %.2f ms\n",
              median(socketMedian), median(socketP99), median(socketMean));
  std::printf("  the bridge adds: %.2f ms at the median, %.2f ms on average (goal < 2 ms at the median)\n",
              median(pageMedian) - median(socketMedian), median(pageMean) - median(socketMean));
  return 0;
}

// One process's memory from /proc/PID/smaps_rollup, in kB: its proportional share of every page
// it maps (PSS), and the pages only it maps (private), which other programs on the machine do not
// change.
struct Memory {
  long pss = 0;
  long priv = 0;
};

long field(const std::string& text, std::string_view key) {
  const auto at = text.find("\n" + std::string(key) + ":");
  if (at == std::string::npos) return 0;
  size_t i = at + key.size() + 2;
  while (i < text.size() && text[i] == ' ') ++i;
  long value = 0;
  std::from_chars(text.data() + i, text.data() + text.size(), value);
  return value;
}

// The file's text; empty when it cannot be read (a process that ended meanwhile).
std::string readText(const std::string& path) {
  auto text = tovrel::base::readFileBounded(path, 1 << 20);
  return text ? *text : std::string();
}

// The processes under root (root included), each with its command name.
std::vector<std::pair<pid_t, std::string>> processTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    const std::string stat = readText("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    pid_t parent = 0;
    std::from_chars(stat.data() + close + 4, stat.data() + stat.size(), parent);  // ") S PPID"
    children.emplace(parent, pid);
  }
  std::vector<std::pair<pid_t, std::string>> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    std::string comm = readText("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out.emplace_back(pid, comm);
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) todo.push_back(it->second);
  }
  return out;
}

// The tree's memory by kind of process: "app", "web", "network", "agent", "other", "total".
std::map<std::string, Memory> treeMemory(pid_t root) {
  std::map<std::string, Memory> out;
  for (const auto& [pid, comm] : processTree(root)) {
    const std::string rollup = "\n" + readText("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const Memory m{field(rollup, "Pss"), field(rollup, "Private_Clean") + field(rollup, "Private_Dirty")};
    std::string kind = "other";
    if (pid == root) {
      kind = "app";
    } else if (comm.starts_with("WebKitWebProces")) {
      kind = "web";
    } else if (comm.starts_with("WebKitNetworkPr")) {
      kind = "network";
    } else if (comm == "tovrel-agent") {
      kind = "agent";
    }
    for (const std::string& k : {kind, std::string("total")}) {
      out[k].pss += m.pss;
      out[k].priv += m.priv;
    }
  }
  return out;
}

void printMemory(const char* when, const std::map<std::string, Memory>& m) {
  auto mb = [&](const char* k) {
    auto it = m.find(k);
    return it == m.end() ? 0.0 : static_cast<double>(it->second.pss) / 1024.0;
  };
  auto priv = [&](const char* k) {
    auto it = m.find(k);
    return it == m.end() ? 0.0 : static_cast<double>(it->second.priv) / 1024.0;
  };
  std::printf(
      "  %-26s PSS %6.1f MB (app %5.1f, web %5.1f, network %5.1f, agent %5.1f, other %4.1f);"
      " private %6.1f MB\n",
      when, mb("total"), mb("app"), mb("web"), mb("network"), mb("agent"), mb("other"), priv("total"));
  std::fflush(stdout);
}

bool hasAgent(pid_t root) {
  for (const auto& [pid, comm] : processTree(root)) {
    if (comm == "tovrel-agent") return true;
  }
  return false;
}

int memory(const Stage& stage, const Options& options) {
  ProcessSpec spec;
  spec.path = options.bin + "/tovrel-provider";
  spec.env = stage.environment(stage.work + "/state-memory");
  auto app = Process::start(spec);
  if (!app) {
    std::fprintf(stderr, "cannot start the app: %s\n", app.error().text().c_str());
    return 1;
  }
  // The page's first refresh starts the agent; the page then settles into its 3-second polls.
  bool agent = false;
  for (int i = 0; i < 600 && !(agent = hasAgent(app->pid())); ++i)
    std::this_thread::sleep_for(milliseconds(100));
  if (!agent) {
    std::fprintf(stderr, "the page started no agent\n");
    app->kill();
    return 1;
  }
  const auto firstPage = steady_clock::now();
  std::printf("desktop app's process tree, the real page polling (%s)\n", options.bin.c_str());
  std::this_thread::sleep_for(seconds(10));
  const auto idle = treeMemory(app->pid());
  printMemory("idle after the first page", idle);
  std::map<std::string, Memory> oneMinute = idle, last = idle;
  long highest = 0;
  for (int minute = 1; minute <= options.minutes; ++minute) {
    std::this_thread::sleep_until(firstPage + minutes(minute));
    last = treeMemory(app->pid());
    const std::string when = "after " + std::to_string(minute) + " min of polls";
    printMemory(when.c_str(), last);
    if (minute == 1) oneMinute = last;
    highest = std::max(highest, last["total"].pss);
  }
  app->signal(SIGTERM);
  (void)app->wait(Context::background());
  std::printf(
      "  idle PSS %.1f MB (goal at most 160 MB); growth after the first minute: %+.1f MB (end), "
      "%+.1f MB (highest); private %+.1f MB (end)\n",
      static_cast<double>(idle.at("total").pss) / 1024.0,
      static_cast<double>(last["total"].pss - oneMinute["total"].pss) / 1024.0,
      static_cast<double>(highest - oneMinute["total"].pss) / 1024.0,
      static_cast<double>(last["total"].priv - oneMinute["total"].priv) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::vector<std::string> args = {"xvfb-run",
                                     "-a",
                                     "-s",
                                     "-screen 0 1280x1024x24",
                                     "dbus-run-session",
                                     "--",
                                     tovrel::base::selfExecutable().value()};
    args.insert(args.end(), argv + 1, argv + argc);
    std::vector<char*> ptrs;
    for (auto& a : args) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    execvp("xvfb-run", ptrs.data());
    std::perror("xvfb-run");
    return 1;
  }
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--bin" && i + 1 < argc) {
      options.bin = argv[++i];
    } else if (arg == "--minutes" && i + 1 < argc) {
      options.minutes = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--memory-only") {
      options.latency = false;
    } else {
      std::fprintf(stderr, "usage: desktop_bench [--bin DIR] [--minutes N] [--memory-only]\n");
      return 2;
    }
  }
  const Stage stage = makeStage();
  int status = options.latency ? latency(stage, options) : 0;
  if (status == 0) status = memory(stage, options);
  std::error_code ec;
  std::filesystem::remove_all(stage.work, ec);
  return status;
}
