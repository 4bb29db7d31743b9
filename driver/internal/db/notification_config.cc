/*
 * Writes notification filters into a metadata map, leaving out settings that are empty. Categories
 * and classifications share one key, whose name depends on the minor version.
 */
#include "driver/internal/db/requests.h"

namespace zarvo::internal::db {
namespace {

dbtype::List Texts(const std::vector<notifications::NotificationCategory>& names) {
  return dbtype::List(names.begin(), names.end());
}

}  // namespace

void NotificationConfig::ToMeta(dbtype::Map& meta,
                                const zarvo::db::ProtocolVersion& version) const {
  if (!MinSev.empty()) meta["notifications_minimum_severity"] = MinSev;
  const std::string key = version.Minor < 5 ? "notifications_disabled_categories"
                                            : "notifications_disabled_classifications";
  // A none flag writes an empty list and returns before either name list is used; with nothing set
  // the key stays absent.
  if (DisCats.DisablesNone() || DisClas.DisablesNone()) {
    meta[key] = dbtype::List();
    return;
  }
  if (!DisCats.DisabledCategories().empty()) meta[key] = Texts(DisCats.DisabledCategories());
  // Assigned second, so classifications replace categories under the same key.
  if (!DisClas.DisabledClassifications().empty()) {
    meta[key] = Texts(DisClas.DisabledClassifications());
  }
}

}  // namespace zarvo::internal::db
