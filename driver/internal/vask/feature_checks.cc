#include "driver/internal/vask/feature_checks.h"

#include "driver/db/errors.h"

namespace zarvo::internal::vask {
namespace {

bool Below(const zarvo::db::ProtocolVersion& v, int major, int minor) {
  return v.Major < major || (v.Major == major && v.Minor < minor);
}

}  // namespace

base::Error checkReAuth(const db::ReAuthToken& auth, const db::Connection& conn) {
  if (!auth.FromSession || !Below(conn.Version(), 5, 1)) return nullptr;
  return base::MakeError<zarvo::db::FeatureNotSupportedError>(conn.ServerName(), "session auth",
                                                              "requires least server v5.5");
}

base::Error checkNotificationFiltering(const db::NotificationConfig& config,
                                       const db::Connection& conn) {
  const bool filters = !config.MinSev.empty() || !config.DisCats.DisabledCategories().empty() ||
                       !config.DisClas.DisabledClassifications().empty() ||
                       config.DisCats.DisablesNone() || config.DisClas.DisablesNone();
  if (!filters || !Below(conn.Version(), 5, 2)) return nullptr;
  return base::MakeError<zarvo::db::FeatureNotSupportedError>(
      conn.ServerName(), "notification filtering", "requires least server v5.7");
}

}  // namespace zarvo::internal::vask
