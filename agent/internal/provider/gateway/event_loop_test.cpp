/*
 * Checks that a throwing handler is logged, here into a pipe, and that the handler posted after it
 * still runs.
 */
#include "agent/internal/provider/gateway/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tovrel::provider {
namespace {

TEST(EventLoop, AHandlerThatThrowsIsLoggedAndTheLoopGoesOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto loop = EventLoop::create(base::Logger::create(fds[1])).value();
  bool later = false;
  loop->post([] { throw std::runtime_error("handler broke"); });
  loop->post([&later] { later = true; });
  // Waits for both handlers, so reading later does not race with the loop's thread.
  loop->drain();
  EXPECT_TRUE(later);
  // Joins the thread, so the log line is written before the pipe's write end closes and ends the
  // read loop below.
  loop.reset();
  ::close(fds[1]);
  std::string logged;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    logged.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_NE(logged.find(R"("level":"ERROR","msg":"event loop handler failed","error":"handler broke"})"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace tovrel::provider
