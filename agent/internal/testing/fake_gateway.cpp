/*
 * Plays the gateway's end of the node connection on a loopback port, so that tests can send
 * requests and examine the answers. The accept thread does the handshake, reads the first message,
 * starts the session's checker threads, hooks up the reading and queues the session for
 * nextSession. From then on the connection's loop calls onMessage, which gives answer messages to
 * a checker chosen by request id and files the rest itself. Checkers decrypt and collect answers
 * in pending_ and move complete ones to finished_, where waitResponse takes them. sendRunRequest
 * must register the response key before its write, or an answer could not be opened.
 */
#include "agent/internal/testing/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "agent/internal/base/context.h"
#include "agent/internal/base/text.h"
#include "agent/internal/protocol/additional_data.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/workerproto/worker_protocol_scan.h"

namespace tovrel::testing {

using base::Context;
using base::Result;
using base::Status;
using protocol::Message;
using provider::WebSocketConn;

namespace {

// One deadline covers the upgrade and the first message together. Connections are handled one
// after another, so a silent peer can hold up the next one for about this long.
constexpr auto kHandshakeWait = std::chrono::seconds(10);
constexpr auto kCloseLimit = std::chrono::seconds(5);
// Strings of checked chunk lines that a checker keeps for the next lines, and the largest kept.
constexpr size_t kSpareLines = 16;
constexpr size_t kSpareLineBytes = size_t{4} << 20;

int64_t nowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Message envelope(std::string_view type, std::string requestID = {}) {
  Message m;
  m.Type = std::string(type);
  m.RequestID = std::move(requestID);
  return m;
}

// The types that go to a checker thread; whatever else decodes is filed on the loop by
// handleOther.
bool isResponseType(const std::string& type) {
  return type == protocol::msgtype::kResponseStart || type == protocol::msgtype::kResponseChunk ||
         type == protocol::msgtype::kResponseEnd || type == protocol::msgtype::kRequestFailed;
}

}  // namespace

// ---- session ----

FakeGatewaySession::~FakeGatewaySession() {
  if (conn_) conn_->closeNow();
  if (reading_) {
    // The loop's handlers refer to this session until the reading has ended.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }
  stopCheckers();
}

// The name given in the welcome wins over the node's own: if the hello offers "a" and sendWelcome
// mapped it to "b", requests go to "b". Empty when there is neither a mapping nor an offer.
std::string FakeGatewaySession::modelID() const {
  std::lock_guard lock(mu_);
  if (!mappedModelID_.empty()) return mappedModelID_;
  if (hello_ && !hello_->Offers.empty()) return hello_->Offers[0].ModelID;
  return {};
}

Status FakeGatewaySession::send(const Message& message) { return sendRaw(message.Encode()); }

// Writes the text as it stands, so a test can also send what Encode would not produce.
Status FakeGatewaySession::sendRaw(std::string text) {
  auto [ctx, done] = Context::withTimeout(Context::background(), kFakeWait);
  auto result = conn_->write(ctx, std::move(text));
  done();
  return result;
}

Status FakeGatewaySession::sendWelcome(int64_t heartbeatSeconds, const std::string& mappedModelID) {
  if (!hello_) return base::fail("no hello to answer");
  protocol::Welcome w;
  w.NodeID = hello_->NodeID;
  w.ProtocolVersion = protocol::kProtocolVersion;
  w.HeartbeatSeconds = heartbeatSeconds;
  w.SecurityLevel = hello_->SecurityLevel;
  w.ExecutionVariant = hello_->ExecutionVariant;
  if (!mappedModelID.empty()) {
    protocol::Offer offer;
    offer.ModelID = mappedModelID;
    offer.DisplayName = hello_->Offers.empty() ? mappedModelID : hello_->Offers[0].DisplayName;
    offer.MaxConcurrency = hello_->MaxConcurrency;
    w.Offers.push_back(std::move(offer));
    // Stored before the welcome goes out, so requests sent after it use the new name. The lock
    // ends with this block and is not held during the write.
    std::lock_guard lock(mu_);
    mappedModelID_ = mappedModelID;
  }
  auto m = envelope(protocol::msgtype::kWelcome);
  m.Welcome = std::move(w);
  return send(m);
}

Status FakeGatewaySession::sendAdmission(const std::vector<std::string>& verifiedModelIDs) {
  auto m = envelope(protocol::msgtype::kAdmissionReady);
  m.Admission = protocol::AdmissionReady{verifiedModelIDs, nowUnixMillis()};
  return send(m);
}

// Fields left empty in the options are filled from the hello, so a plain request matches the
// node's identity and a test sets just the field it wants to differ.
Status FakeGatewaySession::sendRunRequest(const std::string& requestID, const std::string& body,
                                          const FakeRunRequest& options) {
  if (!hello_ || !hello_->PayloadEncryption) return base::fail("no hello with a public key");
  protocol::RunRequest r;
  r.ModelID = options.modelID.empty() ? modelID() : options.modelID;
  r.Kind = options.kind;
  r.AdmissionProbe = options.admissionProbe;
  r.SecurityLevel = options.securityLevel.empty() ? hello_->SecurityLevel : options.securityLevel;
  r.ExecutionVariant = options.executionVariant.empty() ? hello_->ExecutionVariant : options.executionVariant;
  r.DeadlineUnixMS = options.deadlineUnixMS;
  // The additional data is computed from r as it is now, and the receiver rebuilds it from the
  // fields it gets; a field set after this point would make the two disagree.
  auto sealed = TOVREL_TRY(protocol::SealRequest(hello_->PayloadEncryption->PublicKey, body,
                                                 protocol::RequestAdditionalData(requestID, r)));
  r.EncryptedPayload = sealed.Payload;
  {
    // Registered before the write because the answer can reach a checker before write returns, and
    // checkChunk needs the key and the request's fields by then.
    std::lock_guard lock(mu_);
    auto& p = pending_[requestID];
    // A repeated id while the first is unanswered keeps the first one's key.
    if (!p.open) {
      p.request = r;
      p.request.EncryptedPayload.reset();  // the answers' additional data needs the rest only
      p.responseKey = std::move(sealed.ResponseKey);
      // Messages for this id that came before any request have already made an entry, with open
      // false; its count and problems are cleared here so that they do not mix with the real
      // answer.
      p.nextSequence = 0;
      p.current = FakeResponse{};
      p.open = true;
    }
  }
  auto m = envelope(protocol::msgtype::kRunRequest, requestID);
  m.Request = std::move(r);
  std::string text = m.Encode();
  // Lets go of the message's copy of the payload before the write, as the text holds all that is
  // still to be sent.
  m = protocol::Message();
  // The edit comes after sealing, so a test can make the visible fields disagree with what was
  // sealed.
  if (options.rewrite) options.rewrite(text);
  // The time is taken where the message is handed to the connection, past this fake's own work.
  auto [ctx, done] = Context::withTimeout(Context::background(), kFakeWait);
  {
    std::lock_guard lock(mu_);
    pending_[requestID].current.sentAt = std::chrono::steady_clock::now();
  }
  auto result = conn_->write(ctx, std::move(text));
  done();
  return result;
}

Status FakeGatewaySession::sendCancel(const std::string& requestID) {
  auto m = envelope(protocol::msgtype::kCancelRequest, requestID);
  m.Cancel = protocol::CancelRequest{"client went away"};
  return send(m);
}

Status FakeGatewaySession::sendDrain(bool enabled) {
  auto m = envelope(protocol::msgtype::kSetDrain);
  m.Drain = protocol::SetDrain{enabled, enabled ? "maintenance" : ""};
  return send(m);
}

Status FakeGatewaySession::sendUpdateRequired(const std::string& minimumVersion) {
  auto m = envelope(protocol::msgtype::kUpdateRequired);
  m.Update = protocol::UpdateRequired{minimumVersion, "please update"};
  return send(m);
}

void FakeGatewaySession::close(int code, const std::string& reason) {
  conn_->close(code, reason, kCloseLimit);
}

void FakeGatewaySession::drop() { conn_->closeNow(); }

// At least one checker is needed, since checkerFor divides by their number. Each one is held by
// pointer because its thread keeps a reference that must stay valid while the vector grows.
void FakeGatewaySession::startCheckers(size_t count) {
  for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) {
    checkers_.push_back(std::make_unique<Checker>());
    Checker& c = *checkers_.back();
    c.thread = std::thread([this, &c] { checkLoop(c); });
  }
}

// All are told to stop before the first join, so they finish side by side. A checker leaves its
// loop only with an empty queue, so jobs already queued are still done.
void FakeGatewaySession::stopCheckers() {
  for (auto& c : checkers_) {
    {
      std::lock_guard lock(c->mu);
      c->stop = true;
    }
    c->cv.notify_all();
  }
  for (auto& c : checkers_) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void FakeGatewaySession::checkLoop(Checker& checker) {
  std::unique_lock lock(checker.mu);
  for (;;) {
    checker.cv.wait(lock, [&] { return checker.stop || !checker.jobs.empty(); });
    if (checker.jobs.empty()) return;  // stopped, with nothing left
    CheckJob job = std::move(checker.jobs.front());
    checker.jobs.pop_front();
    // The job has left the queue but is not finished; without this flag drainCheckers would see an
    // empty queue and return too early.
    checker.busy = true;
    lock.unlock();
    if (job.message) {
      checkAnswerMessage(*job.message, job.arrivedAt);
    } else {
      std::string_view line = job.chunkLine;
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      // Scanned a second time because the first result, in onMessage, referred to the received
      // text and not to this job's own copy.
      if (auto chunk = provider::scanResponseChunkLine(line)) {
        protocol::EncryptedResponseChunk data;
        data.Scheme = std::string(protocol::kPayloadScheme);
        data.Sequence = chunk->sequence;
        // A field that is not valid base64 becomes empty and the chunk is still passed on, so it
        // counts in the sequence and is not silently lost.
        data.Nonce = base::base64Decode(chunk->nonce).value_or("");
        data.Ciphertext = base::base64Decode(chunk->ciphertext).value_or("");
        data.AdditionalData = base::base64Decode(chunk->additionalData).value_or("");
        checkChunk(std::string(chunk->requestID), data, job.arrivedAt);
      }
    }
    lock.lock();
    checker.busy = false;
    // The line's room serves a later line (a few of them are kept, none of more than 4 MiB).
    if (!job.message && checker.spare.size() < kSpareLines && job.chunkLine.capacity() <= kSpareLineBytes) {
      // Clearing leaves the string's capacity in place, which is what makes it worth handing back
      // to onMessage.
      job.chunkLine.clear();
      checker.spare.push_back(std::move(job.chunkLine));
    }
    checker.cv.notify_all();
  }
}

// One id always maps to the same checker, so the messages of an answer are handled in the order
// they arrived, which the sequence check relies on, while other answers can be checked in
// parallel. With 4 checkers a hash of 10 gives index 2.
FakeGatewaySession::Checker& FakeGatewaySession::checkerFor(std::string_view requestID) {
  return *checkers_[std::hash<std::string_view>{}(requestID) % checkers_.size()];
}

void FakeGatewaySession::dispatch(Checker& c, CheckJob job) {
  {
    std::lock_guard lock(c.mu);
    c.jobs.push_back(std::move(job));
  }
  // Checker and drainCheckers wait on the same variable, so waking a single waiter might wake the
  // wrong one.
  c.cv.notify_all();
}

// Goes through the checkers one by one, which is enough because the caller is the reading's end
// handler: no further message is dispatched behind its back.
void FakeGatewaySession::drainCheckers() {
  for (auto& c : checkers_) {
    std::unique_lock lock(c->mu);
    c->cv.wait(lock, [&] { return c->jobs.empty() && !c->busy; });
  }
}

void FakeGatewaySession::onMessage(std::string_view text) {
  // Taken before any other work, so that time spent in a queue or on decryption does not count as
  // the node's.
  const auto arrivedAt = std::chrono::steady_clock::now();
  // Chunks, the bulk of an answer, are sorted without building a document; their checker
  // reads them.
  std::string_view line = text;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (auto chunk = provider::scanResponseChunkLine(line)) {
    Checker& c = checkerFor(chunk->requestID);
    std::string copy;
    {
      // Held just to take a spare string; the copying below happens without it and does not hold
      // up the checker.
      std::lock_guard lock(c.mu);
      if (!c.spare.empty()) {
        copy = std::move(c.spare.back());
        c.spare.pop_back();
      }
    }
    copy.assign(text);
    dispatch(c, CheckJob{std::move(copy), std::nullopt, arrivedAt});
    return;
  }
  auto m = protocol::DecodeMessage(text);
  // A chunk that the quick scan did not accept also comes through here and goes to the same
  // checker, so it keeps its place in the answer.
  if (m && isResponseType(m->Type)) {
    Checker& c = checkerFor(m->RequestID);
    dispatch(c, CheckJob{{}, std::move(*m), arrivedAt});
    return;
  }
  std::lock_guard lock(mu_);
  if (m) {
    handleOther(*m);
  } else {
    // Kept as a message of a made-up type with the start of the error text in RequestID, so a test
    // finds it through otherMessages.
    auto bad = envelope("undecodable");
    bad.RequestID = m.error().text().substr(0, 128);
    others_.push_back(std::move(bad));
  }
  cv_.notify_all();
}

void FakeGatewaySession::onReadEnd() {
  drainCheckers();  // an answer complete before the end is there for its waiter
  // Locked only after the drain: the checkers need mu_ to finish their jobs, so draining with it
  // held would never end.
  std::lock_guard lock(mu_);
  ended_ = true;
  nodeClose_ = conn_->peerClose();
  cv_.notify_all();
}

// The caller holds mu_.
void FakeGatewaySession::handleOther(const Message& m) {
  if (m.Type == protocol::msgtype::kHeartbeat && m.Heartbeat) {
    heartbeats_.push_back(*m.Heartbeat);
    return;
  }
  others_.push_back(m);
}

// An invalid message is noted in problems and still processed, so the test gets the whole answer
// together with what was wrong in it.
void FakeGatewaySession::checkAnswerMessage(const Message& m,
                                            std::chrono::steady_clock::time_point arrivedAt) {
  auto valid = m.Validate();
  if (m.Type == protocol::msgtype::kResponseChunk && m.Chunk && m.Chunk->EncryptedData) {
    if (!valid) {
      // This lock must end before checkChunk, which takes mu_ itself.
      std::lock_guard lock(mu_);
      pending_[m.RequestID].current.problems.push_back("invalid " + m.Type + ": " + valid.error().text());
    }
    checkChunk(m.RequestID, *m.Chunk->EncryptedData, arrivedAt);
    return;
  }
  std::lock_guard lock(mu_);
  auto& r = pending_[m.RequestID].current;
  if (!valid) r.problems.push_back("invalid " + m.Type + ": " + valid.error().text());
  if (m.Type == protocol::msgtype::kResponseStart && m.Start) {
    r.start = *m.Start;
  } else if (m.Type == protocol::msgtype::kResponseEnd || m.Type == protocol::msgtype::kRequestFailed) {
    r.endedAt = arrivedAt;
    if (m.End) r.end = *m.End;
    if (m.Failure) r.failure = *m.Failure;
    // A queue for each id, since a test may send the same id again and wait for each answer in
    // turn. The reference r is dead after the erase below.
    finished_[m.RequestID].push_back(std::move(r));
    pending_.erase(m.RequestID);  // the answer is complete: nothing of it stays
    cv_.notify_all();
  }
}

// Works in three steps: take the expected number and the key under the lock, decrypt without it,
// then lock again to store the result. Checkers for other answers can go on during the middle
// step.
void FakeGatewaySession::checkChunk(const std::string& requestID,
                                    const protocol::EncryptedResponseChunk& chunk,
                                    std::chrono::steady_clock::time_point arrivedAt) {
  uint64_t sequence = 0;
  std::string additionalData;
  protocol::SecretBytes key;
  {
    std::lock_guard lock(mu_);
    auto& p = pending_[requestID];
    auto& r = p.current;
    if (r.chunks == 0) r.firstChunkAt = arrivedAt;
    // The count goes up by one for each chunk, whatever number it carries. If 0, 1, 3, 4 arrive, 3
    // is reported against an expected 2 and 4 against an expected 3, so one gap shows up in each
    // later chunk too.
    if (chunk.Sequence != p.nextSequence) {
      r.problems.push_back("chunk sequence " + std::to_string(chunk.Sequence) + ", expected " +
                           std::to_string(p.nextSequence));
    }
    sequence = p.nextSequence++;
    r.chunks++;
    // Built with the expected number, not the one the chunk claims, so a chunk out of its place
    // does not match the data it was sealed with.
    additionalData = protocol::ResponseAdditionalData(requestID, p.request, sequence);
    // A copy, because the entry may change while mu_ is free during the opening.
    key = protocol::SecretBytes(std::string(p.responseKey.view()));
  }
  // The opening, the costly part, runs with no lock held.
  auto opened = protocol::OpenResponseChunk(key.view(), chunk, additionalData);
  std::lock_guard lock(mu_);
  auto& r = pending_[requestID].current;
  if (opened) {
    r.bodyBytes += opened->view().size();
    // With bodies not kept, a large answer is still decrypted and counted but takes no room.
    if (keepBodies_) r.body.append(opened->view());
    if (keepChunkTimes_) {
      r.chunkArrivals.push_back(arrivedAt);
      r.chunkBytes.push_back(opened->view().size());
    }
  } else {
    r.problems.push_back("chunk " + std::to_string(sequence) + ": " + opened.error().text());
  }
  cv_.notify_all();
}

// Complete answers are handed out oldest first, also after the connection has ended; the end is an
// error only when nothing is queued for the id.
Result<FakeResponse> FakeGatewaySession::waitResponse(const std::string& requestID, FakeDuration timeout) {
  std::unique_lock lock(mu_);
  bool got = cv_.wait_for(lock, timeout, [&] {
    auto it = finished_.find(requestID);
    return (it != finished_.end() && !it->second.empty()) || ended_;
  });
  auto it = finished_.find(requestID);
  if (it == finished_.end() || it->second.empty()) {
    return base::fail(got ? "connection ended before the answer to " + requestID
                          : "no answer to " + requestID + " in time");
  }
  auto response = std::move(it->second.front());
  it->second.pop_front();
  // Empty queues are removed because waitAnswerUnderWay takes the mere presence of the id as a
  // finished answer.
  if (it->second.empty()) finished_.erase(it);
  return response;
}

bool FakeGatewaySession::waitAnswerUnderWay(const std::string& requestID, FakeDuration timeout) {
  std::unique_lock lock(mu_);
  auto underWayOrEnded = [&] {
    auto p = pending_.find(requestID);
    return (p != pending_.end() && p->second.current.chunks > 0) || finished_.contains(requestID);
  };
  cv_.wait_for(lock, timeout, [&] { return underWayOrEnded() || ended_; });
  // Asked again, since the wait may also have ended through a timeout or the end of the
  // connection.
  return underWayOrEnded();
}

// Heartbeats that came before the end are still handed out after it, one for each call.
Result<protocol::Heartbeat> FakeGatewaySession::waitHeartbeat(FakeDuration timeout) {
  std::unique_lock lock(mu_);
  bool got = cv_.wait_for(lock, timeout, [&] { return !heartbeats_.empty() || ended_; });
  if (heartbeats_.empty()) return base::fail(got ? "connection ended" : "no heartbeat in time");
  auto hb = heartbeats_.front();
  heartbeats_.pop_front();
  return hb;
}

Result<std::optional<WebSocketConn::CloseInfo>> FakeGatewaySession::waitClosed(FakeDuration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return ended_; })) return base::fail("connection still open");
  return nodeClose_;
}

std::vector<Message> FakeGatewaySession::otherMessages() const {
  std::lock_guard lock(mu_);
  return others_;
}

// ---- gateway ----

Result<std::unique_ptr<FakeGateway>> FakeGateway::create(FakeGatewayOptions options) {
  // Owned from the start, so each early return below runs the destructor, which closes the
  // descriptors opened so far.
  std::unique_ptr<FakeGateway> g(new FakeGateway());
  g->options_ = std::move(options);
  g->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g->listenFd_ < 0) return base::fail(base::Error::fromErrno("socket", "", errno));
  int one = 1;
  ::setsockopt(g->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(g->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(g->listenFd_, 16) != 0) {
    return base::fail(base::Error::fromErrno("listen", "127.0.0.1", errno));
  }
  // The port was left at 0 for the system to choose, so the real one has to be read back for
  // url().
  socklen_t len = sizeof addr;
  ::getsockname(g->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  g->port_ = ntohs(addr.sin_port);
  g->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, as the loop reads the options and both descriptors without a lock. Moving the
  // unique_ptr to the caller leaves the object where it is, so the plain pointer stays good until
  // the destructor joins.
  g->acceptor_ = std::thread([p = g.get()] { p->acceptLoop(); });
  return g;
}

// The join comes first: after it no session can be added and nothing polls the descriptors closed
// at the end. A handshake in progress is finished before the loop looks at stopFd_, so this can
// take a while.
FakeGateway::~FakeGateway() {
  if (acceptor_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    acceptor_.join();
  }
  std::vector<std::shared_ptr<FakeGatewaySession>> sessions;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and dropped outside it. Sessions that a test still holds live on,
    // with their connection closed.
    sessions.swap(all_);
    ready_.clear();
  }
  for (auto& s : sessions) s->drop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

std::string FakeGateway::url(const std::string& host) const {
  std::string scheme = options_.certificatePem.empty() ? "ws" : "wss";
  return scheme + "://" + host + ":" + std::to_string(port_) + "/internal/provider/connect";
}

void FakeGateway::setUpgradeStatus(int status) {
  std::lock_guard lock(mu_);
  upgradeStatus_ = status;
}

int FakeGateway::connectionAttempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

Result<std::shared_ptr<FakeGatewaySession>> FakeGateway::nextSession(FakeDuration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !ready_.empty(); })) return base::fail("no session in time");
  auto s = ready_.front();
  ready_.pop_front();
  return s;
}

void FakeGateway::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      // Counted before the handshake, so refused and failed upgrades are included.
      attempts_++;
      cv_.notify_all();
    }
    auto session = std::shared_ptr<FakeGatewaySession>(new FakeGatewaySession());
    session->keepBodies_ = options_.keepBodies;
    session->keepChunkTimes_ = options_.keepChunkTimes;
    WebSocketAcceptOptions accept;
    accept.certificatePem = options_.certificatePem;
    accept.privateKeyPem = options_.privateKeyPem;
    accept.decide = [this, session](const WebSocketHeaders& headers) {
      // Needs no lock of the session's, which no other thread has been given yet.
      session->headers_ = headers;
      std::lock_guard lock(mu_);
      return upgradeStatus_;
    };
    auto [ctx, done] = Context::withTimeout(Context::background(), kHandshakeWait);
    auto conn = acceptWebSocket(ctx, fd, accept);
    if (!conn) {
      done();
      continue;
    }
    session->conn_ = *conn;
    if (auto text = (*conn)->read(ctx)) {
      // A first message other than a hello leaves hello_ unset and the session is still handed
      // out; sendWelcome and sendRunRequest then fail with an error.
      if (auto m = protocol::DecodeMessage(*text); m && m->Type == protocol::msgtype::kHello && m->Hello) {
        session->hello_ = *m->Hello;
      }
    }
    done();
    // Must come before readEach, because the first message may already need a checker.
    session->startCheckers(options_.checkerThreads);
    // The handlers run on the connection's own loop; the session waits for the end of the
    // reading before it goes.
    session->reading_ = true;
    // The handlers hold a plain pointer and so do not keep the session alive; its destructor waits
    // for onReadEnd instead.
    FakeGatewaySession* s = session.get();
    (*conn)->readEach([s](std::string_view text) { s->onMessage(text); },
                      [s](base::Error) { s->onReadEnd(); });
    std::lock_guard lock(mu_);
    // ready_ gives the session up to one caller of nextSession, while all_ keeps it until the
    // gateway goes, so that the destructor can drop it.
    ready_.push_back(session);
    all_.push_back(session);
    cv_.notify_all();
  }
}

}  // namespace tovrel::testing
