// A session's run requests, on the loop: the checks that accept or refuse one, its slot and
// deadline, the sink that relays its answers, and its end.
#include <algorithm>

#include "agent/internal/base/task_guard.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/gateway/runner_session.h"

namespace tovrel::provider {

using base::Error;
using base::Status;
using protocol::Message;
namespace net = boost::asio;

void Runner::start(const std::shared_ptr<Session>& session, const IncomingRequest& incoming) {
  const auto& message = incoming.routing();
  const auto& request = *message.Request;
  const auto& id = message.RequestID;
  auto refuse = [&](const char* code, const char* text, bool retryable) {
    session->sendFailure(id, code, text, retryable);
  };
  if (request.ModelID != session->modelID) {
    return refuse("wrong_model_variant", "request model does not match this offer", false);
  }
  if (!protocol::ValidateExpectedExecutionIdentity(request.SecurityLevel, request.ExecutionVariant,
                                                   securityLevel_, executionVariant_)) {
    return refuse("wrong_execution_identity", "request execution identity does not match this worker", false);
  }
  if (draining_.load()) return refuse("node_draining", "node is draining", true);
  auto nowMs = unixMillis(WallClock::now());
  if (request.DeadlineUnixMS > 0 && nowMs >= request.DeadlineUnixMS) {
    return refuse("deadline_expired", "request deadline already expired", true);
  }
  if (session->freeSlots <= 0) return refuse("no_capacity", "node has no free request slot", true);
  if (session->active.contains(id)) return refuse("duplicate_request", "request is already active", false);
  session->freeSlots--;

  auto entry = std::make_shared<Request>();
  entry->id = id;
  session->active.emplace(id, entry);
  requestStarted();
  const auto untilDeadline = std::chrono::milliseconds(request.DeadlineUnixMS - nowMs);
  if (request.DeadlineUnixMS > 0) {
    entry->deadline = std::make_unique<net::steady_timer>(session->loop->context(), untilDeadline);
    entry->deadline->async_wait([entry](const boost::system::error_code& ec) {
      if (ec || entry->finished || !entry->cancel) return;
      auto cancelFn = entry->cancel;
      cancelFn(Error::deadlineExceeded());
    });
  }
  auto cancel = base::catchAsError("execute request", [&] {
    return executor_->Start(incoming, loopSender(session, entry),
                            [this, session, entry](Status result) { requestDone(session, entry, result); });
  });
  if (!cancel) {
    requestDone(session, entry, base::fail(cancel.error()));
  } else if (!entry->finished) {
    entry->cancel = std::move(*cancel);
  }
}

// The way a request's answers reach the connection, on the loop. What the executor relays must
// be an answer to this very request: anything else would reach the gateway as if the node sent
// it. The gateway may send its next request the moment it reads this one's last answer, so the
// place is free before that answer is written.
ResponseSink Runner::loopSender(const std::shared_ptr<Session>& session,
                                const std::shared_ptr<Request>& request) {
  auto check = [session, request](std::string_view type, std::string_view requestID) -> Status {
    if (!isResponseType(type))
      return base::fail("executor relayed disallowed message type " + base::quote(type));
    if (requestID != request->id) {
      return base::fail("executor relayed a message for request " + base::quote(requestID) + " as " +
                        base::quote(request->id));
    }
    if (type == protocol::msgtype::kResponseEnd || type == protocol::msgtype::kRequestFailed)
      session->freeSlot(*request);
    return {};
  };
  auto conn = session->conn;
  return ResponseSink(
      [check, conn](const Message& m) -> Status {
        TOVREL_TRYV(check(m.Type, m.RequestID));
        return conn->queue(Outgoing::owning(m.Encode() + "\n"));
      },
      [check, conn](SharedResponse&& r) -> Status {
        TOVREL_TRYV(check(r.type, r.requestID));
        return conn->queue(Outgoing::shared(std::move(r.keep), r.line));
      },
      [conn](std::function<void()> resume) {
        if (!conn->backlogged()) return false;
        conn->whenDrained(std::move(resume));
        return true;
      });
}

// The end of a request, on the loop. A request cancelled by the gateway or by the session's end
// counts neither way; a passed deadline is a failure.
void Runner::requestDone(const std::shared_ptr<Session>& session, const std::shared_ptr<Request>& request,
                         const Status& result) {
  if (request->finished) return;
  request->finished = true;
  bool served = result.has_value();
  bool failed = !served && !result.error().isCanceled();
  requestEnded(served, failed);
  if (failed) {
    config_.Logger->warn("shielded worker request failed",
                         {{"request_id", request->id}, {"error", result.error().text()}});
    session->freeSlot(*request);
    session->sendFailure(request->id, "worker_error", "shielded worker could not complete the request", true);
  }
  session->finish(request);
  session->freeSlot(*request);
}

void Runner::requestStarted() {
  auto count = active_.fetch_add(1) + 1;
  auto now = status_.now();
  status_.update([count, now](RunnerStatus& s) {
    s.ActiveRequests = count;
    s.LastRequestAt = now;
  });
}

void Runner::requestEnded(bool served, bool failed) {
  auto count = active_.fetch_sub(1) - 1;
  status_.update([count, served, failed](RunnerStatus& s) {
    s.ActiveRequests = count;
    if (served) s.RequestsServed++;
    if (failed) s.RequestsFailed++;
  });
}

}  // namespace tovrel::provider
