#pragma once

// Packing the driver's values into Tuplex: query parameters, transaction metadata and
// authentication tokens.
//
// Scalars, texts, bytes, lists and maps take their plain Tuplex forms. Points and temporal
// values travel as structures:
//
//   Point2D        B3 58  spatial reference id, x, y
//   Point3D        B4 59  spatial reference id, x, y, z
//   Date           B1 44  days since 1970-01-01
//   Time           B2 54  nanoseconds since local midnight, zone offset in seconds
//   LocalTime      B1 74  nanoseconds since midnight
//   LocalDateTime  B2 64  local seconds since 1970-01-01T00:00:00, nanoseconds
//   Duration       B4 45  months, days, seconds, nanoseconds
//   ZonedTime      B3 46 / 66 (legacy: local seconds) or 49 / 69 (UTC seconds), nanoseconds,
//                  then the offset (46, 49) or the zone name (66, 69)
//
// Seconds and days are counted down from the epoch (floor division), so nanoseconds always lie
// in 0..999,999,999 and a date before 1970 is its own day. Times of day are the clock of the
// value in its zone. A date-time in a named zone goes with the zone's database name; the
// host's local zone is named by the zoneinfo file it was loaded from, and a zone that has no
// database name is sent as its offset.
//
// Nodes, relationships, paths and invalid values cannot be sent: each one stands as null and
// makes the packing fail with an UnsupportedTypeError naming its type.

#include "base/error.h"
#include "driver/dbtype/value.h"
#include "driver/internal/tuplex/packer.h"

namespace zarvo::internal::vask {

class valuePacker {
 public:
  // `use_utc` chooses the UTC date-time forms (tags 49, 69) over the legacy ones (46, 66).
  valuePacker(tuplex::Packer& packer, bool use_utc) : packer_(packer), useUtc_(use_utc) {}

  void packX(const dbtype::Value& v);
  // A map header with the entry count, then each key as a text and its value.
  void packMap(const dbtype::Map& m);

  // The first UnsupportedTypeError met, or null. The packer keeps its own errors.
  const base::Error& Err() const { return err_; }

 private:
  void unsupported(const char* type);

  tuplex::Packer& packer_;
  const bool useUtc_;
  base::Error err_;
};

}  // namespace zarvo::internal::vask
