/*
 * Parses a fixed-layout date by eating a string_view from the front. Each helper removes what it
 * matched, so the calls must follow the order of the text, and the first mismatch ends the parse
 * with nullopt. Field ranges are checked once the whole text has been read.
 */
#include "agent/internal/desktopupdate/release_date.h"

#include <array>

namespace tovrel::desktopupdate {

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly n decimal digits at the front of s.
std::optional<int> digits(std::string_view& s, size_t n) {
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  // The prefix goes only after all n digits have passed, so a failed call leaves s as it was.
  s.remove_prefix(n);
  return v;
}

// Removes what from the front of s, or leaves s untouched, which lets name try one candidate after
// another.
bool literal(std::string_view& s, std::string_view what) {
  if (!s.starts_with(what)) return false;
  s.remove_prefix(what.size());
  return true;
}

// One of the names at the front of s: its index, or -1.
template <size_t N>
int name(std::string_view& s, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (literal(s, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// The zone's offset east of UTC in seconds: "+hhmm", "-hhmm", "UTC" or "GMT", and nothing after.
std::optional<int> zoneOffset(std::string_view s) {
  if (s == "UTC" || s == "GMT") return 0;
  // Exactly five characters are allowed, so after the sign and two digit pairs nothing can be left
  // over.
  if (s.size() != 5 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  const int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  const auto hh = digits(s, 2);
  const auto mm = digits(s, 2);
  if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
  // "-0530" gives -(5 * 3600 + 30 * 60) = -19800.
  return sign * (*hh * 3600 + *mm * 60);
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseReleaseDate(std::string_view s) {
  using namespace std::chrono;
  if (name(s, kWeekdays) < 0 || !literal(s, ", ")) return std::nullopt;
  const auto day = digits(s, 2);
  if (!day || !literal(s, " ")) return std::nullopt;
  const int month = name(s, kMonths);
  if (month < 0 || !literal(s, " ")) return std::nullopt;
  const auto year = digits(s, 4);
  if (!year || !literal(s, " ")) return std::nullopt;
  const auto hour = digits(s, 2);
  if (!hour || !literal(s, ":")) return std::nullopt;
  const auto minute = digits(s, 2);
  if (!minute || !literal(s, ":")) return std::nullopt;
  const auto second = digits(s, 2);
  if (!second || !literal(s, " ")) return std::nullopt;
  const auto offset = zoneOffset(s);
  if (!offset || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  // name counts from 0 and chrono months from 1: "Nov" is index 10, so month 11.
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(month + 1)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // Without this check 31 Apr would turn into 1 May in sys_days.
  if (!date.ok()) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:00:00 +0200 becomes 08:00:00.
  return sys_seconds(sys_days(date)) + hours(*hour) + minutes(*minute) + seconds(*second) - seconds(*offset);
}

}  // namespace tovrel::desktopupdate
