#pragma once

// ZonedTime: an instant together with the zone it is shown in. This is the driver's plain
// date-time value: the four temporal types of this package each hold one, and a date-time
// with a zone travels in a record as a ZonedTime itself. The zone is either a fixed offset
// (named "Offset", as the decoder makes for values that carry only an offset) or a named zone
// (UTC, the host's zone, or one loaded by name from the host's time-zone database).

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/result.h"

namespace zarvo::dbtype {

// The name every fixed-offset zone carries.
inline constexpr std::string_view kOffsetZoneName = "Offset";

// The wall clock of an instant in a zone.
struct WallClock {
  absl::CivilSecond civil;
  int64_t nanos = 0;           // 0 to 999,999,999
  int32_t offset_seconds = 0;  // east of UTC, at the instant
  std::string_view abbreviation;
};

class ZonedTime {
 public:
  // The Unix epoch in UTC.
  ZonedTime() = default;
  // The instant shown in a named zone.
  ZonedTime(absl::Time instant, absl::TimeZone zone) : instant_(instant), zone_(zone) {}
  // The instant shown at a fixed offset east of UTC, in the zone named "Offset". Any offset
  // is kept as given, however large.
  static ZonedTime AtOffset(absl::Time instant, int32_t offset_seconds);
  // The instant at which the wall clock in `zone` reads `civil` plus `nanos` (which may lie
  // outside one second: the calendar carries them). For a clock that a zone transition skips
  // or repeats, the earlier reading of the zone's rules applies.
  static ZonedTime FromClock(const absl::CivilSecond& civil, int64_t nanos, absl::TimeZone zone);
  // As FromClock, at a fixed offset in the zone named "Offset".
  static ZonedTime FromClockAtOffset(const absl::CivilSecond& civil, int64_t nanos,
                                     int32_t offset_seconds);

  absl::Time Instant() const { return instant_; }
  // Whether the zone is a fixed offset (named "Offset") rather than a named zone.
  bool HasOffsetZone() const { return offset_zone_; }
  // "Offset" for a fixed-offset zone, else the zone's name as it was loaded ("UTC",
  // "Europe/Berlin").
  std::string ZoneName() const;
  // The named zone; UTC for a fixed-offset zone (whose offset is OffsetSeconds()).
  absl::TimeZone Zone() const { return zone_; }
  // The zone's offset east of UTC at the instant, in seconds.
  int32_t OffsetSeconds() const;
  // The wall clock of the instant in the zone.
  WallClock Clock() const;

  // The platform's default date-time form: "2006-01-02 15:04:05.999999999 -0700 MST", the
  // fraction without trailing zeros and the zone's abbreviation ("Offset" for an offset zone).
  std::string String() const;

  // Same instant, same kind of zone and same zone (or offset).
  friend bool operator==(const ZonedTime& a, const ZonedTime& b);

 private:
  absl::Time instant_ = absl::UnixEpoch();
  absl::TimeZone zone_ = absl::UTCTimeZone();
  int32_t offset_ = 0;  // only for an offset zone
  bool offset_zone_ = false;
};

// Whether `name` looks like a name of the time-zone database ("Europe/Berlin", "Etc/GMT+5",
// "UTC"): letters, digits, "_", "+", "-" and single "/" between non-empty parts, at most 128
// bytes; "localtime", paths and made-up names such as "Fixed/UTC+01:00:00" do not.
bool IsZoneName(std::string_view name);

// Loads a zone by its name from the host's time-zone database. A name that fails IsZoneName,
// and a name the database lacks, fails with "unknown time zone <name>". Names are checked before
// the database is asked, so text from a peer never reaches a file path and unknown names are not
// cached.
base::Result<absl::TimeZone> LoadZone(std::string_view name);

}  // namespace zarvo::dbtype
