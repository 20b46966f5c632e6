// Redaction of texts that leave the computer or reach the person: the given literal secrets, the
// service's tokens, bearer credentials, user information in web addresses and the home folder
// path, with invalid UTF-8 dropped and very long texts shortened around their middle.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrel::provider {

inline constexpr size_t kRedactedTextLimit = 262144;
inline constexpr size_t kRedactedHeadBytes = 229316;
inline constexpr size_t kRedactedTailBytes = 32768;
inline constexpr std::string_view kRedactedShortenedLine =
    "[Report shortened; the latest log entries follow.]";

// The text with every non-empty literal, service token ("tvr_node_…", "tvr_sk_…", "tvr_prv_…",
// "tvr_pair_…") and bearer credential replaced by "[redacted]", the user name and password of http(s)
// addresses by "[redacted]@", and the home folder ($HOME, unless it is "/") by "~". Never fails.
std::string redactDiagnostic(std::string_view text, const std::vector<std::string>& literals);

// The same with the home folder given ("" or "/": none).
std::string redactDiagnosticWithHome(std::string_view text, const std::vector<std::string>& literals,
                                     std::string_view home);

}  // namespace tovrel::provider
