/*
 * Runs ControlClient against a fake agent process and checks its replies, its failure texts and
 * what it leaves in AppState. The fixture points the state directory, socket and agent binary at a
 * private folder, so the first request starts an agent there and the tests can read back the
 * request lines it logged. Without a prepared reply the fake agent echoes method and params;
 * replyWith puts raw bytes in their place. Settings passed through the environment must be made
 * before the request that starts the agent, since a child receives its environment at its start.
 */
#include "desktop/src/core/control_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <thread>

#include "desktop/src/core/owner_lock.h"
#include "desktop/src/core/test_agent_fixture.h"

namespace tovrel::desktop {
namespace {

using base::json::OJson;
using Opt = std::optional<std::string>;

class ControlClientTest : public testing::FakeAgentTest {
 protected:
  // Folds success and failure into one string, so a table needs a single expected value; the "ok "
  // prefix keeps a result apart from an error with the same words.
  std::string text(const base::Result<OJson>& r) { return r ? "ok " + r->dump() : r.error().text(); }
  // Five tries 20 ms apart give up on the socket after roughly 100 ms, and a silent agent costs
  // one second instead of the default 60.
  ControlLimits quick() {
    ControlLimits l;
    l.readTimeout = std::chrono::seconds(1);
    l.readinessAttempts = 5;
    l.readinessInterval = std::chrono::milliseconds(20);
    return l;
  }
};

TEST_F(ControlClientTest, StartsTheAgentOnceAndWritesTheRequestRecord) {
  ControlClient client(state_);
  const OJson params = OJson::parse(R"({"expected_revision":3,"config":{"schema_version":2,"revision":4}})");
  std::vector<std::thread> threads;
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) {
    // Each thread writes only its own element of got, which was sized beforehand, so the results
    // need no lock.
    threads.emplace_back([&, i] { got[i] = text(client.control_request("config.update", params)); });
  }
  for (auto& t : threads) t.join();
  const std::string want = "ok " + OJson{{"method", "config.update"}, {"params", params}}.dump();
  for (const auto& g : got) EXPECT_EQ(g, want);
  auto lines = requests();
  ASSERT_EQ(lines.size(), 4u);
  // The threads reach the agent in any order. Each line starts with its id and the ids have one
  // digit, so sorting the text puts ui-1 first and ui-4 last.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], R"({"id":"ui-1","method":"config.update","params":)" + params.dump() +
                          R"(,"type":"request","version":1})");
  EXPECT_NE(lines[3].find(R"("id":"ui-4")"), std::string::npos);
  // The owner lock is held, by this process.
  base::UniqueFd other(::open(stateFile("desktop-owner.lock").c_str(), O_RDWR | O_CLOEXEC));
  // An flock belongs to the open file description, not to the process, so this second open of the
  // file conflicts even though the same process holds the lock.
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(ControlClientTest, ReplyHandling) {
  // A short read limit for the silent reply, but the fake agent gets as long as it needs to open
  // its socket: on a loaded machine its start can take longer than a few tries.
  ControlLimits limits = quick();
  // 500 tries at 20 ms allow about ten seconds for the start, while the read limit stays at one
  // second.
  limits.readinessAttempts = 500;
  ControlClient client(state_, limits);
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  // The wrapper takes 13 bytes: 10 for {"result":, two quotes and the closing brace. The body is
  // therefore exactly 1048576 bytes, the largest size accepted.
  const std::string bigValue = "\"" + std::string(1048576 - 13, 'x') + "\"";
  const std::string big = R"({"result":)" + bigValue + "}";
  // The hand-made replies start with a four-byte big-endian length: 00 10 00 01 is 1048577, one
  // over the limit, and 00 00 00 09 promises nine bytes where two follow. Their explicit string
  // sizes are needed because the literals contain zero bytes. The silent case ends by the read
  // timeout, whose system text is the one expected.
  const Case cases[] = {
      {"null result", frame(R"({"id":"x","result":null})"), "ok null"},
      {"key order kept", frame(R"({"result":{"z":1,"a":2}})"), R"(ok {"z":1,"a":2})"},
      {"error wins over result", frame(R"({"result":1,"error":{"code":"a","message":"b"}})"), "a: b"},
      {"null error", frame(R"({"error":null})"), "operation_failed: provider operation failed"},
      {"code without message", frame(R"({"error":{"code":"not_paired"}})"),
       "not_paired: provider operation failed"},
      {"code not a string", frame(R"({"error":{"code":5,"message":"m"}})"), "operation_failed: m"},
      {"empty object", frame("{}"), "provider Agent returned no result"},
      {"array", frame("[1]"), "provider Agent returned no result"},
      {"number", frame(" 5 "), "provider Agent returned no result"},
      {"length zero", std::string(4, '\0'), "provider Agent returned an invalid frame size"},
      {"length over the limit", std::string("\x00\x10\x00\x01", 4) + "{}",
       "provider Agent returned an invalid frame size"},
      {"largest frame", frame(big), "ok " + bigValue},
      {"early end", std::string("\x00\x00\x00\x09{}", 6),
       "read control response: failed to fill whole buffer"},
      {"silent", "", "read control response: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replyWith(c.reply);
    const std::string got = text(client.control_request("state.get", OJson::object()));
    // Comparing 200 characters and then the size keeps a mismatch in the 1 MiB case from flooding
    // the test output.
    EXPECT_EQ(got.substr(0, 200), c.want.substr(0, 200));
    EXPECT_EQ(got.size(), c.want.size());
  }
  // Bytes after a complete JSON value make the frame undecodable. Only the prefix is compared, as
  // the rest is the parser's own wording.
  replyWith(frame("{} x"));
  EXPECT_EQ(text(client.control_request("state.get", OJson::object())).rfind("decode control response: ", 0),
            0u);
}

TEST_F(ControlClientTest, ATooLargeRequestIsRefusedBeforeWritingAndItsIdIsNotReused) {
  ControlClient client(state_);
  // The text alone is 1048576 bytes, so the fields around it push the request over the limit.
  OJson params = {{"text", std::string(1 << 20, 'a')}};
  EXPECT_EQ(text(client.control_request("diagnostics.send", params)), "control request is too large");
  ASSERT_TRUE(client.control_request("state.get", OJson::object()));
  const auto lines = requests();
  // A single logged line shows that the refused request never reached the agent; ui-2 on it shows
  // that the refusal had used up ui-1.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("id":"ui-2")"), std::string::npos);
}

TEST_F(ControlClientTest, AnAgentThatExitedIsReportedThenReplaced) {
  ControlClient client(state_);
  ASSERT_TRUE(client.control_request("state.get", OJson::object()));
  // The guard is a temporary that ends with this statement; keeping it would block the next
  // request on the same lock.
  pid_t first = (**state_.agent_process.lock())->pid();
  ::kill(first, SIGKILL);
  // Gives the killed process time to end, so that the next request finds it exited.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(text(client.control_request("state.get", OJson::object())),
            "The internal Agent exited. Close and reopen Tovrel.");
  // The request that reports the exit also clears both fields, which is what lets the following
  // request start a new agent.
  EXPECT_FALSE(**state_.agent_process.lock());
  EXPECT_FALSE(**state_.agent_endpoint.lock());
  EXPECT_TRUE(client.control_request("state.get", OJson::object()));
  EXPECT_NE((**state_.agent_process.lock())->pid(), first);
  EXPECT_TRUE(base::isRegularFile(stateFile("agent.previous.log")));
}

TEST_F(ControlClientTest, AnotherAgentOnTheSocketStartsNothing) {
  // This socket listens but never accepts: the kernel completes connections from the backlog,
  // which is enough to look like a live agent.
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  dir_.file("agent.sock").copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  ControlClient client(state_);
  // The second pass shows that a refusal leaves nothing behind that would change the next answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text(client.control_request("state.get", OJson::object())),
              "Another Tovrel Provider instance is running. Close it before opening this app.");
  }
  EXPECT_FALSE(**state_.agent_process.lock());
  EXPECT_FALSE(base::pathExists(stateFile("agent.log")));
}

TEST_F(ControlClientTest, AnAgentThatNeverOpensItsSocketIsStopped) {
  ::setenv("FAKE_AGENT_MODE", "no-socket", 1);
  // The mode is set before any request, so the agent starts with it; the fixture's modeEnv_
  // restores the variable afterwards.
  ControlClient client(state_, quick());
  EXPECT_EQ(text(client.control_request("state.get", OJson::object())),
            "provider Agent did not open its control socket");
  EXPECT_FALSE(**state_.agent_process.lock());
  EXPECT_FALSE(**state_.agent_endpoint.lock());
}

TEST_F(ControlClientTest, LocalRefusals) {
  struct Case {
    const char* name;
    std::function<void(AppState&, testing::ScopedEnv*&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"closing", [](AppState& s, auto&) { s.closing = true; },
       "Tovrel is closing; local operations are stopped"},
      {"agent lock poisoned", [](AppState& s, auto&) { testing::poison(s.agent_process); },
       "Agent process lock is poisoned"},
      {"owner lock poisoned", [](AppState& s, auto&) { testing::poison(s.owner_lock); },
       "Desktop owner lock is poisoned"},
      {"endpoint lock poisoned", [](AppState& s, auto&) { testing::poison(s.agent_endpoint); },
       "Agent endpoint lock is poisoned"},
      {"no home",
       [](AppState&, testing::ScopedEnv*& e) {
         ::unsetenv("TOVREL_PROVIDER_STATE_DIR");
         // Allocated on the heap because HOME must stay unset after setup returns, until the
         // request has been made; the loop deletes it at the end of the pass.
         e = new testing::ScopedEnv("HOME", std::nullopt);
       },
       "the home folder of this user is not known"},
      {"missing agent", [](AppState&, auto&) { ::setenv("TOVREL_AGENT_BINARY", "/no/such/agent", 1); },
       "start provider Agent: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared anew in each pass, so whatever setup does to these two variables is undone before
    // the next case.
    testing::ScopedEnv stateDir("TOVREL_PROVIDER_STATE_DIR", dir_.file("state"));
    testing::ScopedEnv binary("TOVREL_AGENT_BINARY", testing::tool("desktop-fake-agent"));
    AppState state;
    testing::ScopedEnv* extra = nullptr;
    c.setup(state, extra);
    ControlClient client(state);
    EXPECT_EQ(text(client.control_request("state.get", OJson::object())), c.want);
    // lock() returns nothing on a poisoned lock and must not be dereferenced then, so that case is
    // counted as having no agent.
    EXPECT_FALSE(state.agent_process.poisoned() ? false : static_cast<bool>(**state.agent_process.lock()));
    delete extra;
  }
}

TEST_F(ControlClientTest, ASecondAppWithTheSameStateDirectoryIsRefusedUntilTheFirstLetsGo) {
  ControlClient first(state_);
  ASSERT_TRUE(first.control_request("state.get", OJson::object()));
  AppState otherState;
  ControlClient second(otherState);
  EXPECT_EQ(text(second.control_request("state.get", OJson::object())),
            "Another Tovrel desktop app owns this provider. Close that app first.");
  EXPECT_FALSE(**otherState.owner_lock.lock());
  // The agent goes first, then the lock: both states use the same socket path, and an agent still
  // answering there would make the second client report another running instance.
  ASSERT_TRUE(stop_owned_agent(state_));
  ASSERT_TRUE(release_owner_lock(state_));
  EXPECT_TRUE(second.control_request("state.get", OJson::object()));
}

}  // namespace
}  // namespace tovrel::desktop
