/*
 * Writes each temporal type by reading the wall clock of its held ZonedTime and passing the fields
 * to the shared text builders. Fields the type gives no meaning to are left out: Time drops the
 * date, the local types drop the offset.
 */
#include "driver/dbtype/temporal.h"

#include "driver/dbtype/text_form.h"

namespace zarvo::dbtype {

std::string Date::String() const {
  std::string out;
  text::AppendDate(&out, t_.Clock().civil);
  return out;
}

std::string Time::String() const {
  // One Clock() call supplies both fields and offset, so the two belong together.
  const WallClock clock = t_.Clock();
  std::string out;
  text::AppendClock(&out, clock.civil, clock.nanos);
  text::AppendOffsetColon(&out, clock.offset_seconds);
  return out;
}

std::string LocalTime::String() const {
  const WallClock clock = t_.Clock();
  std::string out;
  text::AppendClock(&out, clock.civil, clock.nanos);
  return out;
}

std::string LocalDateTime::String() const {
  const WallClock clock = t_.Clock();
  std::string out;
  text::AppendDate(&out, clock.civil);
  out.push_back('T');
  text::AppendClock(&out, clock.civil, clock.nanos);
  return out;
}

}  // namespace zarvo::dbtype
