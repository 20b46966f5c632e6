/*
 * Builds errors and searches their chains of causes. Wrapping composes a new text but leaves kind,
 * errno and payload on the link where they were set, so the queries walk from the outermost error
 * down to the first match.
 */
#include "agent/internal/base/error.h"

#include <cerrno>
#include <cstring>

#include "agent/internal/base/text.h"

namespace tovrel::base {

Error Error::withPayload(std::string text, std::shared_ptr<const ErrorPayload> payload) {
  Error e(std::move(text));
  e.payload_ = std::move(payload);
  return e;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  // The GNU call may return a static string and leave buf untouched, so its return value is what
  // gets used.
  char buf[256];
  // Go writes system errors in lower case ("no such file or directory").
  text += lowerFirstASCII(strerror_r(err, buf, sizeof buf));  // GNU variant
  Error e(std::move(text));
  e.errno_ = err;
  return e;
}

Error Error::canceled() {
  Error e("context canceled");
  e.kind_ = Kind::kCanceled;
  return e;
}

Error Error::deadlineExceeded() {
  Error e("context deadline exceeded");
  e.kind_ = Kind::kDeadlineExceeded;
  return e;
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return wrapWithText(std::move(text), cause);
}

// Takes the text as it is, without adding the cause's; the cause is copied, so the caller's object
// need not outlive this error.
Error Error::wrapWithText(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::hasKind(Kind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::isNotExist() const { return hasErrno(ENOENT); }

bool Error::hasErrno(int err) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ == err) return true;
  }
  return false;
}

// Matches by payload address, not content. A null argument is refused first, as it would otherwise
// match any link without a payload.
bool Error::is(const std::shared_ptr<const ErrorPayload>& fixed) const {
  if (!fixed) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->payload_.get() == fixed.get()) return true;
  }
  return false;
}

}  // namespace tovrel::base
