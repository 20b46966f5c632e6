// The JSON reader against nlohmann's own parser on the same text: the same document, or both
// refuse it. The reader builds strings of 16 KiB and more its own way (lifted from the text, or
// moved from the parser), so the text is made with long runs around that size (withLongRuns).
// Where the two may differ by design, the reader refuses as Go's decoder does and nlohmann takes
// the text: a byte order mark at the start, nesting past the depth limit, and a NUL byte after
// the value (where nlohmann's input ends).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/json.h"
#include "fuzz/fuzz_support.h"

namespace {

using tovrel::base::json::Json;

// nlohmann's document of the first value of text (the rest ignored), or nothing where it fails.
std::optional<Json> reference(std::string_view text, bool whole) {
  Json root;
  nlohmann::detail::json_sax_dom_parser<Json> builder(root, false);
  if (!Json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, whole)) return std::nullopt;
  return root;
}

bool same(const Json& a, const Json& b) { return a == b && a.dump() == b.dump(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = tovrel::base::json;
  const std::string text =
      tovrel::fuzzing::withLongRuns(tovrel::fuzzing::asText(data, size), size_t{16} << 10);
  const bool byDesign = text.starts_with("\xEF\xBB\xBF");
  auto allowed = [&](const tovrel::base::Error& e) {
    return byDesign || e.text() == "exceeded max depth" ||
           e.text() == "invalid character '\\x00' after top-level value";
  };

  const auto wantWhole = reference(text, true);
  const auto whole = json::parse(text);
  if (whole ? !wantWhole || !same(*whole, *wantWhole) : wantWhole && !allowed(whole.error())) std::abort();

  // The first value alone: it ends where the reader says, and nlohmann reads it alike.
  const auto first = json::parseFirst(text);
  if (first) {
    if (first->end > text.size()) std::abort();
    const auto wantFirst = reference(std::string_view(text).substr(0, first->end), true);
    if (!wantFirst || !same(first->value, *wantFirst)) std::abort();
  } else if (reference(text, false) && !allowed(first.error())) {
    std::abort();
  }
  return 0;
}
