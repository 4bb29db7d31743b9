/*
 * Picks the driver's token; when only one value is set, BasicAuth gets the other as an empty
 * string.
 */
#include "pkg/instance/auth.h"

#include "driver/auth/tokens.h"

namespace agent::instance {

zarvo::internal::auth::Token GetAuth(const std::string& username, const std::string& password) {
  if (username.empty() && password.empty()) return zarvo::auth::NoAuth();
  return zarvo::auth::BasicAuth(username, password);
}

}  // namespace agent::instance
