/*
 * Runs an io_context on a thread of its own until the loop is destroyed, entering run again after
 * a handler throws.
 */
#include "agent/internal/provider/gateway/event_loop.h"

#include <future>
#include <system_error>

#include "agent/internal/base/task_guard.h"

namespace tovrel::provider {

base::Result<std::shared_ptr<EventLoop>> EventLoop::create(std::shared_ptr<base::Logger> logger) {
  std::shared_ptr<EventLoop> loop(new EventLoop());
  try {
    loop->thread_ = std::thread([core = loop->core_, logger = std::move(logger)] {
      // A handler never throws on purpose: one that does is logged, and the loop goes on with the
      // others.
      while (!base::runGuarded(logger, "event loop handler failed", "", [&] { core->ioc.run(); })) {
      }
    });
  } catch (const std::system_error& e) {
    return base::fail(std::string("start event loop: ") + e.what());
  }
  loop->threadID_ = loop->thread_.get_id();
  return loop;
}

void EventLoop::drain() {
  // On the loop's own thread the wait would block the very handler it waits for.
  if (inLoop()) return;
  std::promise<void> reached;
  auto done = reached.get_future();
  post([&reached] { reached.set_value(); });
  done.wait();
}

EventLoop::~EventLoop() {
  // Posted rather than reset here, so handlers queued earlier still run before the loop ends.
  boost::asio::post(core_->ioc, [core = core_] { core->work.reset(); });
  if (!thread_.joinable()) return;
  if (inLoop()) {
    // A thread cannot join itself; its own copy of core keeps the io_context alive until run
    // returns.
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace tovrel::provider
