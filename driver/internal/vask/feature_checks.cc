#include "driver/internal/vask/feature_checks.h"

#include "driver/db/errors.h"

namespace zarvo::internal::vask {
namespace {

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
  const bool filters = !config.MinSev.empty() || !config.DisCats.DisabledCategories().empty() ||
                       !config.DisClas.DisabledClassifications().empty() ||
                       config.DisCats.DisablesNone() || config.DisClas.DisablesNone();
  if (!filters || !Below(version, 5, 2)) return nullptr;
  return base::MakeError<zarvo::db::FeatureNotSupportedError>(serverName, "notification filtering",
                                                              "requires least server v5.7");
}

}  // namespace zarvo::internal::vask
