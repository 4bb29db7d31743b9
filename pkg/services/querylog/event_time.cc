/*
 * Turns the text of an event time into milliseconds since 1970-01-01 UTC. ParseEventTime walks the
 * text once from left to right; Digits and Expect move the shared position only when they succeed.
 * Fields are checked for range as they are read, and the first problem ends the parse with an
 * error naming it. The date then becomes a day count, to which the time of day and zone offset are
 * applied.
 */
#include "pkg/services/querylog/event_time.h"

#include "base/fmt.h"

namespace agent::services::querylog {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so that a leap day falls at the end of the year; January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March: for 1 April the month index is 1, and (153 + 2) / 5 gives 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Shifts day 0 to 1970-01-01. That date has era 4 and doe 135080, and 584388 + 135080 - 719468
  // is 0.
  return era * 146097 + doe - 719468;
}

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; the caller checks it first.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[pos + i])) return false;
    value = value * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

base::Result<int64_t> ParseEventTime(std::string_view text) {
  const auto fail = [&](std::string_view what) -> base::Error {
    return base::Errorf("cannot read the event time %q in the form %q: %s", text, kEventTimeForm,
                        what);
  };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day)) {
    return fail("bad date");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return fail("day out of range");
  if (!Expect(text, pos, ' ')) return fail("no blank after the date");
  if (!Digits(text, pos, 1, hour)) return fail("bad hour");
  // The hour may have one or two digits, so "7:05:00" and "07:05:00" read alike.
  if (pos < text.size() && IsDigit(text[pos])) hour = hour * 10 + (text[pos++] - '0');
  if (hour > 23) return fail("hour out of range");
  if (!Expect(text, pos, ':') || !Digits(text, pos, 2, minute)) return fail("bad minutes");
  if (minute > 59) return fail("minutes out of range");
  if (!Expect(text, pos, ':') || !Digits(text, pos, 2, second)) return fail("bad seconds");
  if (second > 59) return fail("seconds out of range");

  int64_t millis = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    if (pos >= text.size() || !IsDigit(text[pos])) return fail("bad fraction");
    int places = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
      // Digits after the third are read but dropped without rounding: ".1239" gives 123. Shorter
      // fractions are padded below, so ".5" gives 500.
      if (places < 3) {
        millis = millis * 10 + (text[pos] - '0');
        ++places;
      }
      ++pos;
    }
    for (; places < 3; ++places) millis *= 10;
  }

  int64_t offsetMinutes = 0;
  if (Expect(text, pos, 'Z')) {
    // UTC
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!Digits(text, pos, 2, oh) || !Digits(text, pos, 2, om)) return fail("bad zone offset");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offsetMinutes = (negative ? -1 : 1) * (oh * 60 + om);
  } else {
    return fail("no zone");
  }
  if (pos != text.size()) return fail("text after the zone");

  // Local time is ahead of UTC for a positive offset, so the offset is subtracted: 12:00 at +0200
  // is 10:00 UTC.
  const int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                          second - offsetMinutes * 60;
  // Adding the fraction also holds before 1970: half a second before the epoch is -1 * 1000 + 500
  // = -500.
  return seconds * 1000 + millis;
}

}  // namespace agent::services::querylog
