/*
 * Builds the entry maps for basic and for absent credentials, and moves each into a Token.
 */
#include "driver/auth/tokens.h"

namespace zarvo::auth {

internal::auth::Token BasicAuth(const std::string& userName, const std::string& password,
                                const std::string& realm) {
  dbtype::Map tokens = {{"scheme", dbtype::Value("basic")},
                        {"principal", dbtype::Value(userName)},
                        {"credentials", dbtype::Value(password)}};
  // Without a realm the key is left out altogether, giving three entries instead of four.
  if (!realm.empty()) tokens.emplace("realm", dbtype::Value(realm));
  return internal::auth::Token(std::move(tokens));
}

internal::auth::Token NoAuth() {
  return internal::auth::Token(dbtype::Map{{"scheme", dbtype::Value("none")}});
}

}  // namespace zarvo::auth
