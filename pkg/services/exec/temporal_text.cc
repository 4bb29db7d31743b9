/*
 * Turns strict date, clock and offset text into driver values and writes such values back as text.
 * The scanners in the unnamed namespace take a pointer to the remaining view and drop what they
 * match from its front, so a form is read by calling them in the order its parts appear. A refused
 * scan may leave the view half consumed, and callers then give up instead of trying another form.
 * Each parse function takes its view by value and succeeds only if nothing is left over. Values
 * without an offset are built in UTC.
 */
#include "pkg/services/exec/temporal_text.h"

#include "absl/time/time.h"
#include "driver/dbtype/text_form.h"

namespace agent::services::exec {
namespace {

namespace dbtype = zarvo::dbtype;

// The largest offset a zone may have, in seconds.
constexpr int32_t kMaxOffsetSeconds = 18 * 3600;

// Exactly `width` decimal digits at the start of *text, consumed.
std::optional<int> digits(std::string_view* text, size_t width) {
  if (text->size() < width) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Reached only when the whole field matched, so a refused field leaves *text as it was.
  text->remove_prefix(width);
  return value;
}

// Takes c off the front only on a match, which lets offset() try 'Z', '+' and '-' in turn on the
// same text.
bool literal(std::string_view* text, char c) {
  if (text->empty() || text->front() != c) return false;
  text->remove_prefix(1);
  return true;
}

// The date form at the start of *text, consumed.
std::optional<absl::CivilDay> date(std::string_view* text) {
  const std::optional<int> year = digits(text, 4);
  if (!year || !literal(text, '-')) return std::nullopt;
  const std::optional<int> month = digits(text, 2);
  if (!month || !literal(text, '-')) return std::nullopt;
  const std::optional<int> day = digits(text, 2);
  if (!day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  // The civil day normalises out-of-range days; a day that moved did not exist.
  const absl::CivilDay civil(*year, *month, *day);
  // 2023-02-30 becomes March 2, so the month differs from the 2 that was read and the text is
  // refused; 2024-02-29 stays put and passes.
  if (civil.month() != *month || civil.day() != *day) return std::nullopt;
  return civil;
}

// The clock form at the start of *text, consumed; the fraction is optional.
std::optional<ClockForm> clock(std::string_view* text) {
  ClockForm c;
  const std::optional<int> hour = digits(text, 2);
  if (!hour || !literal(text, ':')) return std::nullopt;
  const std::optional<int> minute = digits(text, 2);
  if (!minute || !literal(text, ':')) return std::nullopt;
  const std::optional<int> second = digits(text, 2);
  // Two digits can hold up to 99, so the ranges are checked here; 24:00:00 and a leap second such
  // as 23:59:60 are refused.
  if (!second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  c.hour = *hour;
  c.minute = *minute;
  c.second = *second;
  if (literal(text, '.')) {
    size_t n = 0;
    int64_t nanos = 0;
    while (n < text->size() && (*text)[n] >= '0' && (*text)[n] <= '9') {
      // A tenth digit is refused, not rounded, as nanoseconds hold nine; the limit also keeps the
      // value below 1,000,000,000.
      if (n == 9) return std::nullopt;
      nanos = nanos * 10 + ((*text)[n] - '0');
      ++n;
    }
    // A point with no digit after it, as in "12:00:00.", is refused.
    if (n == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".25" gives n = 2 and nanos = 25, and seven
    // multiplications by ten make 250000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
    text->remove_prefix(n);
    c.nanos = nanos;
  }
  return c;
}

// The offset form at the start of *text, consumed.
std::optional<int32_t> offset(std::string_view* text) {
  if (literal(text, 'Z')) return 0;
  int sign = 0;
  if (literal(text, '+')) {
    sign = 1;
  } else if (literal(text, '-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  const std::optional<int> hours = digits(text, 2);
  if (!hours || !literal(text, ':')) return std::nullopt;
  const std::optional<int> minutes = digits(text, 2);
  if (!minutes || *minutes > 59) return std::nullopt;
  // "+05:30" gives (5 * 60 + 30) * 60 = 19800, and "-05:30" ends as -19800.
  const int32_t seconds = (*hours * 60 + *minutes) * 60;
  // Compared before the sign is applied, so one limit serves both directions: 18:00 is 64800 and
  // passes, 18:01 is 64860 and is refused.
  if (seconds > kMaxOffsetSeconds) return std::nullopt;
  return sign * seconds;
}

absl::CivilSecond at(const absl::CivilDay& day, const ClockForm& c) {
  return absl::CivilSecond(day.year(), day.month(), day.day(), c.hour, c.minute, c.second);
}

// A clock without a date: day 1 of year 0, as a parsed clock has.
absl::CivilSecond clockOnly(const ClockForm& c) {
  return absl::CivilSecond(0, 1, 1, c.hour, c.minute, c.second);
}

}  // namespace

std::optional<absl::CivilDay> parseDateForm(std::string_view text) {
  // Consuming moves only the local view; whatever is left after the form, even a space, makes the
  // text invalid.
  std::optional<absl::CivilDay> d = date(&text);
  if (!d || !text.empty()) return std::nullopt;
  return d;
}

std::optional<ClockForm> parseClockForm(std::string_view text) {
  std::optional<ClockForm> c = clock(&text);
  if (!c || !text.empty()) return std::nullopt;
  return c;
}

std::optional<int32_t> parseOffsetForm(std::string_view text) {
  std::optional<int32_t> o = offset(&text);
  if (!o || !text.empty()) return std::nullopt;
  return o;
}

std::optional<dbtype::Date> parseDate(std::string_view text) {
  const std::optional<absl::CivilDay> d = parseDateForm(text);
  if (!d) return std::nullopt;
  return dbtype::Date(dbtype::ZonedTime::FromClock(absl::CivilSecond(*d), 0, absl::UTCTimeZone()));
}

std::optional<dbtype::Time> parseTime(std::string_view text) {
  // Uses clock() instead of parseClockForm() because the offset still follows; parseOffsetForm()
  // then refuses both a missing offset and trailing text.
  const std::optional<ClockForm> c = clock(&text);
  if (!c) return std::nullopt;
  const std::optional<int32_t> o = parseOffsetForm(text);
  if (!o) return std::nullopt;
  return dbtype::Time(dbtype::ZonedTime::FromClockAtOffset(clockOnly(*c), c->nanos, *o));
}

std::optional<dbtype::LocalTime> parseLocalTime(std::string_view text) {
  const std::optional<ClockForm> c = parseClockForm(text);
  if (!c) return std::nullopt;
  return dbtype::LocalTime(
      dbtype::ZonedTime::FromClock(clockOnly(*c), c->nanos, absl::UTCTimeZone()));
}

std::optional<dbtype::ZonedTime> parseDateTime(std::string_view text) {
  const std::optional<absl::CivilDay> d = date(&text);
  if (!d || !literal(&text, 'T')) return std::nullopt;
  const std::optional<ClockForm> c = clock(&text);
  if (!c) return std::nullopt;
  const std::optional<int32_t> o = parseOffsetForm(text);
  if (!o) return std::nullopt;
  return dbtype::ZonedTime::FromClockAtOffset(at(*d, *c), c->nanos, *o);
}

std::optional<dbtype::LocalDateTime> parseLocalDateTime(std::string_view text) {
  const std::optional<absl::CivilDay> d = date(&text);
  if (!d || !literal(&text, 'T')) return std::nullopt;
  // Nothing may follow the clock, so a text with an offset, such as a final 'Z', is refused.
  const std::optional<ClockForm> c = parseClockForm(text);
  if (!c) return std::nullopt;
  return dbtype::LocalDateTime(
      dbtype::ZonedTime::FromClock(at(*d, *c), c->nanos, absl::UTCTimeZone()));
}

void appendDate(std::string* out, const dbtype::Date& v) {
  dbtype::text::AppendDate(out, v.ToTime().Clock().civil);
}

void appendTime(std::string* out, const dbtype::Time& v) {
  const dbtype::WallClock c = v.ToTime().Clock();
  dbtype::text::AppendClock(out, c.civil, c.nanos);
  dbtype::text::AppendOffsetColon(out, c.offset_seconds);
}

void appendLocalTime(std::string* out, const dbtype::LocalTime& v) {
  const dbtype::WallClock c = v.ToTime().Clock();
  dbtype::text::AppendClock(out, c.civil, c.nanos);
}

void appendDateTime(std::string* out, const dbtype::ZonedTime& v) {
  // One reading supplies the date, clock and offset, so the three parts agree.
  const dbtype::WallClock c = v.Clock();
  dbtype::text::AppendDate(out, c.civil);
  out->push_back('T');
  dbtype::text::AppendClock(out, c.civil, c.nanos);
  dbtype::text::AppendOffsetColon(out, c.offset_seconds);
}

void appendLocalDateTime(std::string* out, const dbtype::LocalDateTime& v) {
  const dbtype::WallClock c = v.ToTime().Clock();
  dbtype::text::AppendDate(out, c.civil);
  out->push_back('T');
  dbtype::text::AppendClock(out, c.civil, c.nanos);
}

}  // namespace agent::services::exec
