#pragma once

// Where a connection's credentials come from. A connection asks GetAuthToken when it
// authenticates; when the server refuses them with a security failure, the pool asks
// HandleSecurityException whether the manager dealt with it (for instance by dropping a cached
// token), which makes the failure retriable.

#include "base/context.h"
#include "base/result.h"
#include "driver/db/zarvo_error.h"

namespace zarvo::internal::auth {
struct Token;
}

namespace zarvo::auth {

class TokenManager {
 public:
  virtual ~TokenManager() = default;
  virtual base::Result<internal::auth::Token> GetAuthToken(const base::Context& ctx) = 0;
  // Whether the manager handled the failure.
  virtual base::Result<bool> HandleSecurityException(const base::Context& ctx,
                                                     const internal::auth::Token& token,
                                                     const db::ZarvoError& failure) = 0;
};

}  // namespace zarvo::auth
