/*
 * Adapts the records a connection delivered to the public summary interfaces. A view is made from
 * a shared pointer to its record, and its getters forward to that record, mostly returning
 * references into it. Plans and profiles hand out further views for their children, while
 * notifications and statuses inherit their position handling from one template. The constructors
 * check nothing, so a caller must pass a non-null pointer.
 */
#pragma once

// The views behind the summary interfaces. Each holds shared ownership of the record it reads
// (usually an aliasing pointer into the whole summary record), copies nothing and reads the
// fields when asked.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/db/summary.h"
#include "driver/zarvo/summary.h"

namespace zarvo {

// The name is a shared pointer to a string, which lets it point at a field inside a larger record
// and keep that record alive. Name dereferences it unchecked, so a summary without a database
// needs a null DatabaseInfo, not a view over a null name.
class databaseInfo final : public DatabaseInfo {
 public:
  explicit databaseInfo(std::shared_ptr<const std::string> name) : name_(std::move(name)) {}
  const std::string& Name() const override { return *name_; }

 private:
  std::shared_ptr<const std::string> name_;
};

// A server as the session's server-information probe found it.
class simpleServerInfo final : public ServerInfo {
 public:
  simpleServerInfo(std::string address, std::string agent, zarvo::ProtocolVersion version)
      : address_(std::move(address)), agent_(std::move(agent)), protocolVersion_(version) {}
  const std::string& Address() const override { return address_; }
  const std::string& Agent() const override { return agent_; }
  zarvo::ProtocolVersion ProtocolVersion() const override { return protocolVersion_; }

 private:
  // Unlike the record views, this one owns its strings, so it depends on no summary record or
  // connection. The references from Address and Agent last as long as this object.
  std::string address_;
  std::string agent_;
  zarvo::ProtocolVersion protocolVersion_;
};

// One node of a plan tree. The references it returns point into the shared record, so they stay
// valid while this view or another owner of that record lives.
class plan final : public Plan {
 public:
  explicit plan(std::shared_ptr<const db::Plan> p) : plan_(std::move(p)) {}
  const dbtype::Map& Arguments() const override { return plan_->Arguments; }
  std::vector<std::shared_ptr<const Plan>> Children() const override;
  const std::vector<std::string>& Identifiers() const override { return plan_->Identifiers; }
  const std::string& Operator() const override { return plan_->Operator; }

 private:
  // May point at a node inside its parent's Children vector; holding even one leaf then keeps the
  // whole owning record in memory.
  std::shared_ptr<const db::Plan> plan_;
};

// The profiled counterpart of plan, with the same ownership: child views share the record that
// contains them, and the counters are read straight from the node.
class profile final : public ProfiledPlan {
 public:
  explicit profile(std::shared_ptr<const db::ProfiledPlan> p) : profile_(std::move(p)) {}
  const dbtype::Map& Arguments() const override { return profile_->Arguments; }
  std::vector<std::shared_ptr<const ProfiledPlan>> Children() const override;
  int64_t DbHits() const override { return profile_->DbHits; }
  const std::vector<std::string>& Identifiers() const override { return profile_->Identifiers; }
  const std::string& Operator() const override { return profile_->Operator; }
  double PageCacheHitRatio() const override { return profile_->PageCacheHitRatio; }
  int64_t PageCacheHits() const override { return profile_->PageCacheHits; }
  int64_t PageCacheMisses() const override { return profile_->PageCacheMisses; }
  int64_t Records() const override { return profile_->Records; }
  int64_t Time() const override { return profile_->Time; }
  // The whole record as "%v" prints it: field values in declared order inside braces.
  std::string String() const;

 private:
  std::shared_ptr<const db::ProfiledPlan> profile_;
};

// Offset, line and column of a record's position; 0 when the record has none (callers reach
// them through Position, which is null then).
template <class R>
class positionOf : public InputPosition {
 public:
  int64_t Column() const override { return pos().Column; }
  int64_t Line() const override { return pos().Line; }
  int64_t Offset() const override { return pos().Offset; }

 protected:
  explicit positionOf(std::shared_ptr<const R> record) : record_(std::move(record)) {}
  // Hands out the view itself as the position, so nothing is allocated and the pointer dies with
  // the notification or status. The null result is what tells a missing position from a real one
  // at offset 0.
  const InputPosition* position() const { return record_->Position ? this : nullptr; }
  const R& record() const { return *record_; }

 private:
  // Falls back to a default position because the getters are public and can be called on the view
  // directly, without going through Position and its null check.
  db::InputPosition pos() const { return record_->Position.value_or(db::InputPosition{}); }
  std::shared_ptr<const R> record_;
};

// Inherits from two bases: the public interface, and the template that stores the record and
// doubles as the InputPosition. The template keeps record_ private, so the getters here go through
// record().
class notification final : public Notification, public positionOf<db::Notification> {
 public:
  explicit notification(std::shared_ptr<const db::Notification> n) : positionOf(std::move(n)) {}
  notifications::NotificationCategory Category() const override;
  const std::string& Code() const override { return record().Code; }
  const std::string& Description() const override { return record().Description; }
  const InputPosition* Position() const override { return position(); }
  const std::string& RawCategory() const override { return record().Category; }
  const std::string& RawSeverityLevel() const override { return record().Severity; }
  // The same field as RawSeverityLevel; only SeverityLevel maps it to a known level.
  const std::string& Severity() const override { return record().Severity; }
  notifications::NotificationSeverity SeverityLevel() const override;
  const std::string& Title() const override { return record().Title; }
};

// Built like notification, over a status record. The classification and severity are each offered
// twice: raw as received, and mapped by the methods defined out of line.
class gqlStatusObject final : public GqlStatusObject, public positionOf<db::GqlStatusObject> {
 public:
  explicit gqlStatusObject(std::shared_ptr<const db::GqlStatusObject> s)
      : positionOf(std::move(s)) {}
  notifications::NotificationClassification Classification() const override;
  const dbtype::Map& DiagnosticRecord() const override { return record().DiagnosticRecord; }
  const std::string& GqlStatus() const override { return record().GqlStatus; }
  bool IsNotification() const override { return record().IsNotification; }
  const InputPosition* Position() const override { return position(); }
  const std::string& RawClassification() const override { return record().Classification; }
  std::string RawDiagnosticRecord() const override;
  const std::string& RawSeverity() const override { return record().Severity; }
  notifications::NotificationSeverity Severity() const override;
  const std::string& StatusDescription() const override { return record().StatusDescription; }
};

}  // namespace zarvo
