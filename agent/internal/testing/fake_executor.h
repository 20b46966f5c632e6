// FakeExecutor: an in-process ExecutionEnvironment for gateway session tests, served on a loop as
// the worker process's proxy is (LoopExecutor). It holds a payload key, checks each run request's
// identity and additional data, opens the body with the protocol package's decryption and acts on
// it (see Mode), sealing its answer chunk by chunk as a worker does. It records which requests
// started and ended. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/testing/loop_executor.h"

namespace tovrel::testing {

class FakeExecutor : public LoopExecutor {
 public:
  // What a request body asks for, as a JSON object {"mode": ..., "answer_bytes": N}:
  //   "echo" (also without "mode"): response_start 200, the body (or N bytes of "x") in sealed
  //           pieces of at most 32 KiB, response_end with usage {"total_tokens":1};
  //   "hold": waits until the request's context ends and returns its error;
  //   "fail": returns an error without sending anything;
  //   "refuse": answers request_failed ("backend_busy", retryable) itself;
  //   "stray": sends one message of type "stray_type" (default response_start) for the request id
  //            "stray_id" (default its own) and returns what sending it gave.
  // With "encoded": true every message is handed on as its line in a buffer of the executor's
  // (ResponseSink::sendChunkLine), as the worker process's proxy hands on chunks; not only the
  // chunks, so that a sink's checks of that path meet every type.
  static base::Result<std::shared_ptr<FakeExecutor>> create(std::string securityLevel = "shielded",
                                                            std::string executionVariant = "native_managed");

  ~FakeExecutor() override;
  // Waits until no request runs any more (the session has ended them all by then).
  base::Status Close() override;
  // One request, blocking, on the calling thread (the worker-side stand-ins call it directly).
  base::Status Execute(const base::Context& ctx, const protocol::Message& message,
                       const provider::ResponseSink& send) override;
  std::string ExecutionVariant() const override { return variant_; }
  std::string PublicKey() const override { return key_.PublicKey(); }
  base::Status Ready(const base::Context& ctx) override;
  std::string SecurityLevel() const override { return security_; }

  // Ready fails with this text when set.
  void setReadyError(std::optional<std::string> text);
  int closeCalls() const;
  // Waits until Execute has started (or ended) for the request id; false on timeout.
  bool waitStarted(const std::string& requestID, base::Clock::duration timeout) const;
  bool waitEnded(const std::string& requestID, base::Clock::duration timeout) const;
  // Requests whose Execute is running now.
  std::set<std::string> running() const;
  // How the last Execute of the request ended: "" when it returned nothing, else its error text.
  std::optional<std::string> outcome(const std::string& requestID) const;

 private:
  FakeExecutor(std::shared_ptr<base::EventLoop> loop, protocol::PayloadPrivateKey key, std::string security,
               std::string variant);
  base::Status serve(const base::Context& ctx, const protocol::Message& message,
                     const provider::ResponseSink& send);
  void noteStarted(const std::string& id);
  void noteEnded(const std::string& id, const base::Status& result);

  protocol::PayloadPrivateKey key_;
  std::string security_;
  std::string variant_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<std::string> readyError_;        // guarded by mu_
  int closeCalls_ = 0;                           // guarded by mu_
  std::set<std::string> started_;                // guarded by mu_
  std::set<std::string> running_;                // guarded by mu_
  std::map<std::string, std::string> outcomes_;  // guarded by mu_
};

}  // namespace tovrel::testing
