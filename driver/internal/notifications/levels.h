#pragma once

// The public names of severities and categories (or classifications) as received: a text the
// driver does not know, in any letter case but the exact one, reads "UNKNOWN".

#include <string_view>

#include "driver/notifications/notifications.h"

namespace zarvo::internal::notifications {

// "WARNING" and "INFORMATION" give themselves; anything else "UNKNOWN".
zarvo::notifications::NotificationSeverity SeverityOf(std::string_view raw);

// The nine known categories give themselves; anything else "UNKNOWN".
zarvo::notifications::NotificationCategory CategoryOf(std::string_view raw);

}  // namespace zarvo::internal::notifications
