#pragma once

// The parts of a SUCCESS's metadata that arrive as generic maps and lists: the plan, the
// profiled plan, notifications and GQL status objects. Every parser is lenient: an entry that
// is missing or of another kind leaves its field empty or zero, and nothing fails.

#include <vector>

#include "driver/db/summary.h"
#include "driver/dbtype/value.h"

namespace zarvo::internal::vask {

// "operatorType", "identifiers", "args" and "children" (each child map with at least one entry,
// parsed the same way).
zarvo::db::Plan parsePlan(const dbtype::Map& m);
// As parsePlan, plus "dbHits" and "rows" (0 unless integers) and, from each plan's own map,
// "pageCacheMisses", "pageCacheHits", "time" (integers) and "pageCacheHitRatio" (a double),
// each left 0 unless present with that kind.
zarvo::db::ProfiledPlan parseProfile(const dbtype::Map& m);

// Every map element, in order; other elements are skipped.
std::vector<zarvo::db::Notification> parseNotifications(const dbtype::List& l);
zarvo::db::Notification parseNotification(const dbtype::Map& m);

// Every map element, in order; other elements are skipped.
std::vector<zarvo::db::GqlStatusObject> parseGqlStatusObjects(const dbtype::List& l);
// The texts; "zarvo_code" makes the object a notification; the diagnostic record is the three
// defaults ("OPERATION" "", "OPERATION_CODE" "0", "CURRENT_SCHEMA" "/") overlaid with the
// server's, whose "_position", "_classification" and "_severity" also fill their fields.
zarvo::db::GqlStatusObject parseGqlStatusObject(const dbtype::Map& m);

// "column", "line" and "offset", each 0 unless an integer.
zarvo::db::InputPosition parseInputPosition(const dbtype::Map& m);

}  // namespace zarvo::internal::vask
