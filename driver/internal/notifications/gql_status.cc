/*
 * Builds GQL status objects from what older-style summaries offer. One function translates a
 * single notification, the other derives the outcome from a stream's flags, and both start their
 * diagnostic record from the same defaults. They hold no state and return fresh objects.
 */
#include "driver/internal/notifications/gql_status.h"

#include <string>

#include "driver/dbtype/value.h"

namespace zarvo::internal::notifications {
namespace {

// Every status the driver makes starts from this record.
dbtype::Map DefaultDiagnosticRecord() {
  return dbtype::Map{{"OPERATION", ""}, {"OPERATION_CODE", "0"}, {"CURRENT_SCHEMA", "/"}};
}

}  // namespace

zarvo::db::GqlStatusObject ToGqlStatusObject(const zarvo::db::Notification& n) {
  // The comparison is exact, so "warning" in small letters is treated as information.
  const bool warning = n.Severity == "WARNING";
  zarvo::db::GqlStatusObject s;
  s.Code = n.Code;
  s.Title = n.Title;
  s.Description = n.Description;
  s.GqlStatus = warning ? "01N42" : "03N42";
  // The fallback text goes into StatusDescription alone; Description above stays empty if it came
  // empty.
  s.StatusDescription = !n.Description.empty() ? n.Description
                        : warning              ? "warn: unknown warning"
                                               : "info: unknown notification";
  s.Position = n.Position;
  s.Classification = n.Category;
  s.Severity = n.Severity;
  s.DiagnosticRecord = DefaultDiagnosticRecord();
  // What the notification lacks is left out of the record, so a reader finds no key and not an
  // empty value.
  if (n.Position) {
    s.DiagnosticRecord.insert_or_assign("_position", dbtype::Map{{"offset", n.Position->Offset},
                                                                 {"line", n.Position->Line},
                                                                 {"column", n.Position->Column}});
  }
  if (!n.Severity.empty()) s.DiagnosticRecord.insert_or_assign("_severity", n.Severity);
  if (!n.Category.empty()) s.DiagnosticRecord.insert_or_assign("_classification", n.Category);
  s.IsNotification = true;
  return s;
}

zarvo::db::GqlStatusObject ToGqlStatusObjectFromSummary(const zarvo::db::StreamSummary& sum) {
  zarvo::db::GqlStatusObject s;
  // The record flag is tested first: a stream with both a record and keys is "00000", not "02000".
  if (sum.HadRecord) {
    s.GqlStatus = "00000";
    s.StatusDescription = "note: successful completion";
  } else if (sum.HadKey) {
    s.GqlStatus = "02000";
    s.StatusDescription = "note: no data";
  } else {
    s.GqlStatus = "00001";
    s.StatusDescription = "note: successful completion - omitted result";
  }
  s.DiagnosticRecord = DefaultDiagnosticRecord();
  return s;
}

}  // namespace zarvo::internal::notifications
