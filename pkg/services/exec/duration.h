#pragma once

// The text form of database durations: "<months>M<days>D<seconds>S<nanos>N", each part a
// signed decimal number. Written with all four parts; read with any of them left out (a
// missing part is 0, the empty text the zero duration) but always in that order.

#include <string>
#include <string_view>

#include "base/result.h"
#include "driver/dbtype/duration.h"
#include "re2/re2.h"

namespace agent::services::exec {

// The pattern of the text form, compiled once for the whole program.
const RE2& durationRegExp();

// "%vM%vD%vS%vN" of the four parts, appended.
void appendDuration(std::string* out, const zarvo::dbtype::Duration& d);

// The duration the text names. Errors: "invalid duration value: %v" when the pattern does not
// match the whole text; "invalid months value: %v", "invalid days value: %v", "invalid seconds
// value: %v" (outside 64 bits) and "invalid nanos value: %v" (outside 32 bits) with the part's
// text, its letter included.
base::Result<zarvo::dbtype::Duration> parseDuration(std::string_view text);

}  // namespace agent::services::exec
