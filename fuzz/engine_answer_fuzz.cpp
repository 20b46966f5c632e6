// The engine's answer as the relay reads it: the JSON scan (checked against a full decoder), the
// usage from a JSON answer or from server-sent events, and the tail kept while it streams by.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/internal/base/text.h"
#include "agent/internal/provider/worker/json_scan.h"
#include "agent/internal/provider/worker/usage.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace tovrel;

// The scan agrees with a full decoder on valid UTF-8 without NUL (which that decoder takes for the
// end of its input) within the scan's depth; it also takes the lone surrogate escapes that the
// decoder refuses, so a text with "\u" is compared one way only. Each member it finds is a valid
// value whose key decodes as the decoder reads it.
void checkScan(std::string_view text) {
  auto scan = provider::scanJSON(text);
  const size_t opens = static_cast<size_t>(std::count(text.begin(), text.end(), '[') +
                                           std::count(text.begin(), text.end(), '{'));
  if (base::validUTF8(text) && text.find('\0') == std::string_view::npos &&
      opens < provider::kMaxJSONScanDepth) {
    bool decoded = false;
    bool outOfRange = false;  // a number beyond a double: still valid JSON
    try {
      const auto value = nlohmann::json::parse(text);
      (void)value;
      decoded = true;
    } catch (const nlohmann::json::out_of_range&) {
      outOfRange = true;
    } catch (const nlohmann::json::exception&) {
    }
    if (decoded && !scan) std::abort();
    if (!decoded && !outOfRange && scan && text.find("\\u") == std::string_view::npos) std::abort();
  }
  if (!scan) return;
  for (const provider::JSONMember& m : scan->members) {
    if (!provider::scanJSON(m.value)) std::abort();
    auto key = nlohmann::json::parse(m.key, nullptr, false);
    if (key.is_string() && key.get<std::string>() != provider::decodeJSONKey(m.key)) std::abort();
  }
}

// The usage goes to the gateway as the engine wrote it.
void checkUsage(const std::optional<base::json::OJson>& usage) {
  if (usage && (usage->is_discarded() || usage->is_null())) std::abort();
  if (usage) (void)base::json::dump(*usage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzing::asText(data, size);
  checkScan(text);
  checkUsage(provider::usageFromJSON(text));
  checkUsage(provider::extractBackendUsage(text, "application/json"));
  checkUsage(provider::extractBackendUsage(text, "text/event-stream; charset=utf-8"));

  // A small tail keeps exactly the last bytes, whatever the pieces.
  provider::TailBuffer tail(64);
  for (size_t at = 0; at < text.size(); at += 7) tail.Write(text.substr(at, 7));
  const std::string_view last = text.substr(text.size() - std::min<size_t>(text.size(), 64));
  if (tail.Bytes() != last || tail.View() != last) std::abort();
  return 0;
}
