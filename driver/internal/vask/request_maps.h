#pragma once

// The maps that HELLO, BEGIN, RUN and ROUTE carry, with the entries each protocol version
// takes. The connections build them after their own checks (a feature the version lacks is
// refused before anything is built).
//
// HELLO:
//   "user_agent"            every version
//   "routing"               4 and 5, when a routing context is given
//   "patch_vask" ["utc"]    4.3 and 4.4
//   "vask_agent"            5.3 and later: {"product", "platform", "language"}
//   the token's entries     3, 4 and 5.0 (later versions send them in LOGON), each only when
//                           HELLO has no entry of that name yet
//   notification filters    5
//
// Transaction metadata (BEGIN, and RUN outside an explicit transaction):
//   "mode" "r"              a read transaction; a write transaction has no "mode"
//   "bookmarks"             when there are any
//   "tx_timeout"            whole milliseconds rounded up, when that is above zero
//   "tx_metadata"           when it has entries
//   "db", "imp_user"        4 and 5 (impersonation is refused below 4.4), when not empty
//   notification filters    5

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "driver/db/summary.h"
#include "driver/dbtype/value.h"
#include "driver/internal/db/requests.h"
#include "driver/internal/vaskagent/vaskagent.h"
#include "driver/log/logger.h"

namespace zarvo::internal::vask {

// What HELLO is made of.
struct helloFields {
  zarvo::db::ProtocolVersion version;
  std::string userAgent;
  std::map<std::string, std::string> routingContext;  // empty: a direct connection
  dbtype::Map token;                                  // the authentication token's entries
  vaskagent::VaskAgent vaskAgent;
  db::NotificationConfig notificationConfig;
};

// The HELLO map for `f.version`.
dbtype::Map newHelloMap(const helloFields& f);

// The transaction settings of a protocol-3 connection.
struct internalTx3 {
  db::AccessMode mode = db::WriteMode;
  std::vector<std::string> bookmarks;
  base::Duration timeout = base::Duration::Min();  // not set
  dbtype::Map txMeta;

  // A time-out with a fraction of a millisecond is rounded up, with an info record under
  // "vask3" and `log_id`.
  dbtype::Map toMeta(log::Logger& logger, std::string_view log_id) const;
};

// The transaction settings of a protocol-4 connection, which names the database and the
// impersonated user.
struct internalTx4 {
  db::AccessMode mode = db::WriteMode;
  std::vector<std::string> bookmarks;
  base::Duration timeout = base::Duration::Min();
  dbtype::Map txMeta;
  std::string databaseName;
  std::string impersonatedUser;

  // As internalTx3's, and "db" and "imp_user"; the record goes under "vask4".
  dbtype::Map toMeta(log::Logger& logger, std::string_view log_id) const;
};

// The transaction settings of a protocol-5 connection, which also filters notifications.
struct internalTx5 {
  db::AccessMode mode = db::WriteMode;
  std::vector<std::string> bookmarks;
  base::Duration timeout = base::Duration::Min();
  dbtype::Map txMeta;
  std::string databaseName;
  std::string impersonatedUser;
  db::NotificationConfig notificationConfig;

  // As internalTx4's, and the notification filters for 5.`minor`; the record goes under
  // "vask5".
  dbtype::Map toMeta(log::Logger& logger, std::string_view log_id, int minor) const;
};

// The extras of ROUTE (4.4 and 5): "db" and "imp_user" when not empty.
dbtype::Map routeExtras(std::string_view database, std::string_view impersonated_user);

}  // namespace zarvo::internal::vask
