/*
 * Renders an InvalidValue as one line of text, with quotes and line breaks inside either part
 * escaped.
 */
#include "driver/dbtype/invalid_value.h"

#include "absl/strings/str_cat.h"
#include "base/fmt_strconv.h"

namespace zarvo::dbtype {

std::string InvalidValue::String() const {
  return absl::StrCat("{\"message\": ", base::Quote(Message),
                      ", \"error\": ", base::Quote(Err.Message()), "}");
}

}  // namespace zarvo::dbtype
