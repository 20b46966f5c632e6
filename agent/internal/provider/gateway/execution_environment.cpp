/*
 * Turns the callback interface of an executor into one blocking call: Execute posts Start to the
 * loop, then sleeps until done delivers a result or ctx ends, in which case it posts the cancel
 * and waits again. The waiting thread and the loop share a Call that both keep alive, with the
 * result under its mutex. A request made from a record gives that record back, and one made from
 * text decodes it on demand.
 */
#include "agent/internal/provider/gateway/execution_environment.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "agent/internal/base/event_loop.h"
#include "agent/internal/base/task_guard.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::provider {

bool isResponseType(std::string_view type) {
  namespace t = protocol::msgtype;
  return type == t::kResponseStart || type == t::kResponseChunk || type == t::kResponseEnd ||
         type == t::kRequestFailed;
}

IncomingRequest::IncomingRequest(const protocol::Message& message)
    : routing_(message), text_(std::make_shared<const std::string>(message.Encode())), whole_(true) {}

IncomingRequest::IncomingRequest(protocol::Message routing, std::shared_ptr<const std::string> text)
    : routing_(std::move(routing)), text_(std::move(text)) {}

base::Result<protocol::Message> IncomingRequest::message() const {
  if (whole_) return routing_;
  return protocol::DecodeMessage(*text_);
}

base::Status Execute(ExecutionEnvironment& executor, const base::Context& ctx, const IncomingRequest& request,
                     ResponseSink send) {
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> result;       // guarded by mu
    ExecutionEnvironment::CancelCall cancel;  // loop
  };
  auto call = std::make_shared<Call>();
  auto loop = executor.Loop();
  auto done = [call](base::Status result) {
    std::lock_guard lock(call->mu);
    call->result = std::move(result);
    call->cv.notify_all();
  };
  // The caller waits for done, so the executor and the request outlive this handler.
  loop->post([&executor, &request, call, done, send = std::move(send)]() mutable {
    // The mutex is not held here, because Start may call done before it returns and done locks it.
    auto cancel =
        base::catchAsError("execute request", [&] { return executor.Start(request, std::move(send), done); });
    if (cancel) {
      call->cancel = std::move(*cancel);
    } else {
      done(base::fail(cancel.error()));
    }
  });
  // Registered before this thread takes the mutex, since the callback locks it too. That lock
  // keeps the notify from falling between the waiter's check and its sleep, where it would be
  // lost.
  base::DoneCallback onEnd = ctx.onDone([call] {
    std::lock_guard lock(call->mu);
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mu);
  call->cv.wait(lock, [&] { return call->result.has_value() || ctx.done(); });
  if (!call->result) {
    // Runs after the start: the cancel ends the request with ctx's error at once.
    loop->post([call, why = ctx.errOrCanceled()] {
      if (call->cancel) call->cancel(why);
    });
    // Waits without regard to ctx, because the loop uses the executor and the request by reference
    // until done is called.
    call->cv.wait(lock, [&] { return call->result.has_value(); });
  }
  return *call->result;
}

}  // namespace tovrel::provider
