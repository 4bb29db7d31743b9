#pragma once

// What the server reported when a result ended: counters, timings, plan or profile,
// notifications and GQL statuses, with where the query ran. Plain data; the connections fill
// it from the final SUCCESS of a result. Each record prints through base::Sprintf ("%v",
// "%+v", "%#v").

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fmt_value.h"
#include "driver/dbtype/value.h"

namespace zarvo::db {

enum class StatementType : int {
  kUnknown = 0,  // not reported
  kReadOnly = 1,
  kReadWrite = 2,
  kWriteOnly = 3,
  kSchemaWrite = 4,
};

struct ProtocolVersion {
  int Major = 0;
  int Minor = 0;
  friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
  auto FmtFields() const { return base::Fields("Major", Major, "Minor", Minor); }
  static constexpr std::string_view kFmtTypeName = "db.ProtocolVersion";
};

struct InputPosition {
  int64_t Offset = 0;
  int64_t Line = 0;
  int64_t Column = 0;
  friend bool operator==(const InputPosition&, const InputPosition&) = default;
  auto FmtFields() const { return base::Fields("Offset", Offset, "Line", Line, "Column", Column); }
  static constexpr std::string_view kFmtTypeName = "db.InputPosition";
};

struct Plan {
  std::string Operator;
  dbtype::Map Arguments;
  std::vector<std::string> Identifiers;
  std::vector<Plan> Children;
  auto FmtFields() const {
    return base::Fields("Operator", Operator, "Arguments", Arguments, "Identifiers", Identifiers,
                        "Children", Children);
  }
  static constexpr std::string_view kFmtTypeName = "db.Plan";
};

struct ProfiledPlan {
  std::string Operator;
  dbtype::Map Arguments;
  std::vector<std::string> Identifiers;
  int64_t DbHits = 0;
  int64_t Records = 0;
  std::vector<ProfiledPlan> Children;
  int64_t PageCacheMisses = 0;
  int64_t PageCacheHits = 0;
  double PageCacheHitRatio = 0;
  int64_t Time = 0;
  auto FmtFields() const {
    return base::Fields("Operator", Operator, "Arguments", Arguments, "Identifiers", Identifiers,
                        "DbHits", DbHits, "Records", Records, "Children", Children,
                        "PageCacheMisses", PageCacheMisses, "PageCacheHits", PageCacheHits,
                        "PageCacheHitRatio", PageCacheHitRatio, "Time", Time);
  }
  static constexpr std::string_view kFmtTypeName = "db.ProfiledPlan";
};

struct Notification {
  std::string Code;
  std::string Title;
  std::string Description;
  std::optional<InputPosition> Position;
  std::string Severity;
  std::string Category;
  auto FmtFields() const {
    return base::Fields("Code", Code, "Title", Title, "Description", Description, "Position",
                        Position, "Severity", Severity, "Category", Category);
  }
  static constexpr std::string_view kFmtTypeName = "db.Notification";
};

struct GqlStatusObject {
  std::string Code;
  std::string Title;
  std::string Description;
  std::string GqlStatus;
  std::string StatusDescription;
  std::optional<InputPosition> Position;
  std::string Classification;
  std::string Severity;
  dbtype::Map DiagnosticRecord;
  bool IsNotification = false;
  auto FmtFields() const {
    return base::Fields("Code", Code, "Title", Title, "Description", Description, "GqlStatus",
                        GqlStatus, "StatusDescription", StatusDescription, "Position", Position,
                        "Classification", Classification, "Severity", Severity, "DiagnosticRecord",
                        DiagnosticRecord, "IsNotification", IsNotification);
  }
  static constexpr std::string_view kFmtTypeName = "db.GqlStatusObject";
};

// Whether a result delivered at least one record and had at least one field.
struct StreamSummary {
  bool HadRecord = false;
  bool HadKey = false;
  auto FmtFields() const { return base::Fields("HadRecord", HadRecord, "HadKey", HadKey); }
  static constexpr std::string_view kFmtTypeName = "db.StreamSummary";
};

struct Summary {
  std::string Bookmark;  // empty when none
  StatementType StmntType = StatementType::kUnknown;
  std::string ServerName;  // the address the connection was opened to
  std::string Agent;       // the server's agent text
  int Major = 0;           // the negotiated protocol version
  int Minor = 0;
  std::map<std::string, int64_t> Counters;  // under the server's names ("nodes-created")
  int64_t TFirst = 0;                       // milliseconds until the first record was available
  int64_t TLast = 0;                        // milliseconds to consume the result
  std::optional<db::Plan> Plan;
  std::optional<db::ProfiledPlan> ProfiledPlan;
  // Absent when the server sent no such list; an empty list sent is kept as an empty list.
  std::optional<std::vector<Notification>> Notifications;
  std::optional<std::vector<GqlStatusObject>> GqlStatusObjects;
  std::string Database;                       // the database the query ran on
  std::optional<bool> ContainsSystemUpdates;  // absent when the server sent none
  std::optional<bool> ContainsUpdates;
  db::StreamSummary StreamSummary;
  auto FmtFields() const {
    return base::Fields(
        "Bookmark", Bookmark, "StmntType", static_cast<int>(StmntType), "ServerName", ServerName,
        "Agent", Agent, "Major", Major, "Minor", Minor, "Counters", Counters, "TFirst", TFirst,
        "TLast", TLast, "Plan", Plan, "ProfiledPlan", ProfiledPlan, "Notifications", Notifications,
        "GqlStatusObjects", GqlStatusObjects, "Database", Database, "ContainsSystemUpdates",
        ContainsSystemUpdates, "ContainsUpdates", ContainsUpdates, "StreamSummary", StreamSummary);
  }
  static constexpr std::string_view kFmtTypeName = "db.Summary";
};

}  // namespace zarvo::db
