/*
 * Replaces secrets and the home folder path in a text through a fixed series of passes over one
 * working copy, then repairs its encoding and limits its length. Literal values go first, then the
 * patterns for tokens, bearer credentials and web addresses. Each pass sees the result of the one
 * before it: "Bearer tvr_sk_Z9" becomes "Bearer [redacted]", because the token pass runs first and
 * "[" cannot match the bearer pattern.
 */
#include "agent/internal/provider/host/redact.h"

#include <re2/re2.h>

#include <cstdlib>

#include "agent/internal/base/text.h"

namespace tovrel::provider {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

void replaceLiteral(std::string& text, std::string_view literal, std::string_view with) {
  // An empty literal matches at every position and would keep the loop from advancing.
  if (literal.empty()) return;
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(literal, from)) != std::string::npos; from = at + literal.size()) {
    out.append(text, from, at - from);
    out.append(with);
  }
  // Each hit moves from past a non-empty literal, so 0 means that nothing matched and the text can
  // stay as it is.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

const RE2& tokenPattern() {
  // Compiled once, at the first call, and then shared; C++ makes this initialisation thread-safe.
  static const RE2 pattern(R"((?i)\btvr_(?:node|sk|prv|pair)_[a-z0-9_-]+)");
  return pattern;
}

const RE2& bearerPattern() {
  static const RE2 pattern(R"((?i)\bbearer\s+[a-z0-9._~+/-]+=*)");
  return pattern;
}

const RE2& urlUserPattern() {
  // A user part, ":" and a password part, each without white space, "/" or "@".
  static const RE2 pattern(R"((?i)(https?)://[^\s/@]+:[^\s/@]+@)");
  return pattern;
}

}  // namespace

std::string redactDiagnosticWithHome(std::string_view input, const std::vector<std::string>& literals,
                                     std::string_view home) {
  std::string text(input);
  for (const auto& literal : literals) replaceLiteral(text, literal, kRedacted);
  RE2::GlobalReplace(&text, tokenPattern(), kRedacted);
  RE2::GlobalReplace(&text, bearerPattern(), kRedacted);
  RE2::GlobalReplace(&text, urlUserPattern(), R"(\1://[redacted]@)");
  // A home of "/" becomes empty here, which keeps every slash in the text from turning into "~".
  const std::string cleanHome = base::trimRight(home, "/");
  if (!cleanHome.empty()) replaceLiteral(text, cleanHome, "~");
  text = base::toValidUTF8(text, "");
  // Cutting comes after redaction, so the cut cannot split a token before its pattern has seen it.
  // The result still fits the limit: 229316 + 1 + 50 + 1 + 32768 = 262136 bytes.
  if (text.size() > kRedactedTextLimit) {
    text = base::truncateUTF8(text, kRedactedHeadBytes) + "\n" + std::string(kRedactedShortenedLine) + "\n" +
           base::lastBytesUTF8(text, kRedactedTailBytes);
  }
  return text;
}

std::string redactDiagnostic(std::string_view text, const std::vector<std::string>& literals) {
  const char* home = std::getenv("HOME");
  return redactDiagnosticWithHome(text, literals, home != nullptr ? home : "");
}

}  // namespace tovrel::provider
