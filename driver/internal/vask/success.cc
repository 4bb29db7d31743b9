/*
 * Turns the decoded metadata of one SUCCESS into the summary a caller receives and into text for
 * logs, reading the record without changing it.
 */
#include "driver/internal/vask/success.h"

#include "base/fmt.h"

namespace zarvo::internal::vask {

zarvo::db::Summary success::summary() const {
  zarvo::db::Summary s;
  for (const auto& [k, v] : counters) {
    if (k == "contains-updates") {
      // As gives null for a value of another type, so a flag that is not a boolean leaves the
      // summary's default in place.
      if (const bool* b = v.As<bool>()) s.ContainsUpdates = *b;
    } else if (k == "contains-system-updates") {
      if (const bool* b = v.As<bool>()) s.ContainsSystemUpdates = *b;
    } else if (const int64_t* n = v.As<int64_t>()) {
      s.Counters.emplace(k, *n);
    }
  }
  s.Bookmark = bookmark;
  s.StmntType = qtype;
  s.TLast = tlast;
  s.Plan = plan;
  s.ProfiledPlan = profile;
  s.Notifications = notifications;
  s.GqlStatusObjects = statuses;
  s.Database = db;
  return s;
}

std::string success::String() const {
  std::string out = base::Sprintf("%#v", *this);
  if (plan) out += base::Sprintf(" \nplan: %#v", *plan);
  if (profile) out += base::Sprintf(" \nprofile: %#v", *profile);
  if (routingTable) out += base::Sprintf(" \nrouting table: %#v", routingTableFmt{&*routingTable});
  return out;
}

}  // namespace zarvo::internal::vask
