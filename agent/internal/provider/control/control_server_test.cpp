// The control server in-process over real sockets: socket set-up and clean-up, the TCP rules and
// its token, the per-connection rules (invalid, repeated, failing and oversized requests), the
// method results, state watching and a client that stops reading.
#include "agent/internal/provider/control/control_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <list>
#include <map>
#include <set>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/control/control_test_client.h"
#include "agent/internal/provider/control/controller_test_support.h"
#include "agent/internal/provider/gateway/runner_errors.h"

namespace tovrel::provider {
namespace {

using testclient::ControlTestClient;
using testclient::Json;
using testclient::OJson;
using testsupport::FakeCredentialStore;
using testtree::FixtureTree;

// Exactly as long as a token has to be here: EndpointRules starts servers with these 32 characters
// and is refused with 31.
const std::string kToken(32, 'k');

// lstat looks at the entry itself, not at what a link points to. The mask drops the file type, so
// the result compares with plain modes such as 0600. When lstat fails, the zeroed st gives 0 after
// the failed expectation.
mode_t modeOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A loopback port that was free a moment ago.
uint16_t freePort(int family = AF_INET) {
  // Closed on return, which frees the port for the server under test. The socket is only bound,
  // never listened on or connected.
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroed, so the port asked for is 0 and the kernel picks a free one.
  sockaddr_storage addr = {};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  // 0 means no port could be had, as on a host without IPv6 loopback; EndpointRules then leaves
  // out its IPv6 case.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return 0;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // getsockname has replaced the 0 with the port the kernel picked, in network byte order.
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

// A socket file left behind by a process that is gone.
void leaveStaleSocket(const std::string& path) {
  // Closing a bound Unix socket does not remove its file: when fd goes at the end, the name stays
  // with nobody listening behind it.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

// Gives each test its own file tree, log, credential store and controller. No server is started
// here, because several tests need their own endpoint, limits or context; the others call start(),
// and connect() then reaches that server through socketPath().
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Appended to and opened by name in the tree, so a test can read the log back while the server
    // still writes it.
    log_.reset(::open(tree_.path("agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(log_);
    auto made = NewAgentController(
        base::Context::background(),
        testsupport::hermeticControllerOptions(tree_, base::Logger::create(log_.get()), store_));
    ASSERT_TRUE(made) << made.error().text();
    controller_ = *made;
  }
  void TearDown() override {
    // The server goes first, as it answers its clients from the controller that is closed next.
    server_.reset();
    // TearDown also runs when SetUp has failed, and controller_ is null then.
    if (controller_) (void)controller_->Close();
  }

  // The run folder need not exist beforehand; starting the server makes it.
  std::string socketPath() const { return tree_.path("run/agent.sock"); }

  // An ASSERT leaves only this helper, not the test that called it: after a failed start server_
  // is still null.
  void start(ControlServerLimits limits = {}) {
    auto server = StartControlServer(base::Context::background(), controller_,
                                     ControlEndpoint{"unix", socketPath(), ""}, limits);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
  }

  // Returns a value, so it can use only EXPECT: a failed connection is recorded and the test goes
  // on with an unconnected client.
  ControlTestClient connect() {
    auto c = ControlTestClient::overSocket(socketPath());
    EXPECT_TRUE(c);
    return c ? std::move(*c) : ControlTestClient();
  }

  // A change of the store, as the controller's tasks make them.
  void commit() {
    // Each call adds one to requests_served, so an event's payload tells how many commits came
    // before it.
    ASSERT_TRUE(controller_->state().Update([](ControlSnapshot& s) -> base::Status {
      s.Activity.RequestsServed++;
      return {};
    }));
  }

  // The order matters: members are destroyed in reverse, so the tree and the log descriptor
  // outlast the controller and the server that write to them.
  FixtureTree tree_;
  base::UniqueFd log_;  // the controller's and the server's log: agent.log in the tree
  // Shared with the controller, so a test can ask it afterwards what was deleted.
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<AgentController> controller_;
  std::unique_ptr<ControlServer> server_;
};

// Follows one path through its life: a plain file there is refused and kept, a dead socket is
// replaced, and Close removes the server's own socket.
TEST_F(ControlServerTest, SocketSetUpAndCleanUp) {
  const std::string path = socketPath();
  tree_.write("run/agent.sock", "a file someone else keeps");
  auto refused =
      StartControlServer(base::Context::background(), controller_, ControlEndpoint{"unix", path, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "control socket path exists and is not a socket: " + path);
  // The content is still there, so the refusal came before anything was removed.
  EXPECT_EQ(base::readFileBounded(path, 100).value_or(""), "a file someone else keeps");

  // The plain file has to go first, as bind fails on a name that exists.
  ASSERT_TRUE(base::removeAll(path));
  leaveStaleSocket(path);
  start();
  EXPECT_EQ(server_->Address(), path);
  EXPECT_EQ(modeOf(path), 0600u);
  auto client = connect();
  EXPECT_TRUE(client.call("ui-1", "state.get"));

  ASSERT_TRUE(server_->Close());
  EXPECT_FALSE(base::pathExists(path));
  // Close ends the connections that are already open too, not just the listening.
  EXPECT_TRUE(client.readsEndOfStream());
  // A second Close has nothing left to do and still reports success.
  EXPECT_TRUE(server_->Close());
}

TEST_F(ControlServerTest, SocketFoldersAreMadePrivate) {
  // Only the socket's own folder is compared, not the ones above it: for new/deeper/agent.sock
  // that is new/deeper.
  const struct {
    const char* name;
    std::string socket;
    std::string folder;
  } cases[] = {
      {"a folder it creates", tree_.path("new/deeper/agent.sock"), tree_.path("new/deeper")},
      {"its state folder", tree_.path("state/agent.sock"), tree_.path("state")},
      {"a folder that was open to all", tree_.path("open/agent.sock"), tree_.path("open")},
  };
  ASSERT_TRUE(base::makeDirs(tree_.path("state")));
  ::chmod(tree_.path("state").c_str(), 0755);
  // The mode is set by chmod afterwards because the umask takes bits away from a new folder but
  // not from a chmod. The 0777 is really in place, and the 0700 seen later is the server's work.
  ASSERT_TRUE(base::makeDirs(tree_.path("open")));
  ::chmod(tree_.path("open").c_str(), 0777);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server =
        StartControlServer(base::Context::background(), controller_, ControlEndpoint{"unix", c.socket, ""});
    ASSERT_TRUE(server) << server.error().text();
    EXPECT_EQ(modeOf(c.folder), 0700u);
    EXPECT_EQ(modeOf(c.socket), 0600u);
  }
}

TEST_F(ControlServerTest, EndpointRules) {
  const std::string refused = "control port must be a loopback address with a port";
  const struct {
    const char* name;
    ControlEndpoint endpoint;
    std::string want;  // "" when it starts
  } cases[] = {
      {"a host name", {"tcp", "localhost:7000", kToken}, refused},
      {"another address", {"tcp", "10.1.2.3:7000", kToken}, refused},
      {"port zero", {"tcp", "127.0.0.1:0", kToken}, refused},
      {"no port", {"tcp", "127.0.0.1", kToken}, refused},
      {"an empty port", {"tcp", "127.0.0.1:", kToken}, refused},
      {"unbracketed IPv6", {"tcp", "::1:7000", kToken}, refused},
      {"a short token",
       {"tcp", "127.0.0.1:7000", std::string(31, 'k')},
       "control port requires the secret of the desktop app"},
      {"a named port", {"tcp", "127.0.0.1:http", kToken}, "listen on control port: unknown port \"http\""},
      {"another transport", {"udp", "127.0.0.1:7000", kToken}, "unsupported control transport \"udp\""},
      {"IPv4 loopback", {"tcp", "127.0.0.1:" + std::to_string(freePort()), kToken}, ""},
      {"another IPv4 loopback address", {"tcp", "127.0.0.2:" + std::to_string(freePort()), kToken}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round only, so each case starts with no server of the case before.
    auto server = StartControlServer(base::Context::background(), controller_, c.endpoint);
    EXPECT_EQ(server ? "" : server.error().text(), c.want);
  }
  // Kept out of the table because the host may have no IPv6 loopback.
  if (const uint16_t port = freePort(AF_INET6); port != 0) {
    auto server = StartControlServer(base::Context::background(), controller_,
                                     ControlEndpoint{"tcp", "[::1]:" + std::to_string(port), kToken});
    EXPECT_TRUE(server) << server.error().text();
  }
  // The endpoint is a good one, so the missing controller is the only cause of the refusal.
  auto server =
      StartControlServer(base::Context::background(), nullptr, ControlEndpoint{"unix", socketPath(), ""});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(), "control server context and controller are required");
}

TEST_F(ControlServerTest, TcpRequestsNeedTheExactToken) {
  // Chosen before the start, since the server refuses port 0 and so cannot be left to pick one
  // itself.
  const uint16_t port = freePort();
  auto server = StartControlServer(base::Context::background(), controller_,
                                   ControlEndpoint{"tcp", "127.0.0.1:" + std::to_string(port), kToken});
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ((*server)->Address(), "127.0.0.1:" + std::to_string(port));

  // Same length as the real token with one byte in the middle changed, so a check of the length or
  // of the ends alone would let it through.
  std::string changed = kToken;
  changed[17] = 'j';
  // The longer token begins with the whole of kToken and the shorter one is a beginning of it. A
  // comparison that stopped at the end of the shorter string would accept both.
  const struct {
    const char* name;
    std::optional<std::string> token;
  } refused[] = {
      {"missing", std::nullopt},
      {"one byte longer", kToken + "k"},
      {"one byte shorter", kToken.substr(1)},
      {"one byte changed", changed},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // A new connection for each case, because a refusal ends the one it came on.
    auto client = ControlTestClient::tcp4(port);
    ASSERT_TRUE(client);
    OJson request = ControlTestClient::request("ui-1", "state.get");
    if (r.token) request["token"] = *r.token;
    ASSERT_TRUE(client->send(request));
    auto answer = client->read();
    ASSERT_TRUE(answer);
    // The id is the word unauthorized, not the ui-1 that was sent: nothing of the refused request
    // comes back.
    EXPECT_EQ(
        answer->dump(),
        R"({"error":{"code":"unauthorized","message":"this request did not come from the Tovrel desktop app"},)"
        R"("id":"unauthorized","type":"response","version":1})");
    EXPECT_TRUE(client->readsEndOfStream());
  }

  auto client = ControlTestClient::tcp4(port);
  ASSERT_TRUE(client);
  // Both requests go over one connection and each carries the token; the first answer does not end
  // it.
  for (const char* id : {"ui-1", "ui-2"}) {
    OJson request = ControlTestClient::request(id, "config.get");
    request["token"] = kToken;
    ASSERT_TRUE(client->send(request));
    auto answer = client->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"]["revision"], 1);
  }
}

TEST_F(ControlServerTest, RequestsThatEndTheConnection) {
  start();
  OJson unknownKey = ControlTestClient::request("ui-1", "state.get");
  unknownKey["extra"] = true;
  // The padding alone is as long as the limit, so the JSON around it takes the frame over.
  std::string big = R"({"version":1,"type":"request","id":"ui-1","method":"state.get","params":{"pad":")";
  big += std::string(kMaxControlFrameBytes, 'x') + R"("}})";
  // The first two cases are answered under their own id before the connection ends. The last four
  // are closed without an answer, even the one with the unknown key, whose id could be read.
  const struct {
    const char* name;
    std::string bytes;
    std::string answer;  // "" for none
  } cases[] = {
      {"another version",
       ControlTestClient::frame(R"({"version":2,"type":"request","id":"ui-1","method":"state.get"})"),
       R"({"code":"invalid_request","message":"unsupported control protocol version 2"})"},
      {"params of a method without any",
       ControlTestClient::frame(ControlTestClient::request("ui-1", "state.get", OJson{{"a", 1}}).dump()),
       R"({"code":"invalid_request","message":"decode control params: json: unknown field \"a\""})"},
      {"a key the request does not define", ControlTestClient::frame(unknownKey.dump()), ""},
      {"a frame over 1 MiB", ControlTestClient::frame(big), ""},
      {"an empty frame", std::string(4, '\0'), ""},
      {"a frame that is not JSON", ControlTestClient::frame("{not json"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    // Sent as it stands: the table has already framed what needs a frame, and the four zero bytes
    // must not be framed again.
    client.writeRaw(c.bytes);
    if (!c.answer.empty()) {
      auto answer = client.read();
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["id"], "ui-1");
      EXPECT_EQ((*answer)["error"].dump(), c.answer);
    }
    EXPECT_TRUE(client.readsEndOfStream());
  }
}

TEST_F(ControlServerTest, RepeatedIdsEndOnlyTheirConnection) {
  start();
  auto first = connect();
  auto second = connect();
  EXPECT_TRUE(first.call("ui-7", "state.get").value().contains("result"));
  EXPECT_TRUE(second.call("ui-7", "state.get").value().contains("result"));  // another connection: fine
  // The method differs from the first request's; the id alone makes it a repeat.
  auto repeated = first.call("ui-7", "config.get");
  ASSERT_TRUE(repeated);
  EXPECT_EQ((*repeated)["error"].dump(),
            R"({"code":"duplicate_request_id","message":"request id was already used"})");
  EXPECT_TRUE(first.readsEndOfStream());
  EXPECT_TRUE(second.call("ui-8", "state.get").value().contains("result"));
}

TEST_F(ControlServerTest, MethodResultsAndFailures) {
  start();
  auto client = connect();
  // The cases run in this order on one connection, and the order counts. The configuration starts
  // at revision 1, so the update expecting 2 is refused and changes nothing; the later one
  // expecting 1 is accepted and gives revision 2. That update sends null for services and gets an
  // empty list back.
  const struct {
    const char* method;
    std::optional<OJson> params;
    std::string want;  // the result, or the error, as JSON
  } cases[] = {
      {"config.get", std::nullopt,
       R"({"result":{"resource_profile":"balanced","revision":1,"schema_version":2,"services":[]}})"},
      {"models.download", OJson{{"model_key", "tiny-test"}},
       R"({"error":{"code":"model_download_unavailable","message":"a listed model is downloaded when sharing starts; there is no separate download"}})"},
      {"backend.credential.set", OJson{{"value", "sk-test"}},
       R"({"result":{"credential_ref":"backend_credential_0123456789abcdef0123456789abcdef"}})"},
      {"backend.credential.delete",
       OJson{{"credential_ref", "backend_credential_0123456789abcdef0123456789abcdef"}},
       R"({"result":{"deleted":true}})"},
      {"config.update",
       OJson{{"expected_revision", 2},
             {"config",
              {{"schema_version", 2},
               {"revision", 3},
               {"resource_profile", "balanced"},
               {"services", nullptr}}}},
       R"({"error":{"code":"revision_conflict","message":"configuration changed elsewhere; reload it before saving"}})"},
      {"app.update.check", std::nullopt,
       R"({"error":{"code":"app_update_failed","message":"Link this computer to your Tovrel account to check for updates."}})"},
      // A failed operation keeps the connection: the next case is served on it.
      {"provider.start", std::nullopt,
       R"({"error":{"code":"not_paired","message":"pair the device before starting the provider"}})"},
      {"config.update",
       OJson{{"expected_revision", 1},
             {"config",
              {{"schema_version", 2},
               {"revision", 2},
               {"resource_profile", "efficiency"},
               {"services", nullptr}}}},
       R"({"result":{"resource_profile":"efficiency","revision":2,"schema_version":2,"services":[]}})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Numbered ids, because a repeated one would end the connection for the cases after it.
    auto answer = client.call("ui-" + std::to_string(++n), c.method, c.params);
    ASSERT_TRUE(answer);
    // The table holds only the result or error; the fields around it are the same for each answer
    // and are added here. Parsed values are compared, so the order of keys does not matter.
    Json want = Json::parse(c.want);
    want["id"] = "ui-" + std::to_string(n);
    want["type"] = "response";
    want["version"] = 1;
    EXPECT_EQ(*answer, want);
  }
  // One entry: the delete reached the store once, with the reference as the client gave it.
  EXPECT_EQ(store_->deleted(),
            std::vector<std::string>{"backend_credential_0123456789abcdef0123456789abcdef"});
  auto diagnostics = client.call("ui-99", "diagnostics.get");
  ASSERT_TRUE(diagnostics);
  EXPECT_TRUE((*diagnostics)["result"].is_string());
}

TEST_F(ControlServerTest, WatchersGetEveryChangeWithOneSequence) {
  start();
  auto a = connect();
  auto b = connect();
  auto watched = a.call("ui-1", "state.watch");
  ASSERT_TRUE(watched);
  // The answer to the watch already holds the current state, so the client knows which revision
  // the events start from.
  EXPECT_EQ((*watched)["result"]["revision"], controller_->state().Snapshot().Revision);

  commit();
  auto event = a.read();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["type"], "event");
  EXPECT_EQ((*event)["event"], "state.changed");
  EXPECT_EQ((*event)["sequence"], 1);
  EXPECT_EQ((*event)["payload"]["revision"], controller_->state().Snapshot().Revision);

  // A second watch answers again but starts no second watcher.
  EXPECT_TRUE(a.call("ui-2", "state.watch").value().contains("result"));
  // b begins after the first commit, so the second one is the first event it gets.
  ASSERT_TRUE(b.call("ui-1", "state.watch"));
  commit();
  // The sequence runs over all connections of the server, not per connection: the second commit
  // gives 2 to one client and 3 to the other. Which gets which is open, so a set is compared.
  std::set<uint64_t> sequences;
  for (auto* client : {&a, &b}) {
    auto e = client->read();
    ASSERT_TRUE(e);
    // Both clients see the state after two commits, though b has been told of only one.
    EXPECT_EQ((*e)["payload"]["activity"]["requests_served"], 2);
    sequences.insert((*e)["sequence"].get<uint64_t>());
  }
  EXPECT_EQ(sequences, (std::set<uint64_t>{2, 3}));
  // Had the second watch of a started another watcher, its copy of the event would show up in this
  // time.
  EXPECT_FALSE(a.read(std::chrono::milliseconds(200)));  // one event per commit and connection
}

TEST_F(ControlServerTest, AClientThatStopsReadingIsDropped) {
  // A short write limit, so that a stalled write ends the connection within the test's patience.
  start(ControlServerLimits{.write = std::chrono::milliseconds(200)});
  auto slow = connect();
  int small = 4096;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // From here each commit makes the server write to slow, which reads nothing after this answer.
  ASSERT_TRUE(slow.call("ui-1", "state.watch"));
  auto other = connect();

  // The store never waits for the slow connection; the server drops it once its queue is full or a
  // write stalls.
  ASSERT_TRUE(testsupport::eventually([&] {
    // Each try commits another hundred changes, so unread events pile up until the server gives up
    // on the client.
    for (int i = 0; i < 100; ++i) commit();
    return slow.peerClosed();
  }));
  EXPECT_TRUE(other.call("ui-1", "state.get").value().contains("result"));
}

// A connection that never sends its first request goes at the short limit; once it has asked
// something it may stay quiet as long as the long limit allows.
TEST_F(ControlServerTest, TheFirstRequestHasAShortLimitOfItsOwn) {
  // The two limits are far apart, so a connection that closes within a few seconds can only have
  // met the first.
  start(ControlServerLimits{.firstRead = std::chrono::milliseconds(200), .read = std::chrono::seconds(30)});
  auto silent = connect();
  auto talking = connect();
  ASSERT_TRUE(talking.call("ui-1", "state.get"));
  EXPECT_TRUE(silent.readsEndOfStream(std::chrono::seconds(5)));
  // Counted from after the silent one has gone: twice the short limit passes without a request
  // from talking, which would be closed by now if that limit still held for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(talking.peerClosed());
  EXPECT_TRUE(talking.call("ui-2", "state.get").value().contains("result"));
}

// At the cap a new connection takes the place of the oldest one that has not asked anything; one
// that has asked keeps its place, however old. With every place asking, the new one goes.
TEST_F(ControlServerTest, AtTheCapTheOldestSilentConnectionMakesRoom) {
  start();
  auto asking = connect();
  // Asking once is what keeps the place; this is the oldest connection of all and would otherwise
  // be the first to go.
  ASSERT_TRUE(asking.call("ui-1", "state.get"));
  std::vector<ControlTestClient> silent;
  // Counts from 1 because asking holds a place already: together they fill the cap exactly.
  for (int i = 1; i < kMaxControlConnections; ++i) silent.push_back(connect());
  // Served in order: the last silent one is in before the next connection comes.
  auto probe = connect();
  ASSERT_TRUE(probe.call("ui-1", "state.get"));  // the first silent one made room
  auto owner = connect();
  EXPECT_TRUE(owner.call("ui-1", "state.get").value().contains("result"));  // the second did
  EXPECT_TRUE(silent[0].readsEndOfStream(std::chrono::seconds(5)));
  EXPECT_TRUE(silent[1].readsEndOfStream(std::chrono::seconds(5)));
  // Only the first two made room, one each for probe and owner; the rest are still open.
  for (size_t i = 2; i < silent.size(); ++i) EXPECT_FALSE(silent[i].peerClosed()) << i;
  EXPECT_TRUE(asking.call("ui-2", "state.get").value().contains("result"));

  // Every place asks: the newcomer is closed without a byte, the others are served on.
  for (size_t i = 2; i < silent.size(); ++i) {
    // asking, probe and owner have asked before. With the cap less three that remain in silent,
    // each place is now held by a connection that has asked.
    ASSERT_TRUE(silent[i].call("ui-1", "state.get")) << i;
  }
  auto refused = connect();
  // The outcome is not checked, as the server may have closed the connection before the request is
  // written.
  refused.send(ControlTestClient::request("ui-1", "state.get"));
  EXPECT_TRUE(refused.readsEndOfStream());
  EXPECT_TRUE(owner.call("ui-2", "state.get").value().contains("result"));
}

// Another user who keeps the places filled and opens and closes two more in a loop makes the server
// close a connection for want of room on every round: the log has one line for that within the
// minute, and the count of the rest when the server ends.
TEST_F(ControlServerTest, ClosingForWantOfRoomIsLoggedOnceAMinute) {
  start();
  auto asking = connect();
  int asked = 0;
  ASSERT_TRUE(asking.call("ui-" + std::to_string(++asked), "state.get"));  // keeps its place
  // A list, as each round takes the oldest from the front and adds a new one at the back.
  std::list<ControlTestClient> silent;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    while (silent.size() < static_cast<size_t>(kMaxControlConnections - 2)) silent.push_back(connect());
    {
      // asking and the silent ones stand one below the cap. fills takes the last place and over
      // goes beyond it, so each round closes exactly one connection for want of room.
      auto fills = connect();
      auto over = connect();  // makes room: the oldest silent connection goes
      ASSERT_TRUE(silent.front().readsEndOfStream(std::chrono::seconds(5)));
      // Taken out so that the next round opens a replacement; a dead entry left in the list would
      // be counted as a place that is filled.
      silent.pop_front();
    }
    // Two answers in turn: by the second the server has seen the two go, below the cap again.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(asking.call("ui-" + std::to_string(++asked), "state.get"));
  }
  const auto roomLines = [&] {
    std::vector<Json> lines;
    for (const std::string& line : base::split(tree_.read("agent.log"), "\n")) {
      // Parsing without exceptions: the empty piece after the last line end gives a discarded
      // value, which is_object turns away.
      const Json entry = Json::parse(line, nullptr, false);
      if (entry.is_object() && entry["msg"] == "control connection closed: too many open connections") {
        lines.push_back(entry);
      }
    }
    return lines;
  };
  auto running = roomLines();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["limit"], kMaxControlConnections);
  // The first closing is logged at once, before there is anything to count.
  EXPECT_FALSE(running[0].contains("repeated"));
  // Ending the server writes out the count that was held back.
  server_.reset();
  auto ended = roomLines();
  ASSERT_EQ(ended.size(), 2u);
  // 20 rounds close 20 connections; the first has its own line, which leaves 19.
  EXPECT_EQ(ended[1]["repeated"], kRounds - 1);
}

TEST_F(ControlServerTest, TheEndOfItsContextClosesEveryClient) {
  // The server gets a context of its own, so that the test can end it without calling Close.
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto server = StartControlServer(ctx, controller_, ControlEndpoint{"unix", socketPath(), ""});
  ASSERT_TRUE(server);
  auto client = connect();
  ASSERT_TRUE(client.call("ui-1", "state.get"));
  cancel();
  EXPECT_TRUE(client.readsEndOfStream());
  // Accepted afterwards: closed without an answer; the socket stays until Close.
  auto late = connect();
  // Not checked, since the connection may be closed before the request is written.
  late.send(ControlTestClient::request("ui-1", "state.get"));
  EXPECT_TRUE(late.readsEndOfStream());
  // Cancelling leaves the socket file in place; removing it is the work of Close.
  EXPECT_TRUE(base::pathExists(socketPath()));
  ASSERT_TRUE((*server)->Close());
  EXPECT_FALSE(base::pathExists(socketPath()));
}

TEST(ControlEndpointTest, FromTheEnvironment) {
  // The cases show the order of choice: the control port, then the socket path, then the runtime
  // folder, then the state folder. Spaces around a value are dropped, and a runtime folder of
  // spaces alone counts as unset. A missing token is not refused at this point; the endpoint just
  // has an empty one.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    ControlEndpoint want;
  } cases[] = {
      {"nothing set", {}, {"unix", "/state/agent.sock", ""}},
      {"a runtime folder",
       {{"XDG_RUNTIME_DIR", " /run/user/7 "}},
       {"unix", "/run/user/7/tovrel/agent.sock", ""}},
      {"a blank runtime folder", {{"XDG_RUNTIME_DIR", "  "}}, {"unix", "/state/agent.sock", ""}},
      {"a socket path",
       {{"TOVREL_PROVIDER_SOCKET", " /tmp/s.sock "}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
       {"unix", "/tmp/s.sock", ""}},
      {"a control port",
       {{"TOVREL_PROVIDER_CONTROL", "127.0.0.1:9"},
        {"TOVREL_PROVIDER_CONTROL_TOKEN", " t "},
        {"TOVREL_PROVIDER_SOCKET", "/tmp/s.sock"}},
       {"tcp", "127.0.0.1:9", "t"}},
      {"a control port without token",
       {{"TOVREL_PROVIDER_CONTROL", "127.0.0.1:9"}},
       {"tcp", "127.0.0.1:9", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads the case's own map in place of the process environment. A name that is not in it gives
    // an empty string, so unset and empty look the same to the function under test.
    auto getenv = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    const ControlEndpoint got = ControlEndpointFromEnvironment("/state", getenv);
    EXPECT_EQ(got.Network, c.want.Network);
    EXPECT_EQ(got.Address, c.want.Address);
    EXPECT_EQ(got.Token, c.want.Token);
  }
}

TEST(ControlErrorTest, FromFailures) {
  // For an agent error the code, message and flag come from the error inside, so the prefix start
  // is gone from the message. The update requirement keeps the whole text with its prefix. Any
  // other error becomes operation_failed with the flag set.
  const struct {
    const char* name;
    base::Error err;
    ControlError want;
  } cases[] = {
      {"an agent error, wrapped",
       base::Error::wrap("start", makeAgentError(ErrNotPaired())),
       {"not_paired", "pair the device before starting the provider", false}},
      {"a built agent error",
       makeAgentError("address_in_use", "port taken", true),
       {"address_in_use", "port taken", true}},
      {"the update requirement",
       base::Error::wrap("run session", ErrRunnerUpdateRequired()),
       {"update_required", base::Error::wrap("run session", ErrRunnerUpdateRequired()).text(), false}},
      {"anything else", base::Error("disk full"), {"operation_failed", "disk full", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(controlErrorFromError(c.err), c.want);
  }
}

}  // namespace
}  // namespace tovrel::provider
