/*
 * Runs one io_context on a dedicated thread that a work guard keeps alive while idle. Stopping
 * drops that guard from inside the loop, so handlers queued earlier still run before the thread
 * ends.
 */
#include "agent/internal/base/event_loop.h"

#include <future>
#include <system_error>

#include "agent/internal/base/task_guard.h"

namespace tovrel::base {

Result<std::shared_ptr<EventLoop>> EventLoop::create(std::shared_ptr<Logger> logger, std::string failure,
                                                     std::string task) {
  std::shared_ptr<EventLoop> loop(new EventLoop());
  try {
    loop->thread_ = std::thread([core = loop->core_, logger = std::move(logger), failure = std::move(failure),
                                 task = std::move(task)] {
      // A handler never throws on purpose: one that does is logged, and the loop goes on with the
      // others.
      while (!runGuarded(logger, failure, task, [&] { core->ioc.run(); })) {
      }
    });
  } catch (const std::system_error& e) {
    return fail(Error::wrap("start event loop", Error(e.what())));
  }
  // Set after the thread starts without harm: the thread uses only the core, and nobody can post
  // before create() returns the loop.
  loop->threadID_ = loop->thread_.get_id();
  return loop;
}

void EventLoop::drain() {
  if (inLoop()) return;
  std::promise<void> reached;
  auto done = reached.get_future();
  // `reached` lives on this stack; the wait below keeps it valid until the handler has run.
  post([&reached] { reached.set_value(); });
  done.wait();
}

void EventLoop::stop() {
  if (!thread_.joinable()) return;
  boost::asio::post(core_->ioc, [core = core_] { core->work.reset(); });
  if (inLoop()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

EventLoop::~EventLoop() { stop(); }

}  // namespace tovrel::base
