/*
 * Turns JSON into driver parameter values. ParseParam splits a NAME=JSON argument, parses the JSON
 * part and passes it to ValueFromJson, which maps plain JSON directly and calls itself for arrays
 * and objects. An object whose first key starts with a dollar sign goes to Tagged, which builds
 * values that JSON lacks, such as dates, points and durations. Errors are returned at the first
 * bad part, so no partly converted value comes out.
 */
#include "test/tools/value_from_json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/fmt.h"
#include "driver/internal/vask/temporal_values.h"

namespace agent::test::tools {
namespace {

namespace dbtype = zarvo::dbtype;
namespace vask = zarvo::internal::vask;
using json = nlohmann::json;
using Result = base::Result<dbtype::Value>;

// Quotes the JSON it is given; callers pass the whole tagged object, so the message shows the tag
// as well as its body.
base::Error Bad(std::string_view form, const json& j) {
  return base::Errorf("malformed %s: %s", form, j.dump());
}

// A whole decimal integer, optionally signed.
template <class T>
bool Atoi(std::string_view text, T* out) {
  // from_chars takes a leading minus but not a plus, so the plus is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // Requiring the end of the text refuses trailing characters such as "12x"; a number too large
  // for the type sets `ec`.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Splits "clock(Z|+hh:mm|-hh:mm)" into the clock and the offset in seconds.
bool SplitOffset(std::string_view text, std::string_view* clock, int32_t* offset) {
  if (text.ends_with('Z')) {
    *clock = text.substr(0, text.size() - 1);
    *offset = 0;
    return true;
  }
  // The offset is exactly six characters, as in +01:30, taken from the end. "12:00:00+01:30"
  // splits into the clock "12:00:00" and 5400 seconds; with a minus the sign covers hours and
  // minutes, giving -5400.
  if (text.size() < 6) return false;
  const std::string_view tail = text.substr(text.size() - 6);
  int hours = 0, minutes = 0;
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':' || !Atoi(tail.substr(1, 2), &hours) ||
      !Atoi(tail.substr(4, 2), &minutes)) {
    return false;
  }
  *clock = text.substr(0, text.size() - 6);
  *offset = (tail[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return true;
}

// A clock read as UTC: the seconds and nanoseconds since the epoch.
bool ParseUtc(std::string_view format, std::string_view text, int64_t* seconds, int64_t* nanos) {
  // Fields that the format lacks default to 1970-01-01, so a clock without a date comes out as the
  // time since midnight.
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(std::string(format), std::string(text), absl::UTCTimeZone(), &t, &err)) {
    return false;
  }
  // The seconds are rounded down, not towards zero, so the nanoseconds are not negative even
  // before the epoch: half a second before it is -1 second and 500000000 nanoseconds.
  const absl::Duration since = t - absl::UnixEpoch();
  *seconds = absl::ToInt64Seconds(absl::Floor(since, absl::Seconds(1)));
  *nanos = absl::ToInt64Nanoseconds(since - absl::Seconds(*seconds));
  return true;
}

// The seconds field of both formats accepts a fraction of any length, or none.
constexpr std::string_view kClock = "%H:%M:%E*S";
constexpr std::string_view kDateTime = "%Y-%m-%dT%H:%M:%E*S";

// "P<months>M<days>DT<seconds>[.<nanos>]S", as the duration's text form.
bool ParseDuration(std::string_view text, dbtype::Duration* d) {
  if (!text.starts_with('P')) return false;
  text.remove_prefix(1);
  // Reads the number up to `end` and drops both from the text, so the next call starts at the
  // following field.
  const auto field = [&text](char end, int64_t* out) {
    const size_t at = text.find(end);
    if (at == std::string_view::npos || !Atoi(text.substr(0, at), out)) return false;
    text.remove_prefix(at + 1);
    return true;
  };
  // The order is fixed and no part may be left out, not even a zero one. "P14M3DT2S" gives 14
  // months and 3 days and leaves "T2S".
  if (!field('M', &d->Months) || !field('D', &d->Days) || !text.starts_with('T')) return false;
  text.remove_prefix(1);
  if (!text.ends_with('S')) return false;
  text.remove_suffix(1);
  const size_t point = text.find('.');
  if (!Atoi(text.substr(0, point), &d->Seconds)) return false;
  // Nanos is not written on this path and keeps the value the caller's duration started with.
  if (point == std::string_view::npos) return true;
  std::string fraction(text.substr(point + 1));
  if (fraction.empty() || fraction.size() > 9) return false;
  // Padding on the right turns the digits into nanoseconds: ".5" becomes 500000000. More than nine
  // digits were refused above instead of being rounded.
  fraction.resize(9, '0');
  if (!Atoi(fraction, &d->Nanos)) return false;
  // The text form borrows a second for a negative duration with a fraction.
  if (text.starts_with('-') && d->Nanos > 0) {
    // "-2.25" has been read as -2 and 250000000; it becomes -3 and 750000000, which add up to the
    // same. The sign is taken from the text because "-0" parses to a plain 0.
    d->Seconds -= 1;
    d->Nanos = 1'000'000'000 - d->Nanos;
  }
  return true;
}

// `body` is the value under the tag and `whole` the object around it, needed for error messages
// and for the extra "zone" key of a date-time.
Result Tagged(const std::string& tag, const json& body, const json& whole) {
  // The view points into `body`, so nothing is copied, and the string check keeps get_ref from
  // throwing on another type.
  const auto text = [&]() -> std::string_view {
    return body.is_string() ? std::string_view(body.get_ref<const std::string&>()) : "";
  };
  // JSON has no notation for these three values. A finite number is written as a plain JSON number
  // and is refused under this tag.
  if (tag == "$float") {
    if (text() == "NaN") return dbtype::Value(std::numeric_limits<double>::quiet_NaN());
    if (text() == "+Inf") return dbtype::Value(std::numeric_limits<double>::infinity());
    if (text() == "-Inf") return dbtype::Value(-std::numeric_limits<double>::infinity());
    return Bad("float", whole);
  }
  if (tag == "$bytes") {
    std::string raw;
    // text() does not report a body that is no string, so that is checked here before decoding.
    if (!body.is_string() || !absl::Base64Unescape(std::string(text()), &raw)) {
      return Bad("bytes", whole);
    }
    return dbtype::Value(dbtype::Bytes(raw.begin(), raw.end()));
  }
  if (tag == "$point") {
    // The srid must have been parsed as an unsigned integer, so negative and fractional ones are
    // refused.
    if (!body.is_object() || !body.contains("srid") || !body.contains("x") || !body.contains("y") ||
        !body["srid"].is_number_unsigned() || !body["x"].is_number() || !body["y"].is_number()) {
      return Bad("point", whole);
    }
    const uint32_t srid = body["srid"].get<uint32_t>();
    const double x = body["x"].get<double>(), y = body["y"].get<double>();
    // A missing "z" selects the two-dimensional point; one that is present but no number, null
    // included, is an error and not a 2D point.
    if (!body.contains("z")) return dbtype::Value(dbtype::Point2D{x, y, srid});
    if (!body["z"].is_number()) return Bad("point", whole);
    return dbtype::Value(dbtype::Point3D{x, y, body["z"].get<double>(), srid});
  }
  int64_t seconds = 0, nanos = 0;
  int32_t offset = 0;
  std::string_view clock;
  if (tag == "$date") {
    absl::CivilDay day;
    if (!absl::ParseCivilTime(std::string(text()), &day)) return Bad("date", whole);
    // The difference of two civil days is a count of days, so 1970-01-02 gives 1 and dates before
    // 1970 give negative counts.
    return dbtype::Value(vask::dateFromDays(day - absl::CivilDay(1970, 1, 1)));
  }
  if (tag == "$localTime") {
    if (!ParseUtc(kClock, text(), &seconds, &nanos)) return Bad("local time", whole);
    // Seconds since midnight and the fraction are joined into one count: 00:00:01.5 gives
    // 1500000000.
    return dbtype::Value(vask::localTimeFromNanos(seconds * 1'000'000'000 + nanos));
  }
  if (tag == "$time") {
    if (!SplitOffset(text(), &clock, &offset) || !ParseUtc(kClock, clock, &seconds, &nanos)) {
      return Bad("time", whole);
    }
    // The clock stays as written with the offset beside it; unlike for $dateTime, nothing is
    // subtracted.
    return dbtype::Value(vask::timeFromNanos(seconds * 1'000'000'000 + nanos, offset));
  }
  if (tag == "$localDateTime") {
    if (!ParseUtc(kDateTime, text(), &seconds, &nanos)) return Bad("local date-time", whole);
    return dbtype::Value(vask::localDateTimeFrom(seconds, nanos));
  }
  if (tag == "$dateTime") {
    if (!SplitOffset(text(), &clock, &offset) || !ParseUtc(kDateTime, clock, &seconds, &nanos)) {
      return Bad("date-time", whole);
    }
    // 02:00 at +02:00 on 1970-01-01 reads as 7200 seconds, and taking off the offset of 7200 gives
    // 0, the same instant in UTC.
    seconds -= offset;  // the clock was read at the offset
    // With a zone the written offset serves to find the instant and is then dropped; the zone name
    // is passed on in its place.
    if (whole.contains("zone")) {
      if (!whole["zone"].is_string()) return Bad("date-time", whole);
      dbtype::Value v = vask::utcDateTimeInZone(seconds, nanos, whole["zone"].get<std::string>());
      // The helper reports a failure as a value holding an error. It is turned into a real error
      // here so that it is not sent as a parameter.
      if (const auto* invalid = v.As<dbtype::InvalidValue>()) return invalid->Err;
      return v;
    }
    return dbtype::Value(vask::utcDateTimeAtOffset(seconds, nanos, offset));
  }
  if (tag == "$duration") {
    dbtype::Duration d;
    if (!ParseDuration(text(), &d)) return Bad("duration", whole);
    return dbtype::Value(d);
  }
  return base::Errorf("not a parameter form: %s", whole.dump());
}

}  // namespace

// Converts one JSON value and what it contains; the first element that fails ends the conversion
// with its error.
Result ValueFromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return dbtype::Value();
    case json::value_t::boolean:
      return dbtype::Value(j.get<bool>());
    case json::value_t::number_integer:
      return dbtype::Value(j.get<int64_t>());
    // The JSON parser gives integers without a minus sign this type, so the range check is needed
    // here and not for the signed case. 9223372036854775807 is the largest accepted.
    case json::value_t::number_unsigned:
      if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Errorf("integer out of range: %s", j.dump());
      }
      return dbtype::Value(j.get<int64_t>());
    case json::value_t::number_float:
      return dbtype::Value(j.get<double>());
    case json::value_t::string:
      return dbtype::Value(j.get<std::string>());
    case json::value_t::array: {
      dbtype::List list;
      for (const json& e : j) {
        Result v = ValueFromJson(e);
        if (!v) return v.error();
        list.push_back(std::move(*v));
      }
      return dbtype::Value(std::move(list));
    }
    case json::value_t::object: {
      const auto first = j.begin();
      // The JSON library keeps object keys sorted, and the dollar sign sorts before letters and
      // digits. The tag therefore comes first even if "zone" was written before it.
      if (first != j.end() && first.key().starts_with('$')) {
        return Tagged(first.key(), first.value(), j);
      }
      dbtype::Map map;
      for (const auto& [k, e] : j.items()) {
        Result v = ValueFromJson(e);
        if (!v) return v.error();
        map.emplace(k, std::move(*v));
      }
      return dbtype::Value(std::move(map));
    }
    // Reached by the library's remaining types, such as binary, which do not come from JSON text.
    default:
      return base::Errorf("not a parameter form: %s", j.dump());
  }
}

base::Result<std::pair<std::string, zarvo::dbtype::Value>> ParseParam(std::string_view arg) {
  // The first equals sign ends the name, so the JSON part may contain more of them. An empty name
  // is refused below.
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return base::Errorf("--param %q: expected NAME=JSON", arg);
  }
  // The last argument turns exceptions off; bad input gives a discarded value instead, tested on
  // the next line. A text needs its JSON quotes: s=abc fails where s="abc" works.
  const json j = json::parse(arg.substr(eq + 1), nullptr, false);
  if (j.is_discarded()) return base::Errorf("--param %q: the value is not JSON", arg);
  Result v = ValueFromJson(j);
  // The argument is put in front of the conversion error, so with several --param options the user
  // can see which one was wrong.
  if (!v) return base::Errorf("--param %q: %v", arg, v.error());
  return std::make_pair(std::string(arg.substr(0, eq)), std::move(*v));
}

}  // namespace agent::test::tools
