#pragma once

// The caller's settings of one session, copied into the session when it is made.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/internal/auth/token.h"
#include "driver/log/logger.h"
#include "driver/notifications/notifications.h"
#include "driver/zarvo/access_mode.h"

namespace zarvo {

class BookmarkManager;
class driverWithContext;

struct SessionConfig {
  // Default mode of the session's explicit transactions and auto-commit queries.
  zarvo::AccessMode AccessMode = AccessModeWrite;
  // Initial bookmarks; empty texts are dropped.
  std::vector<std::string> Bookmarks;
  // Empty: the user's home database, resolved by the session.
  std::string DatabaseName;
  // Records per PULL; 0: the driver's setting.
  int64_t FetchSize = 0;
  std::shared_ptr<log::VaskLogger> VaskLogger;
  // The user whose rights the server applies; empty: none.
  std::string ImpersonatedUser;
  std::shared_ptr<zarvo::BookmarkManager> BookmarkManager;
  notifications::NotificationMinimumSeverityLevel NotificationsMinSeverity{};
  notifications::NotificationDisabledCategories NotificationsDisabledCategories{};
  notifications::NotificationDisabledClassifications NotificationsDisabledClassifications{};
  // Credentials of this session instead of the driver's.
  std::optional<internal::auth::Token> Auth;

  bool forceReAuthSet() const { return forceReAuth; }

 private:
  // Only the driver's authentication check sets it: the pool then authenticates the lent
  // connection again even when the token is unchanged.
  friend class driverWithContext;
  friend struct SessionConfigTesting;
  bool forceReAuth = false;
};

}  // namespace zarvo
