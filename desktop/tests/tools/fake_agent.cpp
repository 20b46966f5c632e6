// A stand-in for tovrel-agent in the desktop app's tests. FAKE_AGENT_MODE selects its behaviour:
//   serve (default)  listens on TOVREL_PROVIDER_SOCKET until its standard input ends; each request
//                    body is appended as a line to FAKE_AGENT_LOG; the answer is the raw bytes of
//                    FAKE_AGENT_REPLY_FILE when set (empty: no answer at all), else a response
//                    whose result echoes the method and params
//   ignore-eof       starts a child in its group, writes "<child pid>" to FAKE_AGENT_INFO and
//                    never exits on its own
//   no-socket        never opens its socket; exits when its standard input ends
//   exit             exits at once
// In every mode it first writes its pid, process group, open descriptors and environment to
// FAKE_AGENT_INFO (one per line) unless the mode writes something else there.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void writeInfo() {
  const std::string path = env("FAKE_AGENT_INFO");
  if (path.empty()) return;
  std::string fds;  // listed before the info file is opened
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d))
        fds += std::string("fd ") + e->d_name + "\n";
    }
    closedir(d);
  }
  std::ofstream out(path);
  out << "pid " << getpid() << "\npgid " << getpgid(0) << "\n" << fds;
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  out << "sigmask-empty " << (sigismember(&mask, SIGTERM) || sigismember(&mask, SIGINT) ? 0 : 1) << "\n";
  for (char** e = environ; *e != nullptr; ++e) out << "env " << *e << "\n";
}

bool readExact(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::mutex logMu;

void serveConnection(int fd) {
  unsigned char h[4];
  if (!readExact(fd, reinterpret_cast<char*>(h), 4)) return (void)close(fd);
  uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  std::string body(n, '\0');
  if (!readExact(fd, body.data(), n)) return (void)close(fd);
  {
    std::lock_guard<std::mutex> lock(logMu);
    std::ofstream(env("FAKE_AGENT_LOG"), std::ios::app) << body << "\n";
  }
  std::string reply;
  if (!env("FAKE_AGENT_REPLY_FILE").empty()) {
    std::ifstream in(env("FAKE_AGENT_REPLY_FILE"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    reply = ss.str();
    if (reply.empty()) {  // silent: keep the connection until the client gives up
      char c;
      while (read(fd, &c, 1) > 0) {
      }
      return (void)close(fd);
    }
  } else {
    auto request = nlohmann::ordered_json::parse(body);
    nlohmann::ordered_json response = {
        {"version", 1},
        {"type", "response"},
        {"id", request["id"]},
        {"result", {{"method", request["method"]}, {"params", request["params"]}}}};
    std::string text = response.dump();
    uint32_t m = static_cast<uint32_t>(text.size());
    reply = {static_cast<char>(m >> 24), static_cast<char>(m >> 16), static_cast<char>(m >> 8),
             static_cast<char>(m)};
    reply += text;
  }
  for (size_t off = 0; off < reply.size();) {
    ssize_t w = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  close(fd);
}

int serve() {
  const std::string path = env("TOVREL_PROVIDER_SOCKET");
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 64) != 0)
    return 3;
  pollfd fds[2] = {{0, POLLIN, 0}, {listener, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    if (fds[1].revents != 0) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) std::thread(serveConnection, c).detach();
    }
  }
  unlink(path.c_str());
  return 0;
}

}  // namespace

int main() {
  const std::string mode = env("FAKE_AGENT_MODE");
  if (mode == "exit") return 0;
  if (mode == "ignore-eof") {
    pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    std::ofstream(env("FAKE_AGENT_INFO")) << child << "\n";
    signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  writeInfo();
  if (mode == "no-socket") {
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  return serve();
}
