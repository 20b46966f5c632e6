// The RFC 3339 times that text.h declares: written as Go's time.RFC3339Nano writes them, read with
// or without a fraction.
#include <chrono>
#include <cstdint>
#include <ctime>

#include "agent/internal/base/text.h"

namespace tovrel::base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March here, so January and February belong to the year before and a
  // leap day falls at the year's end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of that year, from 0. March is month 0, and (153 * month + 2) / 5 gives the days before a
  // month: 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For the latter the era is 4, its
  // year 369 and the day 306, giving 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Undoes daysFromCivil step by step: era, year in the era, day of the March-based year, then month
// and day.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Taking out the leap days before dividing by 365 keeps a leap year's last day from spilling
  // into the next year; doe / 146096 does this for the era's final day.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// The width counts digits without the sign: -5 at width 4 gives "-0005". Longer numbers are
// written whole.
void appendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

}  // namespace

std::string formatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Before 1970 the remainder is negative: -1 ns gives 0 s and -1 ns, turned into -1 s and
  // 999999999 ns so that the fraction counts forward.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  int64_t offset = 0;
  if (!utc) {
    auto tt = static_cast<time_t>(secs);
    std::tm local{};
    // If the conversion fails, the offset stays 0 and the time is written in UTC.
    if (::localtime_r(&tt, &local) != nullptr) offset = local.tm_gmtoff;
  }
  const int64_t shifted = secs + offset;
  int64_t days = shifted / 86400, rem = shifted % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);

  std::string out;
  appendPadded(out, year, 4);
  out.push_back('-');
  appendPadded(out, month, 2);
  out.push_back('-');
  appendPadded(out, day, 2);
  out.push_back('T');
  appendPadded(out, rem / 3600, 2);
  out.push_back(':');
  appendPadded(out, rem / 60 % 60, 2);
  out.push_back(':');
  appendPadded(out, rem % 60, 2);
  if (frac != 0) {
    std::string digits;
    // Padded to nine digits before the zeros are cut: 10 ms is 10000000 ns, written "010000000",
    // then "01". As frac is not zero, the loop stops at a digit.
    appendPadded(digits, frac, 9);
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out += digits;
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    appendPadded(out, minutes / 60, 2);
    out.push_back(':');
    appendPadded(out, minutes % 60, 2);
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  size_t pos = 0;
  auto number = [&](size_t digits, int64_t& v) {
    if (pos + digits > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < digits; ++k) {
      char c = s[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += digits;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day) ||
      !literal('T') || !number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') ||
      !number(2, second)) {
    return std::nullopt;
  }
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must pass before it indexes kDaysIn. A leap second, written as :60, is refused.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;

  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" reads 5 with one digit, and eight more factors of ten give
    // 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  // literal has already consumed the Z and the offset stays 0, so the branch is empty.
  if (literal('Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos++] == '-';
    int64_t oh, om;
    if (!number(2, oh) || !literal(':') || !number(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // The offset says how far local time is ahead of UTC, so it is subtracted: 14:34:56+02:00 is
  // 12:34:56 UTC.
  const int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second - offset;
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace tovrel::base
