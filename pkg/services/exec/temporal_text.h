#pragma once

// The text forms of the temporal values that travel between the server and the agent as
// strings:
//   date form    "YYYY-MM-DD"
//   clock form   "hh:mm:ss", optionally "." and 1 to 9 fraction digits
//   offset form  "Z", or a sign and "hh:mm"
//
// Parsing is strict: every field has its exact width and its range (month 01-12, a day that
// exists in that month, hour 00-23, minute and second 00-59, an offset within ±18:00). A text
// that is out of range is refused rather than carried into another date.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/civil_time.h"
#include "driver/dbtype/value.h"

namespace agent::services::exec {

// "YYYY-MM-DD" into a civil day.
std::optional<absl::CivilDay> parseDateForm(std::string_view text);

struct ClockForm {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;
};
// The clock form; the fraction is optional.
std::optional<ClockForm> parseClockForm(std::string_view text);

// The offset form, in seconds east of UTC.
std::optional<int32_t> parseOffsetForm(std::string_view text);

// The driver values, parsed from their forms: a date; a clock and offset; a clock; a date, "T",
// a clock and an offset; a date, "T" and a clock.
std::optional<zarvo::dbtype::Date> parseDate(std::string_view text);
std::optional<zarvo::dbtype::Time> parseTime(std::string_view text);
std::optional<zarvo::dbtype::LocalTime> parseLocalTime(std::string_view text);
std::optional<zarvo::dbtype::ZonedTime> parseDateTime(std::string_view text);
std::optional<zarvo::dbtype::LocalDateTime> parseLocalDateTime(std::string_view text);

// The forms of the driver values (appended): the date form; the clock form then the offset
// form; the clock form; the date form, "T", the clock form and the offset in force (a zone name
// is not written); the date form, "T" and the clock form.
void appendDate(std::string* out, const zarvo::dbtype::Date& v);
void appendTime(std::string* out, const zarvo::dbtype::Time& v);
void appendLocalTime(std::string* out, const zarvo::dbtype::LocalTime& v);
void appendDateTime(std::string* out, const zarvo::dbtype::ZonedTime& v);
void appendLocalDateTime(std::string* out, const zarvo::dbtype::LocalDateTime& v);

}  // namespace agent::services::exec
