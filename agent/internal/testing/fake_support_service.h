// FakeSupportService: the service's support-report endpoint on 127.0.0.1 (http, or https with a
// given certificate) for tests. It records every request (method, path, headers, body) and
// answers each report with the scripted reply: any status and body, after a delay, or by
// dropping the connection. By default it stores the report and answers 201 with a valid number.
// All methods are thread-safe; handlers run on the server's connection threads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::testing {

struct FakeSupportReply {
  int status = 201;
  std::string body = R"({"id":"fb_20261216T192200_ab-CD_12"})";
  base::HttpHeaders headers;
  std::chrono::milliseconds delay{0};  // before the answer
  bool drop = false;                   // cut the connection instead of answering
};

class FakeSupportService {
 public:
  static base::Result<std::unique_ptr<FakeSupportService>> create(
      std::optional<TlsIdentity> tls = std::nullopt);

  // The origin, "http://127.0.0.1:PORT" (or https).
  std::string url() const { return server_->url(); }
  // Answers every later request with reply.
  void answer(FakeSupportReply reply);
  // Every request received, in order, whatever its path.
  std::vector<HttpServerRequest> requests() const { return server_->requests(); }

 private:
  FakeSupportService() = default;
  mutable std::mutex mu_;
  FakeSupportReply reply_;  // guarded by mu_
  // Last, so that it goes first: its connection threads, which read reply_, end before reply_ does.
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tovrel::testing
