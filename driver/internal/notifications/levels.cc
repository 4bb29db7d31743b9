/*
 * Maps raw severity and category texts to public names by exact comparison, with a fixed unknown
 * name for whatever does not match.
 */
#include "driver/internal/notifications/levels.h"

#include <array>
#include <string>

namespace zarvo::internal::notifications {

namespace notif = zarvo::notifications;

notif::NotificationSeverity SeverityOf(std::string_view raw) {
  // Returns an owned copy, so the result does not depend on the buffer behind `raw`.
  if (raw == notif::Warning || raw == notif::Information) return std::string(raw);
  return std::string(notif::UnknownSeverity);
}

notif::NotificationCategory CategoryOf(std::string_view raw) {
  static constexpr std::array kKnown = {notif::Hint,        notif::Unrecognized, notif::Unsupported,
                                        notif::Performance, notif::Deprecation,  notif::Generic,
                                        notif::Security,    notif::Topology,     notif::Schema};
  // A name missing from kKnown reads as unknown, so a new category has to be added to that array
  // too.
  for (std::string_view known : kKnown) {
    if (raw == known) return std::string(raw);
  }
  return std::string(notif::UnknownCategory);
}

}  // namespace zarvo::internal::notifications
