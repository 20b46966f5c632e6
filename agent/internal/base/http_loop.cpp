#include "agent/internal/base/http_loop.h"

#include <curl/curl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "agent/internal/base/http_transfer.h"

namespace tovrel::base {

using namespace httpdetail;

namespace {

CURLM* asMulti(void* p) { return static_cast<CURLM*>(p); }

}  // namespace

struct HttpLoop::Running {
  Id id = 0;
  CURL* easy = nullptr;
  Hop hop;
  std::string prefix;
  Transfer t;
  EasySetup setup;
  DoneFunc done;
};

HttpLoop::HttpLoop() {
  globalInit();
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  curl_multi_setopt(asMulti(multi_), CURLMOPT_SOCKETFUNCTION, &HttpLoop::onSocket);
  curl_multi_setopt(asMulti(multi_), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(asMulti(multi_), CURLMOPT_TIMERFUNCTION, &HttpLoop::onTimer);
  curl_multi_setopt(asMulti(multi_), CURLMOPT_TIMERDATA, this);
}

HttpLoop::~HttpLoop() {
  std::vector<Id> ids;
  for (const auto& [id, r] : running_) ids.push_back(id);
  for (Id id : ids) abort(id);
  // The cleanup closes the kept connections and may still tell onSocket so.
  if (multi_ != nullptr) curl_multi_cleanup(asMulti(multi_));
  if (wake_ >= 0) ::close(wake_);
}

// curl's word on one socket: what to wait for, or CURL_POLL_REMOVE to stop watching it (also
// during a removal or the cleanup, where the easy handle may be curl's own).
int HttpLoop::onSocket(void* easy, int fd, int what, void* self, void*) {
  auto& loop = *static_cast<HttpLoop*>(self);
  auto it =
      std::find_if(loop.sockets_.begin(), loop.sockets_.end(), [fd](const Watched& w) { return w.fd == fd; });
  if (what == CURL_POLL_REMOVE) {
    if (it != loop.sockets_.end()) {
      *it = loop.sockets_.back();
      loop.sockets_.pop_back();
    }
    return 0;
  }
  char* owner = nullptr;
  if (easy != nullptr) curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_PRIVATE, &owner);
  if (it == loop.sockets_.end()) it = loop.sockets_.insert(loop.sockets_.end(), Watched{fd, 0, nullptr});
  it->what = what;
  it->owner = reinterpret_cast<const Running*>(owner);
  return 0;
}

// curl's timer: -1 deletes it, 0 asks for the timeout action at once, else in ms milliseconds. The
// action itself runs from perform (never from inside curl's call).
int HttpLoop::onTimer(void*, long ms, void* self) {
  auto& loop = *static_cast<HttpLoop*>(self);
  if (ms < 0) {
    loop.timerAt_.reset();
  } else {
    loop.timerAt_ = Clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

// A transfer leaves the loop: no watched socket points to it any more.
void HttpLoop::forget(const Running* r) {
  for (Watched& w : sockets_) {
    if (w.owner == r) w.owner = nullptr;
  }
}

// Every transfer has a fresh easy handle, never one that served before: libcurl 7.88 keeps a
// pointer to the last header of a handle's previous response, and a response that opens with a
// folded line is unfolded into it after it was freed. The connections stay with the multi handle.
void* HttpLoop::takeEasy() { return curl_easy_init(); }

void HttpLoop::dropEasy(void* easy) { curl_easy_cleanup(static_cast<CURL*>(easy)); }

Result<HttpLoop::Id> HttpLoop::start(const HttpClientOptions& options, const HttpRequest& request,
                                     std::function<bool()> mayTake, DoneFunc done) {
  auto r = std::make_unique<Running>();
  r->hop = firstHop(request);
  r->prefix = errorPrefix(request.method.empty() ? "GET" : request.method, request.url);
  if (multi_ == nullptr) return fail(r->prefix + ": cannot create a transfer");
  std::optional<Clock::time_point> deadline;
  if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
  const std::string* caPem = nullptr;
  if (!options.caFile.empty()) {
    auto& bundle = trust_[options.caFile];
    if (!bundle) {
      auto read = readTrustBundle(options.caFile);
      if (!read) {
        trust_.erase(options.caFile);
        return std::unexpected(read.error());
      }
      bundle = std::move(*read);
    }
    caPem = bundle.get();
  }
  r->t.request = &request;
  r->t.loopbackOnly = options.loopbackOnly;
  r->t.mayTake = std::move(mayTake);
  r->done = std::move(done);
  r->easy = static_cast<CURL*>(takeEasy());
  if (r->easy == nullptr) return fail(r->prefix + ": cannot create a transfer");
  if (auto st = setupEasy(r->easy, options, r->hop, r->t, r->setup, deadline, caPem, r->prefix); !st) {
    dropEasy(r->easy);
    return std::unexpected(st.error());
  }
  curl_easy_setopt(r->easy, CURLOPT_PRIVATE, r.get());
  if (curl_multi_add_handle(asMulti(multi_), r->easy) != CURLM_OK) {
    dropEasy(r->easy);
    return fail(r->prefix + ": cannot start the transfer");
  }
  r->id = next_++;
  const Id id = r->id;
  running_.emplace(id, std::move(r));
  return id;
}

void HttpLoop::resume(Id id) {
  auto it = running_.find(id);
  if (it == running_.end() || !it->second->t.paused) return;
  it->second->t.paused = false;
  curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
  // The next perform runs the transfer, which watches its socket again (and takes what curl
  // may hold already, which no socket would show).
  runNow_ = true;
}

void HttpLoop::abort(Id id) {
  auto it = running_.find(id);
  if (it == running_.end()) return;
  std::unique_ptr<Running> r = std::move(it->second);
  running_.erase(it);
  // Removed before its end, the transfer's connection is closed rather than kept.
  curl_multi_remove_handle(asMulti(multi_), r->easy);
  forget(r.get());
  dropEasy(r->easy);
}

Status HttpLoop::wait(std::span<pollfd> fds, std::chrono::milliseconds timeout) {
  ready_.clear();
  // The wake-up descriptor, then curl's sockets as curl asked (a paused transfer's not read: a
  // peer that went meanwhile would show as a hang-up at every wait), then the owner's.
  pollSet_.clear();
  pollSet_.push_back({wake_, POLLIN, 0});
  for (const Watched& w : sockets_) {
    short events = 0;
    if ((w.what & CURL_POLL_IN) != 0 && (w.owner == nullptr || !w.owner->t.paused)) events |= POLLIN;
    if ((w.what & CURL_POLL_OUT) != 0) events |= POLLOUT;
    if (events != 0) pollSet_.push_back({w.fd, events, 0});
  }
  const size_t owned = pollSet_.size();
  for (const pollfd& f : fds) pollSet_.push_back({f.fd, f.events, 0});

  auto ms = std::clamp<long long>(timeout.count(), 0, 24LL * 3600 * 1000);
  if (runNow_) {
    ms = 0;
  } else if (timerAt_) {
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(*timerAt_ - Clock::now()).count();
    ms = std::clamp<long long>(due, 0, ms);
  }
  const timespec limit{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  const int n = ::ppoll(pollSet_.data(), pollSet_.size(), &limit, nullptr);
  for (pollfd& f : fds) f.revents = 0;
  if (n < 0) {
    if (errno == EINTR) return {};
    return fail(std::string("wait: ") + std::strerror(errno));
  }
  if (n == 0) return {};
  if (pollSet_[0].revents != 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);  // none left is as good
  }
  for (size_t i = 1; i < owned; ++i) {
    const short re = pollSet_[i].revents;
    if (re == 0) continue;
    // A hang-up or an error goes to curl as the readiness it asked for, so that its read or
    // write meets the end or the error itself.
    int bits = 0;
    if ((re & (POLLIN | POLLPRI)) != 0) bits |= CURL_CSELECT_IN;
    if ((re & POLLOUT) != 0) bits |= CURL_CSELECT_OUT;
    if ((re & (POLLHUP | POLLERR)) != 0) {
      if ((pollSet_[i].events & POLLIN) != 0) bits |= CURL_CSELECT_IN;
      if ((pollSet_[i].events & POLLOUT) != 0) bits |= CURL_CSELECT_OUT;
    }
    if ((re & (POLLERR | POLLNVAL)) != 0) bits |= CURL_CSELECT_ERR;
    ready_.emplace_back(pollSet_[i].fd, bits);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    const pollfd& p = pollSet_[owned + i];
    short re = static_cast<short>(p.revents & (POLLIN | POLLOUT | POLLPRI));
    if ((p.revents & (POLLHUP | POLLERR)) != 0) re |= static_cast<short>(p.events & (POLLIN | POLLOUT));
    fds[i].revents = re;
  }
  return {};
}

void HttpLoop::perform() {
  int still = 0;
  // Only what the last wait found ready, then the timeout action when it is due.
  std::vector<std::pair<int, int>> ready;
  ready.swap(ready_);
  for (auto [fd, bits] : ready) curl_multi_socket_action(asMulti(multi_), fd, bits, &still);
  ready.clear();
  ready_.swap(ready);  // its capacity is kept for the next wait
  if (runNow_ || (timerAt_ && Clock::now() >= *timerAt_)) {
    runNow_ = false;
    curl_multi_socket_action(asMulti(multi_), CURL_SOCKET_TIMEOUT, 0, &still);
    // curl tells its timer only when it changes: one that the action found not quite due yet
    // stays as it was, and is read back here rather than lost.
    long next = -1;
    curl_multi_timeout(asMulti(multi_), &next);
    onTimer(multi_, next, this);
  }
  std::vector<std::pair<Id, CURLcode>> finished;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(asMulti(multi_), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* p = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
    finished.emplace_back(reinterpret_cast<Running*>(p)->id, msg->data.result);
  }
  // By id: a done function may abort a transfer that finished in the same round.
  for (auto [id, code] : finished) {
    auto it = running_.find(id);
    if (it == running_.end()) continue;
    Running& r = *it->second;
    curl_multi_remove_handle(asMulti(multi_), r.easy);
    forget(&r);
    Result<HttpResponse> outcome;
    if (r.t.callbackError) {
      outcome = std::unexpected(*r.t.callbackError);
    } else if (auto st = transferOutcome(r.easy, r.t, code, r.setup, r.prefix); !st) {
      outcome = std::unexpected(st.error());
    } else {
      outcome = HttpResponse{r.t.status, std::move(r.t.headers), std::move(r.t.body), r.hop.url};
    }
    std::unique_ptr<Running> owned = std::move(it->second);
    running_.erase(it);
    dropEasy(owned->easy);
    DoneFunc done = std::move(owned->done);
    owned.reset();
    if (done) done(std::move(outcome));
  }
}

void HttpLoop::wakeup() {
  if (wake_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);  // a full counter wakes all the same
}

}  // namespace tovrel::base
