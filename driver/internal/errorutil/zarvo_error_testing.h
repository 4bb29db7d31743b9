#pragma once

// A helper shared by this package's tests: a database server's error by its code.

#include <string>
#include <utility>

#include "base/error.h"
#include "driver/db/zarvo_error.h"

namespace zarvo::internal::errorutil::testing {

// The server error with `code` and message `msg`.
inline base::Error Zarvo(std::string code, std::string msg = "m") {
  return base::MakeError<zarvo::db::ZarvoError>(std::move(code), std::move(msg));
}

}  // namespace zarvo::internal::errorutil::testing
