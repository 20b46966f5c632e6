// FakeGateway: the gateway's side of the provider WebSocket session on 127.0.0.1 (ws, or wss with
// a given certificate), scripted by a test. It accepts sessions (or answers the upgrade with an
// HTTP status), reads the hello, sends welcome, admission, run requests sealed to the node's
// public key, cancels, drain and update notices, and drops or closes connections. Every response
// chunk it receives is checked (sequence numbers from 0, additional data) and opened, on checker
// threads of its own (each request's messages on one of them, in order), so that the connection's
// loop, which reads each message and sorts it where it was read, is not held up by the opening.
// A chunk line goes to its checker in a copy that reuses the room of lines checked before.
// All methods are thread-safe; a session stays valid after its connection ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/protocol/message.h"
#include "agent/internal/protocol/secret_bytes.h"
#include "agent/internal/provider/gateway/websocket_conn.h"
#include "agent/internal/testing/websocket/websocket_server.h"

namespace tovrel::testing {

using FakeDuration = std::chrono::steady_clock::duration;
inline constexpr FakeDuration kFakeWait = std::chrono::seconds(20);

// One request's answer as the gateway saw it, from its first message to response_end or
// request_failed.
struct FakeResponse {
  std::optional<protocol::ResponseStart> start;
  std::string body;      // the opened chunks, in order (empty unless the gateway keeps bodies)
  size_t bodyBytes = 0;  // bytes of the opened chunks, kept or not
  size_t chunks = 0;
  std::chrono::steady_clock::time_point sentAt;  // when the sealed run_request was handed to the socket
  // When the connection had read the first chunk, and response_end or request_failed.
  std::chrono::steady_clock::time_point firstChunkAt;
  std::chrono::steady_clock::time_point endedAt;
  std::optional<protocol::ResponseEnd> end;
  std::optional<protocol::RequestFailure> failure;
  std::vector<std::string> problems;  // sequence, additional-data or decryption faults
  // With FakeGatewayOptions::keepChunkTimes: when the connection had read each chunk, and its
  // opened bytes.
  std::vector<std::chrono::steady_clock::time_point> chunkArrivals;
  std::vector<size_t> chunkBytes;
};

struct FakeRunRequest {
  std::string modelID;  // empty: the model the welcome mapped (else the hello's offer)
  std::string kind;
  bool admissionProbe = false;
  std::string securityLevel;     // empty: the hello's
  std::string executionVariant;  // empty: the hello's
  int64_t deadlineUnixMS = 0;
  // Changes the text before it is sent (another form of the same message).
  std::function<void(std::string&)> rewrite;
};

class FakeGatewaySession {
 public:
  // The hello read when the session was accepted (absent when none arrived in time).
  const std::optional<protocol::Hello>& hello() const { return hello_; }
  // Request headers of the upgrade, names in lower case.
  const WebSocketHeaders& headers() const { return headers_; }

  // A welcome that mirrors the hello; `mappedModelID` non-empty adds one offer mapping to it.
  base::Status sendWelcome(int64_t heartbeatSeconds = 1, const std::string& mappedModelID = {});
  base::Status sendAdmission(const std::vector<std::string>& verifiedModelIDs);
  // Seals the body to the hello's public key and sends the run_request.
  base::Status sendRunRequest(const std::string& requestID, const std::string& body,
                              const FakeRunRequest& options = {});
  base::Status sendCancel(const std::string& requestID);
  base::Status sendDrain(bool enabled);
  base::Status sendUpdateRequired(const std::string& minimumVersion);
  base::Status send(const protocol::Message& message);
  base::Status sendRaw(std::string text);
  // The close handshake with a code and reason.
  void close(int code, const std::string& reason);
  // Drops the connection without a close handshake.
  void drop();

  // The next finished answer for the request id.
  base::Result<FakeResponse> waitResponse(const std::string& requestID, FakeDuration timeout = kFakeWait);
  // Waits until the answer to the request is under way (its first chunk has been opened), or it
  // ended, or the connection did; whether it is under way or ended.
  bool waitAnswerUnderWay(const std::string& requestID, FakeDuration timeout = kFakeWait);
  // The next heartbeat not taken yet.
  base::Result<protocol::Heartbeat> waitHeartbeat(FakeDuration timeout = kFakeWait);
  // Waits until the connection ended; the close frame the node sent, when it sent one.
  base::Result<std::optional<provider::WebSocketConn::CloseInfo>> waitClosed(
      FakeDuration timeout = kFakeWait);
  // Messages of a type other than heartbeat and the response types, in order of arrival.
  std::vector<protocol::Message> otherMessages() const;
  // The model id that run requests name by default.
  std::string modelID() const;

  ~FakeGatewaySession();

 private:
  friend class FakeGateway;
  struct Pending {
    protocol::RunRequest request;
    protocol::SecretBytes responseKey;
    uint64_t nextSequence = 0;
    FakeResponse current;
    bool open = false;  // a request was sent and its answer has not ended
  };
  // A message of an answer on its way to a checker: a chunk line as read, or any other answer
  // message decoded. arrivedAt: when the connection had read it.
  struct CheckJob {
    std::string chunkLine;
    std::optional<protocol::Message> message;
    std::chrono::steady_clock::time_point arrivedAt;
  };
  // One checker thread and its queue.
  struct Checker {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<CheckJob> jobs;       // guarded by mu
    std::vector<std::string> spare;  // guarded by mu: checked lines' strings, emptied, for reuse
    bool busy = false;               // guarded by mu: a job is being handled
    bool stop = false;               // guarded by mu
    std::thread thread;
  };
  FakeGatewaySession() = default;
  bool keepBodies_ = true;
  bool keepChunkTimes_ = false;
  void startCheckers(size_t count);
  void stopCheckers();
  // On the connection's loop: each message as it is read, then the end of the reading.
  void onMessage(std::string_view text);
  void onReadEnd();
  void checkLoop(Checker& checker);
  Checker& checkerFor(std::string_view requestID);
  void dispatch(Checker& checker, CheckJob job);
  // Waits until every checker has handled what it was given.
  void drainCheckers();
  // With mu_ held: a message other than an answer's.
  void handleOther(const protocol::Message& m);
  // On a checker thread, without mu_ held.
  void checkAnswerMessage(const protocol::Message& m, std::chrono::steady_clock::time_point arrivedAt);
  void checkChunk(const std::string& requestID, const protocol::EncryptedResponseChunk& chunk,
                  std::chrono::steady_clock::time_point arrivedAt);

  std::shared_ptr<provider::WebSocketConn> conn_;
  std::optional<protocol::Hello> hello_;
  WebSocketHeaders headers_;
  bool reading_ = false;                            // the loop reads the connection (set before)
  std::vector<std::unique_ptr<Checker>> checkers_;  // set before the reading starts

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string mappedModelID_;                                    // guarded by mu_
  std::map<std::string, Pending> pending_;                       // guarded by mu_
  std::map<std::string, std::deque<FakeResponse>> finished_;     // guarded by mu_
  std::deque<protocol::Heartbeat> heartbeats_;                   // guarded by mu_
  std::vector<protocol::Message> others_;                        // guarded by mu_
  bool ended_ = false;                                           // guarded by mu_
  std::optional<provider::WebSocketConn::CloseInfo> nodeClose_;  // guarded by mu_
};

struct FakeGatewayOptions {
  // Both set: wss with this certificate chain and key (PEM).
  std::string certificatePem;
  std::string privateKeyPem;
  // Keep each answer's opened bytes in FakeResponse::body. Benchmarks of large answers turn it off
  // so that only the checks (sequence, additional data, decryption) cost the gateway side.
  bool keepBodies = true;
  // Keep each chunk's arrival time and size in FakeResponse (benchmarks of the token rhythm).
  bool keepChunkTimes = false;
  // Threads per session that open and check the answers' chunks.
  size_t checkerThreads = 2;
};

class FakeGateway {
 public:
  static base::Result<std::unique_ptr<FakeGateway>> create(FakeGatewayOptions options = {});
  ~FakeGateway();

  // ws://127.0.0.1:<port>/internal/provider/connect (wss:// with TLS); `host` replaces 127.0.0.1
  // in the URL only.
  std::string url(const std::string& host = "127.0.0.1") const;
  // The HTTP status that answers later upgrades instead of accepting them (0: accept).
  void setUpgradeStatus(int status);
  // Upgrade requests seen so far, refused ones and failed TLS handshakes included.
  int connectionAttempts() const;
  // The next accepted session, once its hello arrived (or 10 s passed).
  base::Result<std::shared_ptr<FakeGatewaySession>> nextSession(FakeDuration timeout = kFakeWait);

 private:
  FakeGateway() = default;
  void acceptLoop();

  FakeGatewayOptions options_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int upgradeStatus_ = 0;                                  // guarded by mu_
  int attempts_ = 0;                                       // guarded by mu_
  std::deque<std::shared_ptr<FakeGatewaySession>> ready_;  // guarded by mu_
  std::vector<std::shared_ptr<FakeGatewaySession>> all_;   // guarded by mu_
};

}  // namespace tovrel::testing
