// The desktop app under Xvfb with its real agent: the time from the app's start to its page's
// first command, and the round trip of state_get from the page through the bridge and the agent
// and back (median and p99 of 200, measured by the tests' page), beside the same request sent
// straight to the agent's socket, one connection per request as the app's client does.
// Run without a display it starts itself under xvfb-run and dbus-run-session.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/provider/control/control_test_client.h"
#include "agent/internal/provider/controlproto/control_protocol.h"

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
    if (!tovrel::provider::WriteControlFrame(Context::background(), client->fd(), request) ||
        !tovrel::provider::ReadControlFrame(Context::background(), client->fd(), response)) {
      break;
    }
    out.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
  }
  return out;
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
    std::vector<char*> ptrs;
    for (auto& a : args) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    execvp("xvfb-run", ptrs.data());
    std::perror("xvfb-run");
    return 1;
  }
  (void)argc;
  (void)argv;
  char tmpl[] = "/tmp/tovrel-desktop-bench.XXXXXX";
  const std::string work = mkdtemp(tmpl);
  std::filesystem::create_directories(work + "/xdg/data/applications");
  std::filesystem::create_directories(work + "/xdg/config");
  std::filesystem::create_directories(work + "/home");
  const std::string report = work + "/report";
  std::ofstream(work + "/xdg/data/applications/tovrel-report.desktop")
      << "[Desktop Entry]\nType=Application\nName=Report\nNoDisplay=true\nMimeType=x-scheme-handler/mailto;\n"
      << "Exec=/bin/sh -c 'printf \"%%s\\\\n\" \"$1\" >> " << report << "' sh %u\n";
  std::ofstream(work + "/xdg/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/mailto=tovrel-report.desktop\n";

  std::vector<double> firstCommand, pageMedian, pageP99, pageMean, socketMedian, socketP99, socketMean;
  for (int run = 0; run < kRuns; ++run) {
    const std::string state = work + "/state-" + std::to_string(run);
    std::filesystem::remove(report);
    auto env = tovrel::base::currentEnvironment();
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", work + "/home"},
             {"XDG_CONFIG_HOME", work + "/xdg/config"},
             {"XDG_DATA_HOME", work + "/xdg/data"},
             {"XDG_DATA_DIRS", work + "/xdg/data:/usr/share/"},
             {"TOVREL_PROVIDER_STATE_DIR", state},
             {"TOVREL_PROVIDER_SOCKET", state + "/agent.sock"}}) {
      env = tovrel::base::envWith(env, k, v);
    }
    ProcessSpec spec;
    spec.path = std::string(TOVREL_BIN_DIR) + "/tovrel-provider-testpage";
    spec.env = env;
    const auto started = system_clock::now();
    auto app = Process::start(spec);
    if (!app) {
      std::fprintf(stderr, "cannot start the app: %s\n", app.error().text().c_str());
      return 1;
    }
    std::string line;
    for (int i = 0; i < 6000 && line.empty(); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
      std::ifstream in(report);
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
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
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
