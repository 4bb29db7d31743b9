/*
 * Turns instants into text and RFC 3339 text back into instants, leaving calendar and zone
 * arithmetic to Abseil. Formatting splits the instant into civil fields and nanoseconds, then
 * appends the pieces to one string. Parsing shrinks a view from the front, so the unread remainder
 * is also what an error message can quote. Instants are 64-bit nanosecond counts from the Unix
 * epoch, which confines them to roughly the years 1677 to 2262.
 */
#include "base/time_text.h"

#include <cstdint>
#include <string>

#include "absl/time/civil_time.h"
#include "base/fmt_strconv.h"
#include "base/fmt_value.h"

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

struct Civil {
  absl::TimeZone::CivilInfo info;
  int64_t nanos;  // within the second, 0..999999999
};

Civil Split(Time t, const absl::TimeZone& zone) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t sub = ns % kNanosPerSecond;
  // % rounds toward zero, while the civil second rounds down. For -500000000 ns the remainder
  // becomes 500000000, which belongs to 23:59:59 on the day before the epoch.
  if (sub < 0) sub += kNanosPerSecond;
  return {zone.At(absl::FromUnixNanos(ns)), sub};
}

void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  const std::string digits = std::to_string(v);
  // width is a minimum and does not count the sign: 7 at width 2 gives "07", and 2009 at width 4
  // is unchanged.
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

void AppendDateTime(std::string& out, const absl::CivilSecond& cs, char sep) {
  AppendInt(out, cs.year(), 4);
  out += '-';
  AppendInt(out, cs.month(), 2);
  out += '-';
  AppendInt(out, cs.day(), 2);
  out += sep;
  AppendInt(out, cs.hour(), 2);
  out += ':';
  AppendInt(out, cs.minute(), 2);
  out += ':';
  AppendInt(out, cs.second(), 2);
}

// ".123" for 123000000 ns; nothing for 0.
void AppendFraction(std::string& out, int64_t nanos) {
  // Without this return, zero would lose all its digits below and leave a lone '.'.
  if (nanos == 0) return;
  std::string digits = std::to_string(nanos);
  // Padding to nine digits gives each its place value: 1500000 becomes "001500000", then "0015"
  // once trailing zeros go.
  digits.insert(0, 9 - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  out += '.';
  out += digits;
}

// "+hhmm" or "+hh:mm".
void AppendOffset(std::string& out, int offset_seconds, bool colon) {
  int minutes = offset_seconds / 60;
  out += minutes < 0 ? '-' : '+';
  // The sign is dropped before the split so that it is written once: -12600 seconds is -210
  // minutes, printed as "-03:30".
  if (minutes < 0) minutes = -minutes;
  AppendInt(out, minutes / 60, 2);
  if (colon) out += ':';
  AppendInt(out, minutes % 60, 2);
}

std::string RFC3339(Time t, const absl::TimeZone& zone, bool nanos) {
  const Civil c = Split(t, zone);
  std::string out;
  // The longest result has 19 characters of date and time, 10 of fraction and 6 of offset.
  out.reserve(35);
  AppendDateTime(out, c.info.cs, 'T');
  if (nanos) AppendFraction(out, c.nanos);
  if (c.info.offset == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, c.info.offset, true);
  }
  return out;
}

Error ParseError(std::string_view value, std::string_view rest, std::string_view element) {
  return New("parsing time " + Quote(value) + " as " + Quote(kRFC3339Layout) + ": cannot parse " +
             Quote(rest) + " as " + Quote(element));
}

Error RangeError(std::string_view value, std::string_view what) {
  return New("parsing time " + Quote(value) + ": " + std::string(what));
}

// Reads exactly `digits` decimal digits from the front of *rest.
bool TakeNumber(std::string_view* rest, size_t digits, int* out) {
  // A failure leaves both *rest and *out untouched, so the caller's error quotes the field from
  // its first character.
  if (rest->size() < digits) return false;
  int v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = (*rest)[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  rest->remove_prefix(digits);
  return true;
}

bool TakeChar(std::string_view* rest, char c) {
  if (rest->empty() || rest->front() != c) return false;
  rest->remove_prefix(1);
  return true;
}

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 2000 has a February 29, 1900 has not.
  // month must be 1 to 12, as the table below is indexed with it.
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

std::string FormatTime(Time t, const absl::TimeZone& zone) {
  const Civil c = Split(t, zone);
  std::string out;
  out.reserve(40);
  AppendDateTime(out, c.info.cs, ' ');
  AppendFraction(out, c.nanos);
  out += ' ';
  AppendOffset(out, c.info.offset, false);
  out += ' ';
  // A fixed offset has no name of its own; Go then prints the offset again.
  const bool fixed = zone.name().starts_with("Fixed/");
  if (fixed || c.info.zone_abbr == nullptr || *c.info.zone_abbr == '\0') {
    AppendOffset(out, c.info.offset, false);
  } else {
    out += c.info.zone_abbr;
  }
  return out;
}

std::string FormatRFC3339(Time t, const absl::TimeZone& zone) { return RFC3339(t, zone, false); }

std::string FormatRFC3339Nano(Time t, const absl::TimeZone& zone) { return RFC3339(t, zone, true); }

Result<Time> ParseRFC3339(std::string_view text) {
  std::string_view rest = text;
  int year, month, day, hour, minute, second;
  struct Step {
    std::string_view element;
    size_t digits;  // 0: the element is a literal
    int* value;
    int max;  // an upper bound checked at once (month, hour, minute, second)
    std::string_view range_error;
  };
  // The fixed-width part, in reading order. The maximum for year and day is the largest number
  // their digits can spell, so those two cannot fail here and need no range text; the day's real
  // limit depends on month and year and is checked at the end.
  const Step steps[] = {
      {"2006", 4, &year, 9999, ""},     {"-", 0, nullptr, 0, ""},
      {"01", 2, &month, 12, "month"},   {"-", 0, nullptr, 0, ""},
      {"02", 2, &day, 99, ""},          {"T", 0, nullptr, 0, ""},
      {"15", 2, &hour, 23, "hour"},     {":", 0, nullptr, 0, ""},
      {"04", 2, &minute, 59, "minute"}, {":", 0, nullptr, 0, ""},
      {"05", 2, &second, 59, "second"},
  };
  for (const Step& step : steps) {
    if (step.digits == 0) {
      if (!TakeChar(&rest, step.element[0])) return ParseError(text, rest, step.element);
      continue;
    }
    if (!TakeNumber(&rest, step.digits, step.value)) return ParseError(text, rest, step.element);
    // Only the month needs a lower bound here, since hour, minute and second may be 0.
    if (*step.value > step.max || (step.element == "01" && *step.value < 1)) {
      return RangeError(text, std::string(step.range_error) + " out of range");
    }
  }

  int64_t nanos = 0;
  // A '.' with no digit after it is left in place, and the zone step then rejects it, quoting for
  // example ".Z".
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    int64_t scale = kNanosPerSecond;
    for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n) {
      // For ".52" this adds 5 * 100000000 and 2 * 10000000, giving 520000000. After the ninth
      // digit scale is 1, so further digits are consumed but add nothing.
      if (scale > 1) {
        scale /= 10;
        nanos += (rest[n] - '0') * scale;
      }
    }
    rest.remove_prefix(n);
  }

  int offset = 0;
  if (!TakeChar(&rest, 'Z')) {
    // Kept because the reads below may consume part of the offset; the error for "+0100" must
    // quote all of it, not just "00".
    const std::string_view zone = rest;
    int zh, zm;
    const bool neg = !rest.empty() && rest[0] == '-';
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) {
      return ParseError(text, zone, "Z07:00");
    }
    rest.remove_prefix(1);
    if (!TakeNumber(&rest, 2, &zh) || !TakeChar(&rest, ':') || !TakeNumber(&rest, 2, &zm)) {
      return ParseError(text, zone, "Z07:00");
    }
    if (zh > 23 || zm > 59) return RangeError(text, "time zone offset out of range");
    offset = (zh * 60 + zm) * 60 * (neg ? -1 : 1);
  }
  if (!rest.empty()) return RangeError(text, "extra text: " + Quote(rest));
  // CivilSecond normalises its fields, so without this check February 30, 2009 would silently
  // become March 2.
  if (day < 1 || day > DaysIn(month, year)) return RangeError(text, "day out of range");

  const absl::Time civil = absl::FromCivil(
      absl::CivilSecond(year, month, day, hour, minute, second), absl::UTCTimeZone());
  // The fields were read as if they were UTC, so the offset is taken off: 16:39:57-08:00 has
  // offset -28800 and becomes 00:39:57 on the next day.
  const int64_t seconds = absl::ToUnixSeconds(civil) - offset;
  int64_t ns;
  // A four-digit year can exceed the 64-bit range, as 9999 does; the checked arithmetic reports
  // that instead of wrapping.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return RangeError(text, "time out of range");
  }
  return Time(std::chrono::nanoseconds(ns));
}

namespace fmt_internal {
// Takes FormatTime's default zone, so the text is in UTC whatever the machine's zone.
std::string TimeText(Time t) { return FormatTime(t); }
}  // namespace fmt_internal

}  // namespace base
