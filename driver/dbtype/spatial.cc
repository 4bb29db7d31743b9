/*
 * Formats points with six fixed decimals and no exponent: 0.1234567 reads 0.123457, 1e20 is
 * written out in full, and -0.0000004 keeps its sign as -0.000000.
 */
#include "driver/dbtype/spatial.h"

#include "absl/strings/str_cat.h"
#include "base/fmt_strconv.h"

namespace zarvo::dbtype {

std::string Point2D::String() const {
  return absl::StrCat("Point{SpatialRefId=", SpatialRefId, ", X=", base::FormatFloat(X, 'f', 6, 64),
                      ", Y=", base::FormatFloat(Y, 'f', 6, 64), "}");
}

std::string Point3D::String() const {
  return absl::StrCat("Point{SpatialRefId=", SpatialRefId, ", X=", base::FormatFloat(X, 'f', 6, 64),
                      ", Y=", base::FormatFloat(Y, 'f', 6, 64),
                      ", Z=", base::FormatFloat(Z, 'f', 6, 64), "}");
}

}  // namespace zarvo::dbtype
