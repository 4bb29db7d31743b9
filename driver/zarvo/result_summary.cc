/*
 * Turns the stream's raw summary record into the views that callers read. Most views point into
 * that record and share its ownership, so they stay valid after the summary object is gone.
 * Notifications and GQL statuses are two forms of the same information: when the record has only
 * one of them, the other is built from it. Counters are looked up by name, with explicit flags
 * taking precedence over them.
 */
#include "driver/zarvo/result_summary.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "driver/internal/notifications/gql_status.h"
#include "driver/zarvo/summary_views.h"

namespace zarvo {
namespace {

// Every counter but "system-updates".
constexpr std::array<const char*, 11> kUpdateCounters = {
    "nodes-created",   "nodes-deleted",     "relationships-created", "relationships-deleted",
    "properties-set",  "labels-added",      "labels-removed",        "indexes-added",
    "indexes-removed", "constraints-added", "constraints-removed"};

}  // namespace

int64_t calculateGqlStatusWeight(const db::GqlStatusObject& status) {
  // Taking substr from position 0 cannot throw, even on an empty string. "02000" gives "02" and
  // weight 0, while "5" matches no class and gets the maximum.
  const std::string_view cls = std::string_view(status.GqlStatus).substr(0, 2);
  if (cls == "02") return 0;
  if (cls == "01") return 1;
  if (cls == "00") return 2;
  if (cls == "03") return 3;
  return std::numeric_limits<int64_t>::max();
}

// A missing key counts as 0, so a caller cannot tell it from a counter sent as 0.
int64_t resultSummary::counter(const char* key) const {
  const auto it = sum_->Counters.find(key);
  return it != sum_->Counters.end() ? it->second : 0;
}

bool resultSummary::ContainsUpdates() const {
  // A flag present in the record wins even when it is false. Without one, "labels-added" at 1
  // gives true, but "system-updates" at 2 alone gives false, as it is not in kUpdateCounters.
  if (sum_->ContainsUpdates) return *sum_->ContainsUpdates;
  return std::any_of(kUpdateCounters.begin(), kUpdateCounters.end(),
                     [this](const char* key) { return counter(key) > 0; });
}

bool resultSummary::ContainsSystemUpdates() const {
  if (sum_->ContainsSystemUpdates) return *sum_->ContainsSystemUpdates;
  return SystemUpdates() > 0;
}

std::shared_ptr<const DatabaseInfo> resultSummary::Database() const {
  if (sum_->Database.empty()) return nullptr;
  // The aliasing constructor of shared_ptr points at the name inside the record while owning the
  // whole record, so nothing is copied.
  return std::make_shared<databaseInfo>(std::shared_ptr<const std::string>(sum_, &sum_->Database));
}

std::shared_ptr<const zarvo::Plan> resultSummary::Plan() const {
  if (!sum_->Plan) return nullptr;
  return std::make_shared<plan>(std::shared_ptr<const db::Plan>(sum_, &*sum_->Plan));
}

std::shared_ptr<const ProfiledPlan> resultSummary::Profile() const {
  if (!sum_->ProfiledPlan) return nullptr;
  return std::make_shared<profile>(
      std::shared_ptr<const db::ProfiledPlan>(sum_, &*sum_->ProfiledPlan));
}

base::Duration resultSummary::ResultAvailableAfter() const {
  return base::Duration::FromMillis(sum_->TFirst);
}

base::Duration resultSummary::ResultConsumedAfter() const {
  return base::Duration::FromMillis(sum_->TLast);
}

zarvo::StatementType resultSummary::StatementType() const {
  // The number is carried over unchanged, so both types must number the statement kinds alike.
  return zarvo::StatementType(static_cast<int>(sum_->StmntType));
}

std::vector<std::shared_ptr<const Notification>> resultSummary::Notifications() const {
  std::vector<std::shared_ptr<const Notification>> out;
  // A list that is present but empty still counts: the result is then empty and the statuses are
  // not consulted.
  if (sum_->Notifications) {
    out.reserve(sum_->Notifications->size());
    // Must iterate by reference, since the address of n is kept; a loop copy would leave the views
    // dangling.
    for (const db::Notification& n : *sum_->Notifications) {
      out.push_back(
          std::make_shared<notification>(std::shared_ptr<const db::Notification>(sum_, &n)));
    }
  } else if (sum_->GqlStatusObjects) {
    for (const db::GqlStatusObject& s : *sum_->GqlStatusObjects) {
      if (!s.IsNotification) continue;
      // No notification exists in the record to point at, so each converted one is an object of
      // its own.
      auto n = std::make_shared<db::Notification>();
      n->Code = s.Code;
      n->Title = s.Title;
      n->Description = s.Description;
      n->Position = s.Position;
      n->Severity = s.Severity;
      n->Category = s.Classification;
      out.push_back(std::make_shared<notification>(std::move(n)));
    }
  }
  return out;
}

std::vector<std::shared_ptr<const GqlStatusObject>> resultSummary::GqlStatusObjects() const {
  std::vector<std::shared_ptr<const GqlStatusObject>> out;
  // Statuses found in the record keep their order; the sort below applies only to statuses built
  // here.
  if (sum_->GqlStatusObjects) {
    out.reserve(sum_->GqlStatusObjects->size());
    for (const db::GqlStatusObject& s : *sum_->GqlStatusObjects) {
      out.push_back(
          std::make_shared<gqlStatusObject>(std::shared_ptr<const db::GqlStatusObject>(sum_, &s)));
    }
    return out;
  }
  std::vector<std::shared_ptr<const db::GqlStatusObject>> made;
  if (sum_->Notifications) {
    made.reserve(sum_->Notifications->size() + 1);
    for (const db::Notification& n : *sum_->Notifications) {
      made.push_back(std::make_shared<const db::GqlStatusObject>(
          internal::notifications::ToGqlStatusObject(n)));
    }
  }
  // Added even without notifications, so a built list is never empty; the extra 1 in the reserve
  // above is for it.
  made.push_back(std::make_shared<const db::GqlStatusObject>(
      internal::notifications::ToGqlStatusObjectFromSummary(sum_->StreamSummary)));
  // Being stable, the sort keeps notifications of equal weight in their original order. Classes
  // "03" and "01" followed by the stream's "00" have weights 3, 1, 2 and come out as "01", "00",
  // "03".
  std::stable_sort(made.begin(), made.end(), [](const auto& a, const auto& b) {
    return calculateGqlStatusWeight(*a) < calculateGqlStatusWeight(*b);
  });
  out.reserve(made.size());
  for (auto& s : made) out.push_back(std::make_shared<gqlStatusObject>(std::move(s)));
  return out;
}

}  // namespace zarvo
