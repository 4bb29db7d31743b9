#pragma once

// Points of the database's spatial types, in a coordinate reference system given by its id.

#include <cstdint>
#include <string>

namespace zarvo::dbtype {

struct Point2D {
  double X = 0;
  double Y = 0;
  uint32_t SpatialRefId = 0;

  // "Point{SpatialRefId=%d, X=%f, Y=%f}"; non-finite coordinates read NaN, +Inf, -Inf.
  std::string String() const;
  // Field-wise; a NaN coordinate is equal to nothing, as doubles compare.
  friend bool operator==(const Point2D&, const Point2D&) = default;
};

struct Point3D {
  double X = 0;
  double Y = 0;
  double Z = 0;
  uint32_t SpatialRefId = 0;

  // "Point{SpatialRefId=%d, X=%f, Y=%f, Z=%f}".
  std::string String() const;
  friend bool operator==(const Point3D&, const Point3D&) = default;
};

}  // namespace zarvo::dbtype
