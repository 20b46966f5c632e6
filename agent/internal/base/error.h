// Errors as values: a text plus a chain of causes, and Result<T> = std::expected<T, Error>.
// An Error is immutable once built and cheap to copy (shared cause chain); safe to share across threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tovrel::base {

// A typed value carried inside an Error, found again by walking the chain (for example the
// agent's fixed failures with a code and a retryable flag). Fixed values are shared pointers
// created once; `Error::is` compares them by identity.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  enum class Kind {
    kPlain,
    kCanceled,          // "context canceled"
    kDeadlineExceeded,  // "context deadline exceeded"
  };

  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error whose text is the payload's own message, e.g. an AgentError.
  static Error withPayload(std::string text, std::shared_ptr<const ErrorPayload> payload);
  // A system failure: "<op> <path>: <strerror>" (path may be empty: "<op>: <strerror>").
  // Keeps errno for queries such as isNotExist().
  static Error fromErrno(std::string_view op, std::string_view path, int err);
  static Error canceled();
  static Error deadlineExceeded();

  // "prefix: cause"
  static Error wrap(std::string_view prefix, const Error& cause);
  // Full text given by the caller (a format whose %w is not at the end); the cause is kept
  // in the chain for queries.
  static Error wrapWithText(std::string text, const Error& cause);

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  int sysErrno() const { return errno_; }
  Kind kind() const { return kind_; }
  const std::shared_ptr<const ErrorPayload>& payload() const { return payload_; }

  // Queries walk this error and every cause.
  bool isCanceled() const { return hasKind(Kind::kCanceled); }
  bool isDeadlineExceeded() const { return hasKind(Kind::kDeadlineExceeded); }
  bool isContextEnd() const { return isCanceled() || isDeadlineExceeded(); }
  bool isNotExist() const;  // ENOENT anywhere in the chain
  bool hasErrno(int err) const;
  // Whether the chain holds this very payload (identity).
  bool is(const std::shared_ptr<const ErrorPayload>& fixed) const;
  // The first payload of type T in the chain, or null.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* p = dynamic_cast<const T*>(e->payload_.get())) return p;
    }
    return nullptr;
  }

 private:
  bool hasKind(Kind kind) const;

  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorPayload> payload_;
  int errno_ = 0;
  Kind kind_ = Kind::kPlain;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error::wrap(prefix, cause));
}

}  // namespace tovrel::base

// TOVREL_TRY(expr): evaluates a Result; returns its error from the enclosing function, else
// yields the value. TOVREL_TRYV for Status.
#define TOVREL_TRY(expr)                                                  \
  ({                                                                      \
    auto _tovrel_r = (expr);                                              \
    if (!_tovrel_r) return std::unexpected(std::move(_tovrel_r.error())); \
    std::move(*_tovrel_r);                                                \
  })
#define TOVREL_TRYV(expr)                                                 \
  do {                                                                    \
    auto _tovrel_r = (expr);                                              \
    if (!_tovrel_r) return std::unexpected(std::move(_tovrel_r.error())); \
  } while (0)
