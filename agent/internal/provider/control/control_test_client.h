// For tests only: a small control client that talks to a control server over its Unix socket or
// loopback port, writes frames (whole requests or raw bytes) and reads frames back as JSON with a
// generous wait. One test thread owns each client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::provider::testclient {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

inline constexpr auto kPatience = std::chrono::seconds(30);

class ControlTestClient {
 public:
  ControlTestClient() = default;
  ControlTestClient(ControlTestClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ControlTestClient& operator=(ControlTestClient&&) = delete;
  ~ControlTestClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  static std::optional<ControlTestClient> overSocket(const std::string& path) {
    ControlTestClient c;
    c.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    path.copy(addr.sun_path, path.size());
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    return c;
  }

  static std::optional<ControlTestClient> tcp4(uint16_t port) {
    ControlTestClient c;
    c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    return c;
  }

  int fd() const { return fd_; }

  // Writes bytes as they are; false when the peer is gone.
  bool writeRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static std::string frame(std::string_view body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
    out.append(body);
    return out;
  }

  bool send(const OJson& value) { return writeRaw(frame(value.dump())); }

  static OJson request(std::string_view id, std::string_view method,
                       std::optional<OJson> params = std::nullopt) {
    OJson r = {{"version", 1}, {"type", "request"}, {"id", id}, {"method", method}};
    if (params) r["params"] = *params;
    return r;
  }

  // One request and the next frame read.
  std::optional<Json> call(std::string_view id, std::string_view method,
                           std::optional<OJson> params = std::nullopt) {
    if (!send(request(id, method, std::move(params)))) return std::nullopt;
    return read();
  }

  // The next frame as JSON; nullopt at the end of the stream, on a bad frame or after the wait.
  std::optional<Json> read(std::chrono::milliseconds wait = kPatience) {
    std::string header, body;
    if (!readExactly(4, header, wait)) return std::nullopt;
    const uint32_t n = (uint32_t(uint8_t(header[0])) << 24) | (uint32_t(uint8_t(header[1])) << 16) |
                       (uint32_t(uint8_t(header[2])) << 8) | uint32_t(uint8_t(header[3]));
    if (!readExactly(n, body, wait)) return std::nullopt;
    return Json::parse(body, nullptr, false);
  }

  // Whether the stream ends (the server closed it) without a single byte coming first.
  bool readsEndOfStream(std::chrono::milliseconds wait = kPatience) {
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Whether the server has shut the connection down (without reading what it sent before).
  bool peerClosed() const {
    pollfd p = {fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

 private:
  bool readExactly(size_t n, std::string& out, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    out.clear();
    while (out.size() < n) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p = {fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  int fd_ = -1;
};

}  // namespace tovrel::provider::testclient
