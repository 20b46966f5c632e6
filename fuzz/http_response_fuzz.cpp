// An HTTP/1.1 response as the agent's HTTP client reads it (libcurl's parsing and the client's
// own reading of the status line, header lines, interim answers and body pieces): a loopback
// server answers every request with the input and closes. Each input is read once collected
// under a small body limit and once streamed in small pieces. A response read has a status from
// 100 to 599 (any other fails the transfer), a body within its limit, and onResponse once before
// any piece.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "agent/internal/base/http.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace tovrel;

// Answers each connection with the current answer: reads the request's head, writes the answer
// and closes. Lives as long as the process.
class AnswerServer {
 public:
  AnswerServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/models"; }
  void setAnswer(std::string_view answer) {
    std::lock_guard lock(mu_);
    answer_ = answer;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      for (std::string_view rest = answer; !rest.empty();) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string answer_;  // guarded by mu_
};

constexpr size_t kBodyLimit = 4096;
constexpr size_t kPiece = 7;

void checkStatus(long status) {
  if (status < 100 || status > 599) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* server = new AnswerServer();
  static const auto client = [] {
    base::HttpClientOptions options;
    options.loopbackOnly = true;
    options.keepAlive = false;
    options.timeout = std::chrono::seconds(5);
    return base::HttpClient::create(options);
  }();
  server->setAnswer(fuzzing::asText(data, size));

  base::HttpRequest collected;
  collected.url = server->url();
  collected.maxBodyBytes = kBodyLimit;
  if (auto response = client->perform(base::Context::background(), collected)) {
    checkStatus(response->status);
    if (response->body.size() > kBodyLimit) std::abort();
  }

  base::HttpRequest streamed;
  streamed.url = server->url();
  streamed.bufferSize = kPiece;
  int responses = 0;
  streamed.onResponse = [&](long status, const base::HttpHeaders&) -> base::Status {
    checkStatus(status);
    ++responses;
    return {};
  };
  streamed.onBody = [&](std::string_view piece) -> base::Status {
    if (responses != 1 || piece.size() > kPiece) std::abort();
    return {};
  };
  if (auto response = client->perform(base::Context::background(), streamed)) {
    if (responses != 1 || !response->body.empty()) std::abort();
  }
  if (responses > 1) std::abort();
  return 0;
}
