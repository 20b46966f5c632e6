#include "agent/internal/base/http_loop.h"

#include <curl/curl.h>

#include <algorithm>

#include "agent/internal/base/http_transfer.h"

namespace tovrel::base {

using namespace httpdetail;

namespace {

constexpr size_t kMaxIdleEasy = 16;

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
  multi_ = curl_multi_init();
}

HttpLoop::~HttpLoop() {
  std::vector<Id> ids;
  for (const auto& [id, r] : running_) ids.push_back(id);
  for (Id id : ids) abort(id);
  for (void* e : idle_) curl_easy_cleanup(static_cast<CURL*>(e));
  if (multi_ != nullptr) curl_multi_cleanup(asMulti(multi_));
}

void* HttpLoop::takeEasy() {
  if (!idle_.empty()) {
    void* e = idle_.back();
    idle_.pop_back();
    return e;
  }
  return curl_easy_init();
}

void HttpLoop::recycle(void* easy) {
  if (idle_.size() < kMaxIdleEasy) {
    idle_.push_back(easy);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(easy));
  }
}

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
    recycle(r->easy);
    return std::unexpected(st.error());
  }
  curl_easy_setopt(r->easy, CURLOPT_PRIVATE, r.get());
  if (curl_multi_add_handle(asMulti(multi_), r->easy) != CURLM_OK) {
    recycle(r->easy);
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
}

void HttpLoop::abort(Id id) {
  auto it = running_.find(id);
  if (it == running_.end()) return;
  std::unique_ptr<Running> r = std::move(it->second);
  running_.erase(it);
  // Removed before its end, the transfer's connection is closed rather than kept.
  curl_multi_remove_handle(asMulti(multi_), r->easy);
  recycle(r->easy);
}

Status HttpLoop::wait(std::span<pollfd> fds, std::chrono::milliseconds timeout) {
  curl_waitfd extra[8];
  const size_t n = std::min(fds.size(), std::size(extra));
  for (size_t i = 0; i < n; ++i) {
    short events = 0;
    if (fds[i].events & POLLIN) events |= CURL_WAIT_POLLIN;
    if (fds[i].events & POLLPRI) events |= CURL_WAIT_POLLPRI;
    if (fds[i].events & POLLOUT) events |= CURL_WAIT_POLLOUT;
    extra[i] = curl_waitfd{fds[i].fd, events, 0};
  }
  const int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, 24LL * 3600 * 1000));
  CURLMcode mc = curl_multi_poll(asMulti(multi_), extra, static_cast<unsigned>(n), ms, nullptr);
  for (size_t i = 0; i < n; ++i) {
    short revents = 0;
    if (extra[i].revents & CURL_WAIT_POLLIN) revents |= POLLIN;
    if (extra[i].revents & CURL_WAIT_POLLPRI) revents |= POLLPRI;
    if (extra[i].revents & CURL_WAIT_POLLOUT) revents |= POLLOUT;
    fds[i].revents = revents;
  }
  if (mc != CURLM_OK) return fail(std::string("wait: ") + curl_multi_strerror(mc));
  return {};
}

void HttpLoop::perform() {
  int still = 0;
  curl_multi_perform(asMulti(multi_), &still);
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
    recycle(owned->easy);
    DoneFunc done = std::move(owned->done);
    owned.reset();
    if (done) done(std::move(outcome));
  }
}

void HttpLoop::wakeup() {
  if (multi_ != nullptr) curl_multi_wakeup(asMulti(multi_));
}

}  // namespace tovrel::base
