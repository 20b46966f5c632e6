/*
 * Runs a streamed chat relay end to end and times it from this process. RelayScene::create()
 * starts a fake gateway and a scripted local engine, then launches the agent as a child process
 * that is given both their URLs, since it dials them itself. A request goes from send() through
 * the gateway session to the agent and its worker, which reach EngineStandIn::serve(); the stream
 * comes back the same way and answer() checks it. The request id doubles as the bench id, which
 * ties a gateway answer to what the engine recorded. Engine threads share their counters and
 * records under one mutex and one condition variable. plainRead() reads the engine directly for
 * comparison, and the /proc helpers measure the child processes.
 */
#include "bench/relay_scene.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "agent/internal/base/files.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/testing/fake_openai_server.h"

namespace tovrel::bench {

namespace {

constexpr const char* kModel = "model_bench";
constexpr std::string_view kDone = "data: [DONE]\n\n";

// One server-sent event of exactly `bytes` bytes (at least the frame's own size).
std::string event(size_t bytes) {
  const std::string empty = "data: " + testing::FakeOpenAIServer::chatChunkJSON("") + "\n\n";
  const size_t content = bytes > empty.size() ? bytes - empty.size() : 0;
  return "data: " + testing::FakeOpenAIServer::chatChunkJSON(std::string(content, 't')) + "\n\n";
}

// HTTP/1.1 chunk framing: the length in hex, then the data, so 65536 bytes start with "10000". The
// data must not be empty, because a chunk of length zero ends the body.
std::string chunked(std::string_view data) {
  char head[32];
  const int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
  std::string out(head, static_cast<size_t>(n));
  out.append(data);
  out.append("\r\n");
  return out;
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into a false return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A plain text search, not a JSON parse: it needs the key spelled as chatRequestBody() writes it,
// with no space after the colon, and it does not undo escapes. Without a match the id is empty.
std::string benchIDOf(std::string_view body) {
  constexpr std::string_view key = "\"bench_id\":\"";
  const size_t at = body.find(key);
  if (at == std::string_view::npos) return {};
  const size_t from = at + key.size();
  const size_t to = body.find('"', from);
  return to == std::string_view::npos ? std::string() : std::string(body.substr(from, to - from));
}

// The folder of relay_bench_agent and tovrel-agent.
std::string agentBinDir() {
  const char* dir = std::getenv("TOVREL_RELAY_AGENT_DIR");
  // A variable that is set but empty counts as unset.
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(TOVREL_BIN_DIR);
}

std::optional<std::string> readSmallFile(const std::string& path) {
  auto text = base::readFileBounded(path, 1 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Counts the payload without chunk framing. It asks event() for the size because a pieceBytes
// below the bare frame gives a larger event. With one piece of 65536 bytes the body is 65536 + 14
// for the closing event, 65550.
size_t EngineScript::bodyBytes() const { return pieces * event(pieceBytes).size() + kDone.size(); }

// The id goes in unescaped, so it must hold no quotes or backslashes. It stands before the padded
// message so that it falls within the first 4096 body bytes, which are what serve() keeps, however
// large the padding.
std::string chatRequestBody(const std::string& benchID, size_t padBytes) {
  return R"({"model":"m","stream":true,"bench_id":")" + benchID +
         R"(","messages":[{"role":"user","content":"hi)" + std::string(padBytes, 'x') + R"("}]})";
}

// ---- engine stand-in ----

base::Result<std::unique_ptr<EngineStandIn>> EngineStandIn::create() {
  std::unique_ptr<EngineStandIn> s(new EngineStandIn());
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return base::fail(base::Error::fromErrno("socket", "", errno));
  int one = 1;
  ::setsockopt(s->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one; getsockname() below reads it back for
  // baseURL().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listenFd_, 256) != 0) {
    return base::fail(base::Error::fromErrno("listen", "127.0.0.1", errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  s->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, once both descriptors and the port are set, since the thread reads them without
  // a lock. It holds the raw pointer, which stays valid when the unique_ptr is moved to the
  // caller.
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

// The acceptor is joined before mu_ is taken, because it needs mu_ to register a connection; after
// the join no new one can appear. The connection threads are detached and use this object, so the
// destructor must wait for live_ to reach zero.
EngineStandIn::~EngineStandIn() {
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();  // answers held for others
    // Shutdown wakes a thread blocked on its socket but leaves the descriptor open. Each thread
    // removes and closes its own under mu_, so every number in this list still belongs to its
    // connection.
    for (int fd : connectionFds_) ::shutdown(fd, SHUT_RDWR);
    cv_.wait(lock, [this] { return live_ == 0; });
  }
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string EngineStandIn::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void EngineStandIn::setScript(const EngineScript& script) {
  std::lock_guard lock(mu_);
  script_ = script;
  // Restarts the count that holdUntil is compared with. Answers under way keep the script they
  // copied, but one still being held now waits on the restarted count, so change scripts between
  // batches.
  read_ = 0;
}

std::optional<EngineExchange> EngineStandIn::waitDone(const std::string& benchID,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return done_.contains(benchID); })) return std::nullopt;
  // Takes the record out, so each exchange can be fetched once; a second wait for the same id runs
  // to its timeout unless the id is used again.
  auto node = done_.extract(benchID);
  return std::move(node.mapped());
}

// serve() enters ids in started_ for endless scripts only, so under a script that ends this waits
// out its timeout. A successful wait uses the entry up.
bool EngineStandIn::waitStarted(const std::string& benchID, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return started_.contains(benchID); })) return false;
  started_.erase(benchID);
  return true;
}

int EngineStandIn::openAnswers() const {
  std::lock_guard lock(mu_);
  return open_;
}

void EngineStandIn::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over connections still queued.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Without TCP_NODELAY the kernel could hold back a small piece until earlier data is
    // acknowledged, which would blur the write schedule.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connectionFds_.push_back(fd);
    // Counted before the thread exists, so live_ cannot read zero while a connection is still
    // starting.
    ++live_;
    std::thread([this, fd] {
      serve(fd);
      std::lock_guard lock(mu_);
      std::erase(connectionFds_, fd);
      ::close(fd);
      --live_;
      // Notified with mu_ held: the destructor cannot get past its wait, and destroy cv_, until
      // this thread lets go of the lock.
      cv_.notify_all();
    }).detach();
  }
}

// Answers requests on one connection, one after another, until the client closes, a read or write
// fails, or an answer is cut short. `in` holds the current request and, after a chat request is
// read, any bytes that already belong to the next one.
void EngineStandIn::serve(int fd) {
  std::string in;
  char buf[64 * 1024];
  // Waits for the socket until `until`: false when the client closed or sent something (a
  // client sends nothing while it reads an answer).
  auto clientStays = [fd](Clock::time_point until, bool forever) {
    for (;;) {
      timespec ts{};
      if (!forever) {
        // Worked out afresh on each pass, so an interrupted wait is not lengthened. ppoll() is
        // used because poll() counts in whole milliseconds and intervals are in microseconds;
        // 1,500,000,000 ns left becomes 1 s and 500,000,000 ns. A deadline already past returns
        // true without looking at the socket.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
      }
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      const int n = ::ppoll(&p, 1, forever ? nullptr : &ts, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n != 0) return false;
    }
  };
  for (;;) {
    // One request: headers, then Content-Length bytes of body.
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    // Header names may come in any case, so the search runs on a lowered copy; the method and path
    // are lowered with them.
    const std::string head = lowerCase(in.substr(0, headEnd));
    size_t length = 0;
    if (auto at = head.find("content-length:"); at != std::string::npos) {
      length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    }
    // The body past its first bytes is read and dropped, so that large bodies cost this process
    // nothing.
    constexpr size_t kKeptBody = 4096;
    const size_t bodyAt = headEnd + 4;
    // Splits what arrived along with the headers. With bodyAt 200, 5200 bytes in hand and a length
    // of 10000, `seen` is 5000, `rest` is empty and `in` shrinks to 4296; the loop below reads the
    // other 5000 bytes and drops them.
    size_t seen = std::min(in.size() - bodyAt, length);
    std::string rest = in.substr(bodyAt + seen);
    in.resize(bodyAt + std::min(seen, kKeptBody));
    while (seen < length) {
      // Never asks for more than this body still lacks, so the next request's bytes stay in the
      // socket.
      const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - seen), 0);
      if (n <= 0) return;
      const size_t got = static_cast<size_t>(n);
      const size_t kept = in.size() - bodyAt;
      if (kept < kKeptBody) in.append(buf, std::min(got, kKeptBody - kept));
      seen += got;
    }
    // From here on the length is that of the kept part, not the declared one.
    length = in.size() - bodyAt;
    // These requests touch neither read_ nor open_, so a health check cannot release held answers
    // or show up as an open one.
    if (head.rfind("get ", 0) == 0) {  // the worker's health checks: /health and /v1/models
      const bool models = head.find(" /v1/models") != std::string::npos;
      in.erase(0, headEnd + 4 + length);
      const std::string ok =
          models ? R"({"object":"list","data":[{"id":"engine-model","object":"model","owned_by":"bench"}]})"
                 : R"({"status":"ok"})";
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(ok.size()) + "\r\n\r\n" + ok))
        return;
      continue;
    }
    EngineExchange exchange;
    exchange.requestAt = Clock::now();
    exchange.benchID = benchIDOf(std::string_view(in).substr(headEnd + 4, length));
    in = std::move(rest);
    EngineScript script;
    {
      std::unique_lock lock(mu_);
      // Copied under the lock, so a setScript() during the answer does not change it halfway.
      script = script_;
      ++open_;
      ++read_;
      if (script.endless) started_.insert(exchange.benchID);
      // Wakes waitStarted() and the requests held below. With holdUntil 8, seven threads wait here
      // and the eighth request raises read_ to 8 and releases them all.
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::minutes(2), [&] { return read_ >= script.holdUntil || stopping_; });
    }
    // Built once, before the first write, so that making the text does not eat into the intervals.
    const std::string piece = chunked(event(script.pieceBytes));
    bool alive = sendAll(fd,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
                         "chunked\r\nCache-Control: no-cache\r\n\r\n");
    auto next = Clock::now();
    for (size_t i = 0; alive && (i < script.pieces || script.endless); ++i) {
      if (i > 0 && script.interval.count() > 0) {
        // Each beat is counted from the one before, not from the present time, so a late write
        // does not shift the rest. At 10 ms intervals, if the write due at 10 ms ends at 13 ms,
        // the next wait is 7 ms.
        next += script.interval;
        alive = clientStays(next, false);
      } else if (i >= script.pieces) {
        alive = clientStays({}, true);  // endless with no interval: stall until the client leaves
      }
      if (alive) alive = sendAll(fd, piece);
    }
    // The last event comes at the next beat too, as an engine's closing event does.
    if (alive && !script.endless && script.interval.count() > 0)
      alive = clientStays(next + script.interval, false);
    // The closing event and the zero-length chunk that ends the body go out together.
    if (alive) alive = sendAll(fd, chunked(kDone) + "0\r\n\r\n");
    exchange.closedAt = Clock::now();
    exchange.clientClosed = !alive;
    {
      std::lock_guard lock(mu_);
      // Lowered under the same lock that files the record, so a caller back from waitDone() no
      // longer finds that answer in openAnswers().
      --open_;
      // std::move is only a cast here: the map key is copied from benchID before the assignment
      // takes the string away. A repeated id replaces a record not yet fetched.
      done_[exchange.benchID] = std::move(exchange);
      cv_.notify_all();
    }
    if (!alive) return;
  }
}

// ---- plain client ----

PlainRead plainRead(base::HttpClient& client, const std::string& engineURL, const std::string& benchID,
                    const base::Context& ctx) {
  PlainRead out;
  base::HttpRequest request;
  request.method = "POST";
  request.url = engineURL + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = chatRequestBody(benchID);
  // This clock counts the calling thread's CPU time only; work done on other threads is not in
  // cpuMs.
  timespec cpu0{}, cpu1{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  const auto t0 = Clock::now();
  request.onBody = [&](std::string_view piece) {
    // Stamps the pieces as the HTTP client hands them over, which need not match the engine's
    // writes one to one.
    out.pieceMs.push_back(millis(Clock::now() - t0));
    out.bytes += piece.size();
    return base::Status{};
  };
  auto response = client.perform(ctx, request);
  out.totalMs = millis(Clock::now() - t0);
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  // The nanosecond difference may be negative and the sum still comes out right: from 1.9 s to 2.1
  // s is 1e9 - 8e8 = 2e8 ns, or 200 ms.
  out.cpuMs = (static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) * 1e9 +
               static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec)) /
              1e6;
  out.ok = response.has_value() && response->status == 200;
  return out;
}

// ---- the agent's side ----

base::Result<std::unique_ptr<AgentSide>> AgentSide::start(const std::string& gatewayURL,
                                                          const std::string& engineURL, int maxConcurrency) {
  base::ProcessSpec spec;
  spec.path = agentBinDir() + "/relay_bench_agent";
  spec.argv = {spec.path, gatewayURL, engineURL, std::to_string(maxConcurrency),
               agentBinDir() + "/tovrel-agent"};
  spec.env = base::currentEnvironment();
  // This pipe is the stop signal: the destructor closes it to ask the process to end.
  spec.stdinMode = base::Stdio::kPipe;
  spec.stdoutMode = base::Stdio::kPipe;
  spec.stderrMode = base::Stdio::kInherit;
  spec.killWithParent = true;
  auto process = TOVREL_TRY(base::Process::start(spec));
  // Wrapped before the wait for readiness, so each error return below also stops the process
  // through the destructor.
  std::unique_ptr<AgentSide> side(new AgentSide(std::move(process)));
  std::string line;
  // One deadline for the whole line, which may arrive in several reads; each poll gets only the
  // time that is left.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    pollfd p{side->process_.stdoutPipe().get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
      return base::fail("agent side: no ready line");
    char buf[256];
    const ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) return base::fail("agent side ended before it was ready");
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.rfind("ready", 0) != 0) return base::fail("agent side: " + line);
  // The worker is the agent side's child.
  for (pid_t tid : taskIDs(side->agentPid())) {
    auto children = readSmallFile("/proc/" + std::to_string(side->agentPid()) + "/task/" +
                                  std::to_string(tid) + "/children");
    if (children && !children->empty()) {
      side->workerPid_ = static_cast<pid_t>(std::strtol(children->c_str(), nullptr, 10));
      break;
    }
  }
  if (side->workerPid_ <= 0) {
    // Without /proc/<pid>/task/<tid>/children: the process whose parent it is.
    DIR* proc = ::opendir("/proc");
    while (proc != nullptr && side->workerPid_ <= 0) {
      dirent* e = ::readdir(proc);
      if (e == nullptr) break;
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      auto stat = readSmallFile(std::string("/proc/") + e->d_name + "/stat");
      // The last ")" is used because the process name in front of it may itself hold spaces and
      // parentheses. In ") S 1234" the parent's pid starts four characters after the parenthesis.
      const size_t close = stat ? stat->rfind(')') : std::string::npos;
      // After ")": the state, then the parent's pid.
      if (close != std::string::npos && std::atoi(stat->c_str() + close + 4) == side->agentPid()) {
        side->workerPid_ = static_cast<pid_t>(std::atoi(e->d_name));
      }
    }
    if (proc != nullptr) ::closedir(proc);
  }
  if (side->workerPid_ <= 0) return base::fail("agent side: no worker process found");
  return side;
}

// Asks first, then forces: close the input, wait up to 10 s, then kill. The wait after the kill
// has no limit and collects the ended process.
AgentSide::~AgentSide() {
  process_.stdinPipe().reset();
  auto [ctx, done] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10));
  if (!process_.wait(ctx)) {
    process_.kill();
    (void)process_.wait(base::Context::background());
  }
  done();
}

// ---- /proc ----

double cpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  // Fallback: clock ticks from /proc/<pid>/stat (utime and stime, fields 14 and 15).
  auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  // Skips ") " so that fields[0] is field 3, the state. Field n is then fields[n - 3], which puts
  // utime at 11 and stime at 12. At 100 ticks per second, 250 and 50 ticks give 3 s.
  size_t at = close + 2;
  while (at < stat->size() && fields.size() < 13) {
    const size_t space = stat->find(' ', at);
    fields.push_back(stat->substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / ticks;
}

namespace {
// The name includes its colon. strtod() skips the blanks after it and stops at the unit, so
// "VmRSS:   1234 kB" gives 1234. An unreadable file or an absent field gives -1, which the three
// callers pass on.
double statusField(pid_t pid, const char* name) {
  auto status = readSmallFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  const auto at = status->find(name);
  return at == std::string::npos ? -1 : std::strtod(status->c_str() + at + std::strlen(name), nullptr);
}
}  // namespace

double residentKiB(pid_t pid) { return statusField(pid, "VmRSS:"); }
double peakResidentKiB(pid_t pid) { return statusField(pid, "VmHWM:"); }
int threadCount(pid_t pid) { return static_cast<int>(statusField(pid, "Threads:")); }

// A process that is gone gives an empty set, the same as having no threads.
std::set<pid_t> taskIDs(pid_t pid) {
  std::set<pid_t> out;
  const std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.insert(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(dir);
  return out;
}

ThreadWatch::ThreadWatch(std::vector<pid_t> pids, std::chrono::microseconds period)
    : pids_(std::move(pids)), period_(period) {
  for (pid_t pid : pids_) {
    initial_.push_back(taskIDs(pid));
    // Starts from the initial set, so seen_ always contains initial_ and the subtraction in stop()
    // cannot go below zero.
    seen_.push_back(initial_.back());
    peak_.push_back(static_cast<int>(initial_.back().size()));
  }
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      // Samples without mu_, so stop() can set its flag during a pass. The vectors need no lock
      // because stop() reads them only after joining this thread.
      lock.unlock();
      for (size_t i = 0; i < pids_.size(); ++i) {
        auto now = taskIDs(pids_[i]);
        peak_[i] = std::max(peak_[i], static_cast<int>(now.size()));
        seen_[i].insert(now.begin(), now.end());
      }
      lock.lock();
      // The period is the pause between passes, so the time a pass takes comes on top. The
      // predicate lets stop() cut the pause short.
      cv_.wait_for(lock, period_, [this] { return stop_; });
    }
  });
}

ThreadWatch::~ThreadWatch() { (void)stop(); }

// May be called again: the thread is then no longer joinable and the same results come back, which
// is also how the destructor can follow an explicit stop.
std::vector<ThreadWatch::Result> ThreadWatch::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::vector<Result> out;
  for (size_t i = 0; i < pids_.size(); ++i) {
    // With 10 threads at the start and 12 distinct ids seen by the end, 2 were started. An id the
    // kernel reuses counts once.
    out.push_back({static_cast<int>(seen_[i].size() - initial_[i].size()), peak_[i]});
  }
  return out;
}

// ---- scene ----

base::Result<std::unique_ptr<RelayScene>> RelayScene::create(Options options) {
  // Applies to the whole process: a write to a pipe or socket whose other end has gone then
  // returns an error instead of ending the benchmark.
  base::ignoreSigpipe();
  std::unique_ptr<RelayScene> s(new RelayScene());
  s->gateway = TOVREL_TRY(testing::FakeGateway::create(std::move(options.gateway)));
  s->engine = TOVREL_TRY(EngineStandIn::create());
  // Set before the agent starts, because the warm-up below already uses this script. It has to
  // end: an endless one never brings the response_end that answer() needs.
  s->setScript(options.script);
  s->agent = TOVREL_TRY(AgentSide::start(s->gateway->url(), s->engine->baseURL(), options.maxConcurrency));
  s->session = TOVREL_TRY(s->gateway->nextSession(std::chrono::seconds(30)));
  TOVREL_TRYV(s->session->sendWelcome(60));
  TOVREL_TRYV(s->session->sendAdmission({kModel}));
  // The admission is read before the requests behind it; a few requests warm the path.
  for (int i = 0; i < 5; ++i) {
    const auto id = s->nextID();
    TOVREL_TRYV(s->send(id));
    TOVREL_TRYV(s->answer(id));
  }
  return s;
}

RelayScene::~RelayScene() {
  agent.reset();  // the session ends; the gateway and the engine go after it
  // Both resets are explicit because the member order alone would release the session before the
  // agent.
  session.reset();
}

// Keeps a copy because answer() compares sizes with the current script; collect the answers of the
// old script before setting a new one.
void RelayScene::setScript(const EngineScript& script) {
  script_ = script;
  engine->setScript(script);
}

// Does not wait for the answer. The same id goes into the body, so the engine's waitDone() and
// waitStarted() can be asked for it.
base::Status RelayScene::send(const std::string& id) {
  return session->sendRunRequest(id, chatRequestBody(id));
}

base::Result<testing::FakeResponse> RelayScene::answer(const std::string& id, std::chrono::seconds timeout) {
  auto r = TOVREL_TRY(session->waitResponse(id, timeout));
  // Checked first, so that a failed request reports its own code and message rather than a wrong
  // body size.
  if (!r.end) {
    return base::fail(
        id + ": no response_end" +
        (r.failure ? " (request_failed " + r.failure->Code + ": " + r.failure->Message + ")" : ""));
  }
  if (!r.problems.empty()) return base::fail(id + ": " + r.problems.front());
  if (!script_.endless && r.bodyBytes != script_.bodyBytes()) {
    return base::fail(id + ": " + std::to_string(r.bodyBytes) + " bytes, expected " +
                      std::to_string(script_.bodyBytes()));
  }
  return r;
}

// ---- statistics ----

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(at));
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

double mean(const std::vector<double>& v) {
  // The 0.0 matters: with an integer start, accumulate() would cut off the fraction at each step.
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace tovrel::bench
