/*
 * Turns a request for a feature the negotiated protocol version lacks into a
 * FeatureNotSupportedError, and gives null when the feature is not asked for or the version has
 * it. Both checks look only at their arguments. tokenForHello runs them on either side of the
 * token fetch and stops at the first error.
 */
#include "driver/internal/vask/feature_checks.h"

#include "driver/db/errors.h"
#include "driver/internal/auth/token.h"

namespace zarvo::internal::vask {
namespace {

// The minor number counts only when the majors are equal: 4.4 is below 5.1, while 6.0 is not below
// 5.2.
bool Below(const zarvo::db::ProtocolVersion& v, int major, int minor) {
  return v.Major < major || (v.Major == major && v.Minor < minor);
}

}  // namespace

base::Error checkReAuth(const db::ReAuthToken& auth, const zarvo::db::ProtocolVersion& version,
                        const std::string& serverName) {
  if (!auth.FromSession || !Below(version, 5, 1)) return nullptr;
  return base::MakeError<zarvo::db::FeatureNotSupportedError>(serverName, "session auth",
                                                              "requires least server v5.5");
}

base::Error checkNotificationFiltering(const db::NotificationConfig& config,
                                       const zarvo::db::ProtocolVersion& version,
                                       const std::string& serverName) {
  // The "none" flags are tested apart from the lists, because a config with empty lists and such a
  // flag still counts as a filter.
  const bool filters = !config.MinSev.empty() || !config.DisCats.DisabledCategories().empty() ||
                       !config.DisClas.DisabledClassifications().empty() ||
                       config.DisCats.DisablesNone() || config.DisClas.DisablesNone();
  if (!filters || !Below(version, 5, 2)) return nullptr;
  return base::MakeError<zarvo::db::FeatureNotSupportedError>(serverName, "notification filtering",
                                                              "requires least server v5.7");
}

base::Result<dbtype::Map> tokenForHello(const base::Context& ctx, const db::ReAuthToken& auth,
                                        const db::NotificationConfig& notificationConfig,
                                        const zarvo::db::ProtocolVersion& version,
                                        const std::string& serverName) {
  if (base::Error err = checkReAuth(auth, version, serverName)) return err;
  if (!auth.Manager) return base::New("no token manager");
  base::Result<auth::Token> token = auth.Manager->GetAuthToken(ctx);
  if (!token) return token.error();
  // Checked after the fetch, so the manager has been asked even when the filters are then refused,
  // and its error wins over theirs.
  if (base::Error err = checkNotificationFiltering(notificationConfig, version, serverName)) {
    return err;
  }
  return std::move(token->Tokens);
}

}  // namespace zarvo::internal::vask
