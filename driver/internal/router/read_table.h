#pragma once

// One routing-table read: asks each of a list of routers in turn, over a connection borrowed
// for that router alone, until one answers.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "driver/internal/db/requests.h"
#include "driver/internal/router/pool.h"
#include "driver/log/logger.h"

namespace zarvo::internal::router {

// What a routing-table request asks for.
struct tableRequest {
  std::vector<std::string> bookmarks;
  std::string database;  // empty: the user's home database
  std::string impersonatedUser;
  db::ReAuthToken auth;
  std::shared_ptr<log::VaskLogger> vaskLogger;
};

// The first table a router in `routers` gives. A failure that ends discovery (a missing
// database, bad bookmarks, security, the call's own context) stops at once and comes back
// unchanged; so does a borrow that failed because ctx ended, named after its router. Otherwise
// the last failure: a server failure as it is, anything else named after its router. No
// routers: "Unable to retrieve routing table, no router provided".
base::Result<db::RoutingTable> readTable(const base::Context& ctx, Pool& pool,
                                         const std::vector<std::string>& routers,
                                         const std::map<std::string, std::string>& routerContext,
                                         base::Duration idlenessTimeout,
                                         const tableRequest& request);

}  // namespace zarvo::internal::router
