/*
 * Turns a driver value into Tuplex bytes, written straight to the packer. packX picks the encoding
 * by the kind the value holds and calls itself for list elements and, through packMap, for map
 * entries. Temporal kinds first pass through ClockOf, which reads their clock into the numbers the
 * wire uses. A kind that cannot be sent leaves an error in err_ and a null in the output, so
 * packing runs on and the caller must check for the error afterwards.
 */
#include "driver/internal/vask/pack_value.h"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "absl/time/civil_time.h"
#include "driver/db/errors.h"
#include "driver/internal/vask/wire_zone.h"

namespace zarvo::internal::vask {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

const absl::CivilSecond kEpoch(1970, 1, 1, 0, 0, 0);

// The clock of a temporal value in its zone, as the wire counts it.
struct WireClock {
  int64_t local_seconds;  // the clock read as if it were UTC, seconds since the epoch
  int64_t nanos;          // 0..999,999,999
  int64_t days;           // local_seconds / 86,400 rounded down
  int64_t nanos_of_day;   // the clock's time of day
  int32_t offset;         // the zone's offset east of UTC, seconds
};

// For 1969-12-31 12:00 in UTC this gives -43,200 local seconds and day -1. The day comes from
// subtracting calendar days, as dividing the seconds would truncate to 0.
WireClock ClockOf(const dbtype::ZonedTime& t) {
  const dbtype::WallClock c = t.Clock();
  WireClock w;
  w.local_seconds = c.civil - kEpoch;
  w.nanos = c.nanos;
  w.days = absl::CivilDay(c.civil) - absl::CivilDay(kEpoch);
  w.nanos_of_day = (c.civil.hour() * int64_t{3600} + c.civil.minute() * 60 + c.civil.second()) *
                       kNanosPerSecond +
                   c.nanos;
  w.offset = c.offset_seconds;
  return w;
}

}  // namespace

void valuePacker::unsupported(const char* type) {
  // Later refusals keep the first error.
  if (!err_) err_ = base::MakeError<db::UnsupportedTypeError>(type);
  // The null fills the refused value's place, so the counts in the headers already written still
  // hold.
  packer_.Nil();
}

void valuePacker::packMap(const dbtype::Map& m) {
  // The header promises this many pairs, so each entry must add exactly one key and one value.
  packer_.MapHeader(m.size());
  for (const auto& [k, v] : m) {
    packer_.String(k);
    packX(v);
  }
}

void valuePacker::packX(const dbtype::Value& v) {
  tuplex::Packer& p = packer_;
  v.Visit([&](const auto& alt) {
    using T = std::remove_cvref_t<decltype(alt)>;
    if constexpr (std::is_same_v<T, std::monostate>) {
      p.Nil();
    } else if constexpr (std::is_same_v<T, bool>) {
      p.Bool(alt);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      p.Int64(alt);
    } else if constexpr (std::is_same_v<T, double>) {
      p.Float64(alt);
    } else if constexpr (std::is_same_v<T, std::string>) {
      p.String(alt);
    } else if constexpr (std::is_same_v<T, dbtype::Bytes>) {
      p.Bytes(alt);
    } else if constexpr (std::is_same_v<T, dbtype::List>) {
      p.ArrayHeader(alt.size());
      for (const dbtype::Value& e : alt) packX(e);
    } else if constexpr (std::is_same_v<T, dbtype::Map>) {
      packMap(alt);
    } else if constexpr (std::is_same_v<T, dbtype::Point2D>) {
      p.StructHeader(0x58, 3);
      p.Int64(alt.SpatialRefId);
      p.Float64(alt.X);
      p.Float64(alt.Y);
    } else if constexpr (std::is_same_v<T, dbtype::Point3D>) {
      p.StructHeader(0x59, 4);
      p.Int64(alt.SpatialRefId);
      p.Float64(alt.X);
      p.Float64(alt.Y);
      p.Float64(alt.Z);
    } else if constexpr (std::is_same_v<T, dbtype::Duration>) {
      p.StructHeader(0x45, 4);
      p.Int64(alt.Months);
      p.Int64(alt.Days);
      p.Int64(alt.Seconds);
      p.Int64(alt.Nanos);
    } else if constexpr (std::is_same_v<T, dbtype::Date>) {
      p.StructHeader(0x44, 1);
      p.Int64(ClockOf(alt.ToTime()).days);
    } else if constexpr (std::is_same_v<T, dbtype::Time>) {
      const WireClock c = ClockOf(alt.ToTime());
      p.StructHeader(0x54, 2);
      p.Int64(c.nanos_of_day);
      p.Int64(c.offset);
    } else if constexpr (std::is_same_v<T, dbtype::LocalTime>) {
      p.StructHeader(0x74, 1);
      p.Int64(ClockOf(alt.ToTime()).nanos_of_day);
    } else if constexpr (std::is_same_v<T, dbtype::LocalDateTime>) {
      const WireClock c = ClockOf(alt.ToTime());
      p.StructHeader(0x64, 2);
      p.Int64(c.local_seconds);
      p.Int64(c.nanos);
    } else if constexpr (std::is_same_v<T, dbtype::ZonedTime>) {
      const WireClock c = ClockOf(alt);
      // Empty for a plain offset zone and also when wireZoneName yields no name; both are then
      // sent with the numeric offset.
      const std::optional<std::string> zone =
          alt.HasOffsetZone() ? std::nullopt : wireZoneName(alt.Zone());
      const uint8_t tag = useUtc_ ? (zone ? 0x69 : 0x49) : (zone ? 0x66 : 0x46);
      p.StructHeader(tag, 3);
      // Must agree with the tag chosen above. The epoch at offset 60 is 0 under 0x49 but 60 under
      // 0x46. ToUnixSeconds rounds down, which fits nanoseconds counted upwards: 1 ns before the
      // epoch is -1 and 999,999,999.
      p.Int64(useUtc_ ? absl::ToUnixSeconds(alt.Instant()) : c.local_seconds);
      p.Int64(c.nanos);
      if (zone) {
        p.String(*zone);
      } else {
        p.Int64(c.offset);
      }
    } else if constexpr (std::is_same_v<T, dbtype::Node>) {
      unsupported("dbtype.Node");
    } else if constexpr (std::is_same_v<T, dbtype::Relationship>) {
      unsupported("dbtype.Relationship");
    } else if constexpr (std::is_same_v<T, dbtype::Path>) {
      unsupported("dbtype.Path");
    } else if constexpr (std::is_same_v<T, dbtype::InvalidValue>) {
      unsupported("dbtype.InvalidValue");
    } else {
      // The condition depends on T, so it fails only if this branch is instantiated: a new kind of
      // Value stops the build until it is handled here.
      static_assert(!sizeof(T*), "every kind of Value must be packed or refused");
    }
  });
}

}  // namespace zarvo::internal::vask
