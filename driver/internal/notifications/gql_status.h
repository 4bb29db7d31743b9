#pragma once

// GQL statuses for summaries of servers that send none: each old-style notification becomes a
// status of its own, and the stream's record and key flags become the status of the outcome.

#include "driver/db/summary.h"

namespace zarvo::internal::notifications {

// The status a notification stands for: "01N42" for a warning, "03N42" for anything else, with
// the notification's texts, position, category and severity carried over and a diagnostic
// record that holds the defaults plus whatever of position, severity and category it has.
zarvo::db::GqlStatusObject ToGqlStatusObject(const zarvo::db::Notification& n);

// The status of a whole stream: "00000" when it delivered a record, "02000" when it only had
// field names, "00001" when it had neither.
zarvo::db::GqlStatusObject ToGqlStatusObjectFromSummary(const zarvo::db::StreamSummary& s);

}  // namespace zarvo::internal::notifications
