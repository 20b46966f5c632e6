// The stage of the relay benchmarks, measured from outside: the agent's side (the real Runner over
// a real managed worker process, bench/relay_agent.cpp) runs in a process of its own, and this
// driver process holds the fakes: the gateway (which opens and checks every chunk on threads of
// its own) and an engine stand-in that answers with a scripted stream. Also what the benchmarks
// read about those processes from /proc (CPU time, threads, resident memory) and a plain client
// of the engine stand-in, the baseline of every ratio.
// Thread-safety: EngineStandIn and ThreadWatch are thread-safe; a RelayScene and an AgentSide are
// used from the benchmark's thread (the gateway session under them is thread-safe).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/base/process.h"
#include "agent/internal/testing/fake_gateway.h"

namespace tovrel::bench {

using Clock = std::chrono::steady_clock;

// What the engine stand-in answers to a chat request: a server-sent event stream of `pieces`
// writes of `pieceBytes` each (each write one whole event), `interval` apart on a fixed schedule
// (0: back to back), then "data: [DONE]" and the end in one last write. An endless script keeps
// writing at the interval (or, with none, writes nothing more) until the client goes away.
struct EngineScript {
  size_t pieceBytes = 64 * 1024;
  size_t pieces = 1;
  std::chrono::microseconds interval{0};
  bool endless = false;
  // The answers begin once this many requests have been read since the script was set (0: at
  // once), so that that many are in flight together; after two minutes they begin anyway.
  int holdUntil = 0;

  // Bytes of the whole body and writes of it, for a script that ends.
  size_t bodyBytes() const;
  size_t writes() const { return pieces + 1; }
};

// One answered request as the stand-in saw it.
struct EngineExchange {
  std::string benchID;          // the request body's "bench_id"
  Clock::time_point requestAt;  // when the whole request had been read
  Clock::time_point closedAt;   // when the client's close was seen (endless scripts), else the end
  bool clientClosed = false;
};

// An engine on 127.0.0.1 speaking just enough HTTP/1.1 (keep-alive, chunked answers), a thread
// per connection, so that it writes each piece on time and sees a client's close at once (it
// waits on the socket between writes).
class EngineStandIn {
 public:
  static base::Result<std::unique_ptr<EngineStandIn>> create();
  ~EngineStandIn();

  std::string baseURL() const;  // http://127.0.0.1:PORT/v1
  void setScript(const EngineScript& script);
  // The exchange of the request with this bench id once its answer has ended or the client has
  // gone away.
  std::optional<EngineExchange> waitDone(const std::string& benchID, std::chrono::milliseconds timeout);
  // Waits until the request with this bench id has been read.
  bool waitStarted(const std::string& benchID, std::chrono::milliseconds timeout);
  // Open answers right now (requests read and not yet ended).
  int openAnswers() const;

 private:
  EngineStandIn() = default;
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  EngineScript script_;                         // guarded by mu_
  std::map<std::string, EngineExchange> done_;  // guarded by mu_
  std::set<std::string> started_;               // guarded by mu_: bench ids read, not yet waited for
  int open_ = 0;                                // guarded by mu_
  int read_ = 0;                                // guarded by mu_: requests read since setScript
  std::vector<int> connectionFds_;              // guarded by mu_
  int live_ = 0;                                // guarded by mu_: connection threads
  bool stopping_ = false;                       // guarded by mu_
};

// The body of a streamed chat request carrying a bench id, its message's content padded to about
// `padBytes`. The stand-in keeps only the first few KiB of a body it reads.
std::string chatRequestBody(const std::string& benchID, size_t padBytes = 0);

// A plain client's streamed read of the stand-in's answer (the baseline): the time of each body
// piece as the client got it, relative to the request's start. Ends when the answer ends or ctx
// does (then clientCancelledAt is when the client began to give up).
struct PlainRead {
  bool ok = false;
  size_t bytes = 0;
  std::vector<double> pieceMs;
  double totalMs = 0;
  double cpuMs = 0;  // CPU time of the reading thread for the whole read
};
PlainRead plainRead(base::HttpClient& client, const std::string& engineURL, const std::string& benchID,
                    const base::Context& ctx = base::Context::background());

// The agent's side in its own process (relay_bench_agent), dialled to the gateway; its worker is
// its child. Stopped by closing its standard input (killed after 10 s). The programs are this
// build's, or those in the folder TOVREL_RELAY_AGENT_DIR names (another build, to compare).
class AgentSide {
 public:
  static base::Result<std::unique_ptr<AgentSide>> start(const std::string& gatewayURL,
                                                        const std::string& engineURL, int maxConcurrency);
  ~AgentSide();
  pid_t agentPid() const { return process_.pid(); }
  pid_t workerPid() const { return workerPid_; }

 private:
  explicit AgentSide(base::Process process) : process_(std::move(process)) {}
  base::Process process_;
  pid_t workerPid_ = -1;
};

// What /proc and the process CPU clocks say about a process.
double cpuSeconds(pid_t pid);       // user and system time of all its threads, ended ones included
double residentKiB(pid_t pid);      // VmRSS
double peakResidentKiB(pid_t pid);  // VmHWM
int threadCount(pid_t pid);         // threads now
std::set<pid_t> taskIDs(pid_t pid);

// Samples the threads of some processes every `period` on a thread of its own until stopped:
// distinct threads seen that were not there at the start (threads started; one that starts and
// ends between two samples is missed, so the answers of a benchmark last far longer than the
// period) and the largest count.
class ThreadWatch {
 public:
  ThreadWatch(std::vector<pid_t> pids, std::chrono::microseconds period = std::chrono::microseconds(500));
  ~ThreadWatch();
  struct Result {
    int started = 0;
    int peak = 0;
  };
  // Stops the sampling; one result per pid, in order.
  std::vector<Result> stop();

 private:
  std::vector<pid_t> pids_;
  std::vector<std::set<pid_t>> initial_;
  std::vector<std::set<pid_t>> seen_;  // sampling thread until stopped
  std::vector<int> peak_;              // sampling thread until stopped
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
  std::chrono::microseconds period_;
};

// Gateway, engine stand-in and the agent's side, the session welcomed and admitted and the path
// warmed by a few requests.
class RelayScene {
 public:
  struct Options {
    int maxConcurrency = 64;
    testing::FakeGatewayOptions gateway;
    EngineScript script;
  };
  static base::Result<std::unique_ptr<RelayScene>> create(Options options);
  ~RelayScene();

  std::string nextID() { return "req-" + std::to_string(counter_++); }
  base::Status send(const std::string& id);
  // The answer of a request, checked: ended with response_end, no problems at the gateway, the
  // body of the script's size.
  base::Result<testing::FakeResponse> answer(const std::string& id,
                                             std::chrono::seconds timeout = std::chrono::seconds(120));
  void setScript(const EngineScript& script);
  const EngineScript& script() const { return script_; }

  std::unique_ptr<testing::FakeGateway> gateway;
  std::unique_ptr<EngineStandIn> engine;
  std::unique_ptr<AgentSide> agent;
  std::shared_ptr<testing::FakeGatewaySession> session;

 private:
  RelayScene() = default;
  EngineScript script_;
  uint64_t counter_ = 0;
};

// Statistics of samples (milliseconds or anything else).
double quantile(std::vector<double> v, double q);
double mean(const std::vector<double>& v);
double millis(Clock::duration d);

}  // namespace tovrel::bench
