#include "agent/internal/base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tovrel::base {
namespace detail {

// One node of the cancellation tree. Locking rule: a node holds at most its own mutex at a time;
// it never takes a parent's or child's mutex (or the timer's) while holding its own, and callbacks
// run with no lock held.
class ContextNode : public std::enable_shared_from_this<ContextNode> {
 public:
  ContextNode() = default;  // the root
  ContextNode(std::shared_ptr<ContextNode> parent, std::optional<Clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}
  ContextNode(const ContextNode&) = delete;
  ContextNode& operator=(const ContextNode&) = delete;
  virtual ~ContextNode();

  // Links a fresh node below its parent, ending it at once when the parent has ended, and arms
  // its own timer when it has one. Called once, right after construction.
  void attach(bool ownDeadline);
  void end(Error::Kind kind);

  bool done() const { return done_.load(std::memory_order_acquire); }
  std::optional<Error::Kind> kind() const {
    if (!done()) return std::nullopt;
    std::lock_guard lk(mu_);
    return kind_;
  }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  bool isRoot() const { return root_; }
  void markRoot() { root_ = true; }

  int fd();
  // 0 when fn ran at once (or never will: the root).
  uint64_t addCallback(std::function<void()> fn);
  void removeCallback(uint64_t id);
  bool waitUntil(Clock::time_point t);
  void wait();

 private:
  void runCallbacks();
  void forgetChild(uint64_t id);

  std::shared_ptr<ContextNode> parent_;
  uint64_t idInParent_ = 0;  // 0: not registered with the parent
  const std::optional<Clock::time_point> deadline_;
  uint64_t timerId_ = 0;  // 0: no timer entry
  bool root_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled on end and when a callback returns
  std::atomic<bool> done_{false};
  Error::Kind kind_ = Error::Kind::kPlain;                   // guarded by mu_
  std::map<uint64_t, std::weak_ptr<ContextNode>> children_;  // guarded by mu_
  uint64_t nextChildId_ = 1;                                 // guarded by mu_
  std::map<uint64_t, std::function<void()>> callbacks_;      // guarded by mu_
  uint64_t nextCallbackId_ = 1;                              // guarded by mu_
  uint64_t runningCallback_ = 0;                             // guarded by mu_
  std::thread::id callbackThread_;                           // guarded by mu_
  int efd_ = -1;                                             // guarded by mu_
};

namespace {

// The one thread that ends contexts at their deadlines. Never destroyed, so it outlives every
// context, including those held by static objects.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  uint64_t add(Clock::time_point at, std::weak_ptr<ContextNode> node) {
    std::lock_guard lk(mu_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    uint64_t id = nextId_++;
    bool earliest = entries_.empty() || at < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(at, id), std::move(node));
    if (earliest) cv_.notify_one();
    return id;
  }

  void remove(Clock::time_point at, uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase(std::make_pair(at, id));
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      const auto now = Clock::now();
      const Clock::time_point next = entries_.begin()->first.first;  // a copy: the entry may go while we wait
      if (next > now) {
        cv_.wait_until(lk, next);
        continue;
      }
      std::vector<std::shared_ptr<ContextNode>> due;
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        if (auto n = entries_.begin()->second.lock()) due.push_back(std::move(n));
        entries_.erase(entries_.begin());
      }
      lk.unlock();
      for (auto& n : due) n->end(Error::Kind::kDeadlineExceeded);
      due.clear();  // the last handle may go here; its destructor takes mu_
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<ContextNode>> entries_;  // guarded by mu_
  uint64_t nextId_ = 1;                                                                   // guarded by mu_
  bool started_ = false;                                                                  // guarded by mu_
};

void signalFd(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Error errorOf(Error::Kind kind) {
  return kind == Error::Kind::kDeadlineExceeded ? Error::deadlineExceeded() : Error::canceled();
}

}  // namespace

ContextNode::~ContextNode() {
  // Only reached while no one can end this node any more: the parent's and the timer's links
  // are weak. Drop the entries they keep for it.
  if (parent_ && idInParent_ != 0) parent_->forgetChild(idInParent_);
  if (timerId_ != 0) DeadlineTimer::instance().remove(*deadline_, timerId_);
  if (efd_ >= 0) ::close(efd_);
}

void ContextNode::attach(bool ownDeadline) {
  if (parent_ && !parent_->isRoot()) {
    bool parentEnded = false;
    Error::Kind parentKind = Error::Kind::kPlain;
    {
      std::lock_guard lk(parent_->mu_);
      if (parent_->done()) {
        parentEnded = true;
        parentKind = parent_->kind_;
      } else {
        idInParent_ = parent_->nextChildId_++;
        parent_->children_.emplace(idInParent_, weak_from_this());
      }
    }
    if (parentEnded) {
      end(parentKind);
      return;
    }
  }
  if (ownDeadline) {
    if (*deadline_ <= Clock::now()) {
      end(Error::Kind::kDeadlineExceeded);
      return;
    }
    uint64_t id = DeadlineTimer::instance().add(*deadline_, weak_from_this());
    bool ended;
    {
      std::lock_guard lk(mu_);
      ended = done();
      if (!ended) timerId_ = id;
    }
    // Ended meanwhile (a parent's cancel from another thread): the entry is not needed.
    if (ended) DeadlineTimer::instance().remove(*deadline_, id);
  }
}

void ContextNode::end(Error::Kind kind) {
  std::map<uint64_t, std::weak_ptr<ContextNode>> children;
  uint64_t timerId;
  {
    std::lock_guard lk(mu_);
    if (done()) return;
    kind_ = kind;
    done_.store(true, std::memory_order_release);
    if (efd_ >= 0) signalFd(efd_);
    children.swap(children_);
    timerId = std::exchange(timerId_, 0);
    cv_.notify_all();
  }
  for (auto& [id, weak] : children) {
    if (auto child = weak.lock()) {
      child->end(kind);
    }
  }
  runCallbacks();
  if (parent_ && idInParent_ != 0) parent_->forgetChild(std::exchange(idInParent_, 0));
  if (timerId != 0) DeadlineTimer::instance().remove(*deadline_, timerId);
}

void ContextNode::forgetChild(uint64_t id) {
  std::lock_guard lk(mu_);
  children_.erase(id);
}

void ContextNode::runCallbacks() {
  std::unique_lock lk(mu_);
  callbackThread_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    runningCallback_ = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks_.erase(it);
    lk.unlock();
    fn();
    fn = nullptr;  // whatever the callback holds is released before its unregistration returns
    lk.lock();
    runningCallback_ = 0;
    cv_.notify_all();
  }
}

uint64_t ContextNode::addCallback(std::function<void()> fn) {
  if (root_) return 0;
  {
    std::lock_guard lk(mu_);
    if (!done()) {
      uint64_t id = nextCallbackId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void ContextNode::removeCallback(uint64_t id) {
  std::unique_lock lk(mu_);
  if (callbacks_.erase(id) != 0) return;
  // Running right now: wait for it, unless this is the callback's own thread (a callback that
  // drops its own registration, or another one of the same context).
  if (runningCallback_ == id && callbackThread_ != std::this_thread::get_id()) {
    cv_.wait(lk, [&] { return runningCallback_ != id; });
  }
}

int ContextNode::fd() {
  std::lock_guard lk(mu_);
  if (efd_ < 0) {
    efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd_ >= 0 && done()) signalFd(efd_);
  }
  return efd_;
}

bool ContextNode::waitUntil(Clock::time_point t) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, t, [&] { return done(); });
}

void ContextNode::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done(); });
}

}  // namespace detail

struct Context::State final : detail::ContextNode {
  using ContextNode::ContextNode;
};

namespace {

detail::ContextNode& node(const std::shared_ptr<void>& p) {
  return *static_cast<detail::ContextNode*>(p.get());
}

}  // namespace

void CancelFunc::operator()() const {
  if (state_) node(state_).end(Error::Kind::kCanceled);
}

DoneCallback::DoneCallback(DoneCallback&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

DoneCallback& DoneCallback::operator=(DoneCallback&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

DoneCallback::~DoneCallback() { reset(); }

void DoneCallback::reset() {
  if (state_ && id_ != 0) node(state_).removeCallback(id_);
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  static const std::shared_ptr<State>* root = [] {
    auto* p = new std::shared_ptr<State>(std::make_shared<State>());
    (*p)->markRoot();
    return p;
  }();
  return Context(*root);
}

Context::Context() : Context(background()) {}

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>(parent.state_, parent.state_->deadline());
  s->attach(false);
  auto cancelState = std::static_pointer_cast<void>(std::static_pointer_cast<detail::ContextNode>(s));
  return {Context(std::move(s)), CancelFunc(std::move(cancelState))};
}

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  const auto& inherited = parent.state_->deadline();
  if (inherited && *inherited <= deadline) return withCancel(parent);
  auto s = std::make_shared<State>(parent.state_, deadline);
  s->attach(true);
  auto cancelState = std::static_pointer_cast<void>(std::static_pointer_cast<detail::ContextNode>(s));
  return {Context(std::move(s)), CancelFunc(std::move(cancelState))};
}

std::pair<Context, CancelFunc> Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

bool Context::done() const { return state_->done(); }

std::optional<Error> Context::err() const {
  auto k = state_->kind();
  if (!k) return std::nullopt;
  return detail::errorOf(*k);
}

Error Context::errOrCanceled() const {
  auto k = state_->kind();
  return detail::errorOf(k.value_or(Error::Kind::kCanceled));
}

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline(); }

std::optional<Clock::duration> Context::remaining() const {
  const auto& d = state_->deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

int Context::fd() const { return state_->fd(); }

DoneCallback Context::onDone(std::function<void()> fn) const {
  uint64_t id = state_->addCallback(std::move(fn));
  if (id == 0) return DoneCallback();
  return DoneCallback(std::static_pointer_cast<void>(std::static_pointer_cast<detail::ContextNode>(state_)),
                      id);
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

bool Context::waitUntil(Clock::time_point t) const { return state_->waitUntil(t); }

void Context::wait() const { state_->wait(); }

Status Context::sleepFor(Clock::duration d) const {
  if (done() || waitFor(d)) return std::unexpected(errOrCanceled());
  return {};
}

}  // namespace tovrel::base
