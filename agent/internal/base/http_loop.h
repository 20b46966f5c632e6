// HttpLoop: HTTP transfers on their owner's event loop, over libcurl's multi interface, with the
// rules of HttpClient (per-request options and limits, TLS always verified, no proxy unless asked,
// the loopback-only mode refusing any non-loopback peer) except that a redirect is never followed
// (3xx answers are returned as they are) and there is no stall limit. The owner waits in wait()
// for the transfers' sockets and descriptors of its own together, then calls perform(), where the
// requests' callbacks and the done functions run.
// Not thread-safe except wakeup(): one thread drives a loop and everything started on it.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"

namespace tovrel::base {

class HttpLoop {
 public:
  using Id = uint64_t;
  // Called once when a transfer ends by itself (never after abort), from perform: the response
  // (its body empty when streamed) or the error, as HttpClient::perform gives them.
  using DoneFunc = std::function<void(Result<HttpResponse>)>;

  HttpLoop();
  ~HttpLoop();  // aborts the transfers that still run
  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;

  // Starts the request, which (with its callbacks) must stay valid until done is called or the
  // transfer is aborted. mayTake, when given, is asked before each piece of the body: false
  // pauses the transfer (the piece kept) until resume. Fails as perform would before a transfer.
  Result<Id> start(const HttpClientOptions& options, const HttpRequest& request,
                   std::function<bool()> mayTake, DoneFunc done);
  // Continues a paused transfer (its kept piece may be delivered from inside this call).
  void resume(Id id);
  // Ends a transfer at once, closing its connection unless its answer was complete; done is not
  // called. Not from inside a callback of this loop's transfers.
  void abort(Id id);

  // Waits until a transfer's socket is ready or its timer is due, one of fds is (their revents
  // set: POLLIN, POLLOUT, POLLPRI only; a hang-up or error shows as the readiness asked for, to
  // the descriptor's next read or write), wakeup is called or the timeout passes. A paused
  // transfer's socket is not watched. A signal ends the wait early with nothing ready.
  Status wait(std::span<pollfd> fds, std::chrono::milliseconds timeout);
  // Moves on, as far as they go without waiting, the transfers whose sockets the last wait found
  // ready and those whose timers are due (a started or resumed one at once); runs callbacks and
  // done functions.
  void perform();
  // Ends a wait early; from any thread.
  void wakeup();

  size_t size() const { return running_.size(); }

 private:
  struct Running;
  // A socket of curl's and what curl waits for on it (CURL_POLL_IN, _OUT or _INOUT).
  struct Watched {
    int fd = -1;
    int what = 0;
    const Running* owner = nullptr;  // the transfer that asked last; null for curl's own handles
  };
  static int onSocket(void* easy, int fd, int what, void* self, void* socketData);
  static int onTimer(void* multi, long ms, void* self);
  void* takeEasy();
  void dropEasy(void* easy);
  void forget(const Running* r);

  void* multi_ = nullptr;  // CURLM
  int wake_ = -1;          // eventfd that wakeup() makes readable
  Id next_ = 1;
  std::vector<Watched> sockets_;
  std::optional<Clock::time_point> timerAt_;  // when curl wants its timeout action; none: never
  bool runNow_ = false;                       // the timeout action at the next perform (a resume)
  std::vector<std::pair<int, int>> ready_;    // sockets the last wait found ready, with curl's bits
  std::vector<pollfd> pollSet_;               // the last wait's descriptors, kept for its capacity
  std::unordered_map<Id, std::unique_ptr<Running>> running_;
  std::map<std::string, std::shared_ptr<const std::string>> trust_;  // CA bundles by extra file
};

}  // namespace tovrel::base
