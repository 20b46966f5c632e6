// FakePairingServer: the service's side of pairing on 127.0.0.1 (http, or https with a given
// certificate) for tests. By default it plays a well-behaved service: the pairing code it was
// given earns a handshake token, the token earns a node credential, anything else is refused
// with the service's error body. A test can script either step's answer instead (refusals,
// malformed bodies, redirects) and delay it, and it reads back every request received.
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
#include "agent/internal/provider/gateway/node_credential.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::testing {

enum class PairingStep { kPair, kComplete };

// One scripted answer.
struct FakePairingReply {
  int status = 200;
  std::string body;
  base::HttpHeaders headers;

  static FakePairingReply json(int status, std::string body);
  // The service's refusal body: {"code": ..., "error": ...}.
  static FakePairingReply refusal(int status, const std::string& code, const std::string& message);
  static FakePairingReply redirect(int status, const std::string& location);
};

struct FakePairingServerOptions {
  std::optional<TlsIdentity> tls;
  std::string code = "ABCD2345EFGH";  // the pairing code it accepts (normal form)
  std::string handshakeToken = "hs_fake_handshake_token";
  // What the second step answers; device_instance_id is echoed from the request when empty.
  provider::NodeCredential credential{"wss://gateway.test/internal/provider/connect", "node_fake_1",
                                      "ntk_fake_secret_node_token", "Fake node", ""};
};

class FakePairingServer {
 public:
  static base::Result<std::unique_ptr<FakePairingServer>> create(FakePairingServerOptions options = {});

  // The origin, "http://127.0.0.1:PORT" (or https).
  std::string url() const { return server_->url(); }
  const FakePairingServerOptions& options() const { return options_; }

  // Answers the step with `reply` from now on, in place of the default behaviour.
  void script(PairingStep step, FakePairingReply reply);
  // Waits this long before answering the step (ends early when the server stops or the client
  // goes away).
  void delay(PairingStep step, std::chrono::milliseconds wait);

  // Every request received, in order, and those of one step.
  std::vector<HttpServerRequest> requests() const { return server_->requests(); }
  std::vector<HttpServerRequest> requests(PairingStep step) const;

  HttpServer& http() { return *server_; }

 private:
  struct StepScript {
    std::optional<FakePairingReply> reply;
    std::chrono::milliseconds delay{0};
  };
  explicit FakePairingServer(FakePairingServerOptions options) : options_(std::move(options)) {}
  StepScript scriptFor(PairingStep step) const;
  FakePairingReply defaultReply(PairingStep step, const HttpServerRequest& request) const;
  void serve(PairingStep step, const HttpServerRequest& request, HttpResponseWriter& writer) const;

  const FakePairingServerOptions options_;
  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  StepScript pair_;      // guarded by mu_
  StepScript complete_;  // guarded by mu_
};

}  // namespace tovrel::testing
