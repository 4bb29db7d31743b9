/*
 * Turns instants into wall clocks and back for two kinds of zone, and checks and loads zones by
 * name. A ZonedTime with a fixed offset keeps UTC in zone_ and sets offset_zone_, so the methods
 * that give its name, offset or clock test that flag first. FromClockAtOffset builds on AtOffset,
 * and String formats what Clock computes. LoadZone runs IsZoneName before it forms a path.
 */
#include "driver/dbtype/zoned_time.h"

#include <sys/stat.h>

#include <cstdlib>

#include "absl/strings/ascii.h"
#include "driver/dbtype/text_form.h"

namespace zarvo::dbtype {
namespace {

// Where the zone database's files live, as the zone loader looks for them.
std::string ZoneInfoDir() {
  const char* dir = std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

}  // namespace

ZonedTime ZonedTime::AtOffset(absl::Time instant, int32_t offset_seconds) {
  ZonedTime t(instant, absl::UTCTimeZone());
  t.offset_ = offset_seconds;
  t.offset_zone_ = true;
  return t;
}

ZonedTime ZonedTime::FromClock(const absl::CivilSecond& civil, int64_t nanos, absl::TimeZone zone) {
  // The zone is asked about the whole second only; nanos are added to the resulting instant, so -1
  // gives the nanosecond before `civil`.
  const absl::TimeZone::TimeInfo info = zone.At(civil);
  // For a skipped clock `pre` reads the clock with the offset before the transition; for a
  // repeated one it is the earlier instant.
  return ZonedTime(info.pre + absl::Nanoseconds(nanos), zone);
}

ZonedTime ZonedTime::FromClockAtOffset(const absl::CivilSecond& civil, int64_t nanos,
                                       int32_t offset_seconds) {
  const absl::Time as_utc = absl::FromCivil(civil, absl::UTCTimeZone());
  // A clock east of UTC reads ahead of it, so the offset is subtracted: 01:00 at 3600 is the
  // instant 00:00 UTC.
  return AtOffset(as_utc - absl::Seconds(offset_seconds) + absl::Nanoseconds(nanos),
                  offset_seconds);
}

std::string ZonedTime::ZoneName() const {
  return offset_zone_ ? std::string(kOffsetZoneName) : zone_.name();
}

int32_t ZonedTime::OffsetSeconds() const {
  return offset_zone_ ? offset_ : zone_.At(instant_).offset;
}

WallClock ZonedTime::Clock() const {
  WallClock clock;
  if (offset_zone_) {
    // Shifting the instant and reading it in UTC gives the local clock: the epoch at offset 3600
    // reads 01:00.
    const absl::TimeZone::CivilInfo info =
        absl::UTCTimeZone().At(instant_ + absl::Seconds(offset_));
    clock.civil = info.cs;
    clock.nanos = absl::ToInt64Nanoseconds(info.subsecond);
    clock.offset_seconds = offset_;
    clock.abbreviation = kOffsetZoneName;
    return clock;
  }
  const absl::TimeZone::CivilInfo info = zone_.At(instant_);
  clock.civil = info.cs;
  clock.nanos = absl::ToInt64Nanoseconds(info.subsecond);
  clock.offset_seconds = info.offset;
  clock.abbreviation = info.zone_abbr;
  return clock;
}

std::string ZonedTime::String() const {
  const WallClock clock = Clock();
  std::string out;
  text::AppendDate(&out, clock.civil);
  out.push_back(' ');
  text::AppendClock(&out, clock.civil, clock.nanos);
  out.push_back(' ');
  text::AppendOffsetCompact(&out, clock.offset_seconds);
  out.push_back(' ');
  out.append(clock.abbreviation);
  return out;
}

bool operator==(const ZonedTime& a, const ZonedTime& b) {
  // The flag is part of equality: offset 0 and the named zone UTC differ even at the same instant.
  if (a.instant_ != b.instant_ || a.offset_zone_ != b.offset_zone_) return false;
  return a.offset_zone_ ? a.offset_ == b.offset_ : a.zone_ == b.zone_;
}

bool IsZoneName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "localtime") return false;
  size_t part = 0;  // length of the current part
  for (const char c : name) {
    if (c == '/') {
      // An empty part means a leading or doubled slash; the final return catches a trailing one,
      // as in "Etc/".
      if (part == 0) return false;
      part = 0;
      continue;
    }
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '+' && c != '-') {
      return false;
    }
    ++part;
  }
  return part != 0;
}

base::Result<absl::TimeZone> LoadZone(std::string_view name) {
  const std::string text(name);
  if (!IsZoneName(name)) {
    return base::New("unknown time zone " + text);
  }
  if (text != "UTC") {
    struct stat st;
    const std::string path = ZoneInfoDir() + "/" + text;
    // A directory of the database, such as "Europe", passes IsZoneName but is no zone, so only
    // regular files go on. UTC needs no file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::New("unknown time zone " + text);
    }
  }
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(text, &zone)) return base::New("unknown time zone " + text);
  return zone;
}

}  // namespace zarvo::dbtype
