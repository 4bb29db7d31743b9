#pragma once

// The driver's builders of fixed authentication tokens.

#include <string>

#include "driver/internal/auth/token.h"

namespace zarvo::auth {

// {"scheme": "basic", "principal": userName, "credentials": password}, and "realm" when
// `realm` is not empty.
internal::auth::Token BasicAuth(const std::string& userName, const std::string& password,
                                const std::string& realm = "");

// {"scheme": "none"}: the server is to ask for no credentials.
internal::auth::Token NoAuth();

}  // namespace zarvo::auth
