// The dates of a signed release file: RFC 1123 with a numeric zone offset
// ("Sat, 14 Nov 2026 10:00:00 +0000"), or with the zone abbreviation UTC or GMT
// ("Sat, 14 Nov 2026 10:00:00 UTC"). Pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tovrel::desktopupdate {

using SystemTime = std::chrono::system_clock::time_point;

// The instant the text names, in whole seconds (any four-digit year fits), or nullopt when it is
// not such a date (a day that the month does not have, a field out of range, another zone
// abbreviation or anything around it).
std::optional<std::chrono::sys_seconds> parseReleaseDate(std::string_view text);

}  // namespace tovrel::desktopupdate
