#include "driver/dbtype/duration.h"

#include "base/fmt.h"

namespace zarvo::dbtype {

std::string Duration::String() const {
  int64_t seconds = Seconds;
  int64_t nanos = Nanos;
  const char* sign = "";
  if (seconds < 0 && nanos > 0) {
    // Borrow one second; only -1 s turns into -0.x s, which needs the sign written apart.
    if (seconds == -1) sign = "-";
    seconds += 1;
    nanos = 1'000'000'000 - nanos;
  }
  std::string secs;
  if (nanos != 0) {
    secs = base::Sprintf("%s%d.%09d", sign, seconds, nanos);
  } else {
    secs = base::Sprintf("%s%d", sign, seconds);
  }
  return base::Sprintf("P%dM%dDT%sS", Months, Days, secs);
}

}  // namespace zarvo::dbtype
