/*
 * Checks the driver's settings one after another, either rewriting a value in place or returning a
 * UsageError at the first bad one. Changes made before a failing check stay in the config, so
 * after an error it may be partly normalised.
 */
#include "driver/config/config.h"

#include <cstdint>

#include "driver/internal/errorutil/kinds.h"

namespace zarvo::config {
namespace {

base::Error Usage(std::string message) {
  return base::MakeError<internal::errorutil::UsageError>(std::move(message));
}

}  // namespace

base::Error validateAndNormaliseConfig(Config& config) {
  if (config.MaxTransactionRetryTime < base::Duration()) {
    return Usage("Maximum transaction retry time cannot be smaller than 0");
  }
  if (config.MaxConnectionPoolSize == 0) return Usage("Maximum connection pool cannot be 0");
  // Zero has already been refused above, so only negative sizes become the limit.
  if (config.MaxConnectionPoolSize < 0) config.MaxConnectionPoolSize = INT32_MAX;
  if (config.MaxConnectionLifetime <= base::Duration()) {
    config.MaxConnectionLifetime = base::Duration::Max();
  }
  if (config.ConnectionAcquisitionTimeout < base::Duration()) {
    // Every negative value becomes the same marker: -3 s turns into -1 ns, while 0 stays 0.
    config.ConnectionAcquisitionTimeout = -base::kNanosecond;
  }
  if (config.ConnectionLivenessCheckTimeout < base::Duration()) {
    return Usage("Connection liveness check timeout cannot be smaller than 0");
  }
  if (config.SocketConnectTimeout < base::Duration()) {
    config.SocketConnectTimeout = base::Duration();
  }
  // Reading the default from a fresh Config keeps the number in one place.
  if (config.MaxMessageSize <= 0) config.MaxMessageSize = Config{}.MaxMessageSize;
  if (!config.NotificationsDisabledCategories.DisabledCategories().empty() &&
      !config.NotificationsDisabledClassifications.DisabledClassifications().empty()) {
    return Usage(
        "Notifications cannot be disabled for both categories and classifications at the same "
        "time.");
  }
  return nullptr;
}

}  // namespace zarvo::config
