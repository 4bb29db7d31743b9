#pragma once

// What callers hand to a Connection and what it hands back: the query and transaction
// requests, the opaque transaction and stream handles, the credentials record, the routing
// answer, a session's database choice and the notification filter.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "driver/auth/token_manager.h"
#include "driver/db/summary.h"
#include "driver/dbtype/value.h"
#include "driver/notifications/notifications.h"

namespace zarvo::internal::db {

// A query: its text, parameters and the records to pull per batch (0: 1000; negative: all).
struct Command {
  std::string Quorel;
  dbtype::Map Params;
  int64_t FetchSize = 0;
};

// 1 is read (the connections send "mode" "r"); any other value is write.
using AccessMode = int;
inline constexpr AccessMode ReadMode = 1;
inline constexpr AccessMode WriteMode = 0;

// Which notifications the server is to report.
struct NotificationConfig {
  notifications::NotificationMinimumSeverityLevel MinSev;
  notifications::NotificationDisabledCategories DisCats;
  notifications::NotificationDisabledClassifications DisClas;

  // Writes the filter into the metadata of HELLO, BEGIN or RUN for protocol `version`:
  // a non-empty MinSev under "notifications_minimum_severity"; the disabled entries under
  // "notifications_disabled_categories" before minor version 5, else under
  // "notifications_disabled_classifications": an empty list when either "none" flag is set,
  // otherwise the classification list when given, else the category list when given, else
  // nothing.
  void ToMeta(dbtype::Map& meta, const zarvo::db::ProtocolVersion& version) const;
};

struct TxConfig {
  AccessMode Mode = WriteMode;
  std::vector<std::string> Bookmarks;
  // Sent as whole milliseconds rounded up, and only when that is above zero; the driver above
  // uses Duration::Min() for "not set".
  base::Duration Timeout;
  std::string ImpersonatedUser;
  dbtype::Map Meta;
  internal::db::NotificationConfig NotificationConfig;
};

// Names the explicit transaction that TxBegin opened (the connections use the Unix time in
// seconds at BEGIN). A handle that is not the connection's current one is refused with
// "invalid transaction handle".
using TxHandle = int64_t;

// Names one result stream of one connection; opaque to callers. A handle the connection did
// not make is refused with "invalid stream handle".
using StreamHandle = std::any;

// Where the credentials come from, and how.
struct ReAuthToken {
  std::shared_ptr<zarvo::auth::TokenManager> Manager;
  bool FromSession = false;  // given for this session rather than for the driver
  bool ForceReAuth = false;  // authenticate again even when the token is unchanged
};

// A session's choice of database.
struct DatabaseSelection {
  std::string Name;  // empty: the user's home database
  bool IsHomeDbGuess = false;
  std::string ImpersonatedUser;
  std::string HomeDbCacheKey;
};

struct RoutingTable {
  int64_t TimeToLive = 0;  // seconds
  std::string DatabaseName;
  std::vector<std::string> Routers;
  std::vector<std::string> Readers;
  std::vector<std::string> Writers;
};

}  // namespace zarvo::internal::db
