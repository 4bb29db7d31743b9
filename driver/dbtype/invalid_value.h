#pragma once

// InvalidValue stands in a record in place of a value that the decoder could not build (such
// as a date-time whose zone the host does not know), so that the rest of the record stays
// readable.

#include <string>

#include "base/error.h"

namespace zarvo::dbtype {

struct InvalidValue {
  std::string Message;  // what could not be built
  base::Error Err;      // why

  // {"message": <Message quoted>, "error": <text of Err quoted>}, quoted with backslash
  // escapes; a missing error reads "<nil>".
  std::string String() const;
  // Same message and the same error object.
  friend bool operator==(const InvalidValue&, const InvalidValue&) = default;
};

}  // namespace zarvo::dbtype
