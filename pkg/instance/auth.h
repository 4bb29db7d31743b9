#pragma once

// The credentials the instance's database driver presents.

#include <string>

#include "driver/internal/auth/token.h"

namespace agent::instance {

// Basic authentication with `username` and `password` and no realm when either is set; no
// authentication ("scheme" "none") when both are empty.
zarvo::internal::auth::Token GetAuth(const std::string& username, const std::string& password);

}  // namespace agent::instance
