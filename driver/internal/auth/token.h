#pragma once

// The authentication entries sent to the server (scheme, principal, credentials, ...), which
// are also the fixed credentials source: they always give themselves and never handle a
// security failure, so the pool never marks such a failure retriable for them.

#include "driver/auth/token_manager.h"
#include "driver/dbtype/value.h"

namespace zarvo::internal::auth {

struct Token final : public zarvo::auth::TokenManager {
  dbtype::Map Tokens;

  Token() = default;
  explicit Token(dbtype::Map tokens) : Tokens(std::move(tokens)) {}

  base::Result<Token> GetAuthToken(const base::Context&) override { return *this; }
  base::Result<bool> HandleSecurityException(const base::Context&, const Token&,
                                             const zarvo::db::ZarvoError&) override {
    return false;
  }
};

}  // namespace zarvo::internal::auth
