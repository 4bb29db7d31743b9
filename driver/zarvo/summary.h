#pragma once

// What a consumed result tells about its query: update counters, timings, statement type, plan
// or profile, notifications and GQL statuses, the database that ran it and the server that
// answered. Each is a small read-only interface; the driver's implementations are views over
// the summary record the connection delivered (summary_views.h, result_summary.h).
//
// Views keep the summary record they read alive, so anything handed out stays valid for as
// long as the caller holds it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "driver/db/summary.h"
#include "driver/dbtype/value.h"
#include "driver/notifications/notifications.h"

namespace zarvo {

using ProtocolVersion = db::ProtocolVersion;

// The kind of statement a query was: 1 read, 2 read-write, 3 write, 4 schema write; 0 when the
// server did not say.
class StatementType {
 public:
  constexpr StatementType() = default;
  constexpr explicit StatementType(int value) : value_(value) {}
  constexpr int Value() const { return value_; }
  // "r", "rw", "w", "s"; the empty text for any other value.
  std::string String() const;
  friend constexpr bool operator==(StatementType, StatementType) = default;

 private:
  int value_ = 0;
};

inline constexpr StatementType StatementTypeUnknown{0};
inline constexpr StatementType StatementTypeReadOnly{1};
inline constexpr StatementType StatementTypeReadWrite{2};
inline constexpr StatementType StatementTypeWriteOnly{3};
inline constexpr StatementType StatementTypeSchemaWrite{4};

// Where in the query text a notification or status points.
class InputPosition {
 public:
  virtual ~InputPosition() = default;
  virtual int64_t Column() const = 0;
  virtual int64_t Line() const = 0;
  virtual int64_t Offset() const = 0;
};

class DatabaseInfo {
 public:
  virtual ~DatabaseInfo() = default;
  virtual const std::string& Name() const = 0;
};

class ServerInfo {
 public:
  virtual ~ServerInfo() = default;
  virtual const std::string& Address() const = 0;
  virtual const std::string& Agent() const = 0;
  virtual zarvo::ProtocolVersion ProtocolVersion() const = 0;
};

class Query {
 public:
  virtual ~Query() = default;
  virtual const dbtype::Map& Parameters() const = 0;
  virtual const std::string& Text() const = 0;
};

class Plan {
 public:
  virtual ~Plan() = default;
  virtual const dbtype::Map& Arguments() const = 0;
  virtual std::vector<std::shared_ptr<const Plan>> Children() const = 0;
  virtual const std::vector<std::string>& Identifiers() const = 0;
  virtual const std::string& Operator() const = 0;
};

class ProfiledPlan {
 public:
  virtual ~ProfiledPlan() = default;
  virtual const dbtype::Map& Arguments() const = 0;
  virtual std::vector<std::shared_ptr<const ProfiledPlan>> Children() const = 0;
  virtual int64_t DbHits() const = 0;
  virtual const std::vector<std::string>& Identifiers() const = 0;
  virtual const std::string& Operator() const = 0;
  virtual double PageCacheHitRatio() const = 0;
  virtual int64_t PageCacheHits() const = 0;
  virtual int64_t PageCacheMisses() const = 0;
  virtual int64_t Records() const = 0;
  virtual int64_t Time() const = 0;
};

class Notification {
 public:
  virtual ~Notification() = default;
  // The category, mapped: a text outside the known set reads "UNKNOWN".
  virtual notifications::NotificationCategory Category() const = 0;
  virtual const std::string& Code() const = 0;
  virtual const std::string& Description() const = 0;
  // Null when the notification has no position; valid as long as this notification.
  virtual const InputPosition* Position() const = 0;
  virtual const std::string& RawCategory() const = 0;
  virtual const std::string& RawSeverityLevel() const = 0;
  // The severity text as received.
  virtual const std::string& Severity() const = 0;
  // The severity, mapped: "WARNING", "INFORMATION" or "UNKNOWN".
  virtual notifications::NotificationSeverity SeverityLevel() const = 0;
  virtual const std::string& Title() const = 0;
};

class GqlStatusObject {
 public:
  virtual ~GqlStatusObject() = default;
  // The classification, mapped like a notification's category.
  virtual notifications::NotificationClassification Classification() const = 0;
  virtual const dbtype::Map& DiagnosticRecord() const = 0;
  virtual const std::string& GqlStatus() const = 0;
  virtual bool IsNotification() const = 0;
  // Null when the status has no position; valid as long as this status.
  virtual const InputPosition* Position() const = 0;
  virtual const std::string& RawClassification() const = 0;
  // The diagnostic record as "map[k:v ...]", keys in ascending order.
  virtual std::string RawDiagnosticRecord() const = 0;
  virtual const std::string& RawSeverity() const = 0;
  // The severity, mapped: "WARNING", "INFORMATION" or "UNKNOWN".
  virtual notifications::NotificationSeverity Severity() const = 0;
  virtual const std::string& StatusDescription() const = 0;
};

// The update counters; each is 0 when the server did not report it.
class Counters {
 public:
  virtual ~Counters() = default;
  virtual int64_t ConstraintsAdded() const = 0;
  virtual int64_t ConstraintsRemoved() const = 0;
  // The server's flag when it sent one, else whether "system-updates" is above 0.
  virtual bool ContainsSystemUpdates() const = 0;
  // The server's flag when it sent one, else whether any other counter is above 0.
  virtual bool ContainsUpdates() const = 0;
  virtual int64_t IndexesAdded() const = 0;
  virtual int64_t IndexesRemoved() const = 0;
  virtual int64_t LabelsAdded() const = 0;
  virtual int64_t LabelsRemoved() const = 0;
  virtual int64_t NodesCreated() const = 0;
  virtual int64_t NodesDeleted() const = 0;
  virtual int64_t PropertiesSet() const = 0;
  virtual int64_t RelationshipsCreated() const = 0;
  virtual int64_t RelationshipsDeleted() const = 0;
  virtual int64_t SystemUpdates() const = 0;
};

class ResultSummary {
 public:
  virtual ~ResultSummary() = default;
  // Valid as long as this summary.
  virtual const zarvo::Counters& Counters() const = 0;
  // Null when the server named no database.
  virtual std::shared_ptr<const DatabaseInfo> Database() const = 0;
  // The server's statuses in its order; for servers that send none, statuses made from the
  // notifications and the stream's outcome, ordered no data first, then warnings, successes
  // and informational ones.
  virtual std::vector<std::shared_ptr<const GqlStatusObject>> GqlStatusObjects() const = 0;
  // The server's notifications; for servers that send statuses only, those statuses that are
  // notifications.
  virtual std::vector<std::shared_ptr<const Notification>> Notifications() const = 0;
  // Null when absent.
  virtual std::shared_ptr<const zarvo::Plan> Plan() const = 0;
  virtual std::shared_ptr<const ProfiledPlan> Profile() const = 0;
  // Valid as long as this summary.
  virtual const zarvo::Query& Query() const = 0;
  virtual base::Duration ResultAvailableAfter() const = 0;
  virtual base::Duration ResultConsumedAfter() const = 0;
  // Valid as long as this summary.
  virtual const ServerInfo& Server() const = 0;
  virtual zarvo::StatementType StatementType() const = 0;
};

}  // namespace zarvo
