#include "agent/internal/base/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tovrel::base {
namespace {

// Closes the pipe's writing end and reads what it holds.
std::string readClosed(const int (&fds)[2]) {
  ::close(fds[1]);
  std::string logged;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    logged.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  return logged;
}

TEST(EventLoop, AHandlerThatThrowsIsLoggedAndTheLoopGoesOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto loop = EventLoop::create(Logger::create(fds[1])).value();
  bool later = false;
  loop->post([] { throw std::runtime_error("handler broke"); });
  loop->post([&later] { later = true; });
  loop->drain();
  EXPECT_TRUE(later);
  loop.reset();
  const std::string logged = readClosed(fds);
  EXPECT_NE(logged.find(R"("level":"ERROR","msg":"event loop handler failed","error":"handler broke"})"),
            std::string::npos)
      << logged;
}

// The owner's own text and task name for a handler that throws; stop() ends the thread once the
// handlers posted before it have run, and the loop's end then does nothing more.
TEST(EventLoop, LogsWithTheOwnersTextAndStopsOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto loop = EventLoop::create(Logger::create(fds[1]), "control task failed", "control server").value();
  int ran = 0;
  loop->post([] { throw std::runtime_error("handler broke"); });
  loop->post([&ran] { ++ran; });
  loop->stop();
  EXPECT_EQ(ran, 1);
  loop->stop();
  loop.reset();
  const std::string logged = readClosed(fds);
  EXPECT_NE(
      logged.find(
          R"("level":"ERROR","msg":"control task failed","task":"control server","error":"handler broke"})"),
      std::string::npos)
      << logged;
}

}  // namespace
}  // namespace tovrel::base
