/*
 * Decides whether a connection has to give way to a new token, by comparing the entries it holds
 * with those the manager returns now. The checks run in a fixed order and the first that applies
 * settles the answer.
 */
#include "driver/internal/vask/reauth_close.h"

#include "driver/internal/auth/token.h"
#include "driver/internal/vask/feature_checks.h"

namespace zarvo::internal::vask {

base::Result<bool> mustCloseForNewToken(const base::Context& ctx, const db::ReAuthToken& auth,
                                        const zarvo::db::ProtocolVersion& version,
                                        const std::string& serverName, bool resetAuth,
                                        const dbtype::Map& current, log::Logger& log,
                                        std::string_view component, std::string_view logId) {
  if (base::Error err = checkReAuth(auth, version, serverName)) return err;
  // Tested before the manager is needed, so a set flag closes the connection even with no manager
  // or a failing one.
  if (resetAuth) {
    log.Infof(component, logId,
              "Closing connection because auth token expired (informed by other connection)");
    return true;
  }
  if (!auth.Manager) return base::New("no token manager");
  base::Result<auth::Token> token = auth.Manager->GetAuthToken(ctx);
  if (!token) return token.error();
  if (current == token->Tokens) return false;
  log.Infof(component, logId,
            "Closing connection because auth token expired (informed by auth manager)");
  return true;
}

}  // namespace zarvo::internal::vask
