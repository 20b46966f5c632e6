#include "agent/internal/testing/loop_executor.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "agent/internal/base/task_guard.h"

namespace tovrel::testing {

using base::Context;
using base::Error;
using base::Status;
using protocol::Message;
using provider::ResponseSink;
using provider::SharedResponse;

// One request: its receiver and end on the loop, its context for the thread that serves it.
struct LoopExecutor::Call {
  std::shared_ptr<base::EventLoop> loop;
  ResponseSink send;                 // loop
  std::function<void(Status)> done;  // loop; empty once the request ended
  Context ctx;
  base::CancelFunc cancel;

  // Loop: the request's one end.
  void end(Status result) {
    if (!done) return;
    auto notify = std::move(done);
    done = nullptr;
    cancel();
    // The receiver's sink may hold what holds this call: it goes once the request ended, on a
    // later turn, since a call into it may still be on the stack.
    loop->post([gone = std::move(send)] {});
    notify(std::move(result));
  }

  // The serving thread: hands one message to the receiver on the loop and waits until it went
  // out and the receiver takes more, or the request ended.
  static Status handOn(const std::shared_ptr<Call>& call,
                       std::function<Status(const ResponseSink&)> deliver) {
    struct Handed {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Status> result;  // guarded by mu
      void complete(Status r) {
        std::lock_guard lock(mu);
        result = std::move(r);
        cv.notify_all();
      }
    };
    auto handed = std::make_shared<Handed>();
    call->loop->post([call, handed, deliver = std::move(deliver)] {
      if (!call->done) return handed->complete(base::fail(Error::canceled()));  // nobody takes it
      Status result = deliver(call->send);
      if (result && call->send.pause([handed, result] { handed->complete(result); })) return;
      handed->complete(std::move(result));
    });
    const Context& ctx = call->ctx;
    base::DoneCallback onEnd = ctx.onDone([handed] {
      std::lock_guard lock(handed->mu);
      handed->cv.notify_all();
    });
    std::unique_lock lock(handed->mu);
    handed->cv.wait(lock, [&] { return handed->result.has_value() || ctx.done(); });
    if (handed->result) return *handed->result;
    return base::fail(ctx.errOrCanceled());
  }
};

LoopExecutor::LoopExecutor(std::shared_ptr<base::EventLoop> loop) : loop_(std::move(loop)) {
  std::tie(lifetime_, endLifetime_) = Context::withCancel(Context::background());
}

LoopExecutor::~LoopExecutor() { waitRequests(true); }

void LoopExecutor::waitRequests(bool cancel) {
  if (cancel) endLifetime_();
  threads_.waitAll();
  // The ends the threads posted have run.
  loop_->drain();
}

provider::ExecutionEnvironment::CancelCall LoopExecutor::Start(const provider::IncomingRequest& request,
                                                               ResponseSink send,
                                                               std::function<void(Status)> done) {
  auto whole = request.message();
  if (!whole) {
    done(base::fail(whole.error()));
    return [](Error) {};
  }
  auto call = std::make_shared<Call>(Call{loop_, std::move(send), std::move(done), {}, {}});
  std::tie(call->ctx, call->cancel) = Context::withCancel(lifetime_);
  try {
    threads_.spawn([this, call, message = std::move(*whole)] {
      ResponseSink sink(
          [call](const Message& m) {
            return Call::handOn(call, [m](const ResponseSink& s) { return s.send(m); });
          },
          [call](SharedResponse&& r) {
            // A line valid for the call only is copied for the loop.
            if (!r.keep) {
              auto copy = std::make_shared<const std::string>(r.line);
              r.line = *copy;
              r.keep = std::move(copy);
            }
            return Call::handOn(call, [type = std::string(r.type), id = std::string(r.requestID),
                                       keep = std::move(r.keep), line = r.line](const ResponseSink& s) {
              return s.sendChunkLine(SharedResponse{type, id, keep, line});
            });
          });
      Status result =
          base::catchAsError("execute request", [&] { return Execute(call->ctx, message, sink); });
      call->loop->post([call, result = std::move(result)] { call->end(result); });
    });
  } catch (const std::system_error& e) {
    call->end(base::fail(std::string("start request task: ") + e.what()));
  }
  return [weak = std::weak_ptr<Call>(call)](Error why) {
    if (auto c = weak.lock()) c->end(base::fail(std::move(why)));
  };
}

}  // namespace tovrel::testing
