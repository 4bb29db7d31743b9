/*
 * Holds the view methods that compute an answer instead of handing back a stored field. Children
 * wraps nested plan records in new views, the mapped getters pass the received text through the
 * notification level helpers, and the text forms are built by formatting the record.
 */
#include "driver/zarvo/summary_views.h"

#include "base/fmt.h"
#include "driver/internal/notifications/levels.h"

namespace zarvo {

namespace notif = internal::notifications;

std::string StatementType::String() const {
  switch (value_) {
    case 1:
      return "r";
    case 2:
      return "rw";
    case 3:
      return "w";
    case 4:
      return "s";
    default:
      return "";
  }
}

std::vector<std::shared_ptr<const Plan>> plan::Children() const {
  std::vector<std::shared_ptr<const Plan>> out;
  out.reserve(plan_->Children.size());
  for (const db::Plan& child : plan_->Children) {
    // The aliasing pointer addresses the child but shares ownership with plan_, so a child view
    // stays valid after its parent view is gone. Each call makes new views over the same records.
    out.push_back(std::make_shared<plan>(std::shared_ptr<const db::Plan>(plan_, &child)));
  }
  return out;
}

std::vector<std::shared_ptr<const ProfiledPlan>> profile::Children() const {
  std::vector<std::shared_ptr<const ProfiledPlan>> out;
  out.reserve(profile_->Children.size());
  for (const db::ProfiledPlan& child : profile_->Children) {
    // As with plan, the child view owns a share of the record tree, not a copy of its node.
    out.push_back(
        std::make_shared<profile>(std::shared_ptr<const db::ProfiledPlan>(profile_, &child)));
  }
  return out;
}

std::string profile::String() const { return base::Sprintf("%v", *profile_); }

notifications::NotificationCategory notification::Category() const {
  return notif::CategoryOf(record().Category);
}

notifications::NotificationSeverity notification::SeverityLevel() const {
  return notif::SeverityOf(record().Severity);
}

notifications::NotificationClassification gqlStatusObject::Classification() const {
  return notif::CategoryOf(record().Classification);
}

std::string gqlStatusObject::RawDiagnosticRecord() const {
  return base::Sprintf("%v", record().DiagnosticRecord);
}

notifications::NotificationSeverity gqlStatusObject::Severity() const {
  return notif::SeverityOf(record().Severity);
}

}  // namespace zarvo
