#pragma once

// The router's view of the connection pool: it borrows a connection to one router address,
// reads a routing table over it and gives it back.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/db/requests.h"
#include "driver/log/logger.h"

namespace zarvo::internal::router {

class Pool {
 public:
  virtual ~Pool() = default;
  // Lends a connection to one of the servers `getServerNames` gives (asked anew at every pass
  // of the borrow loop). With `wait` set, a borrower finding every server at its limit waits
  // for a return until `ctx` ends. An idle connection unused for longer than
  // `idlenessTimeout` is reset before it is lent (0: always).
  virtual base::Result<std::shared_ptr<db::Connection>> Borrow(
      const base::Context& ctx, std::function<std::vector<std::string>()> getServerNames, bool wait,
      std::shared_ptr<log::VaskLogger> vaskLogger, base::Duration idlenessTimeout,
      const db::ReAuthToken& auth) = 0;
  // Gives a borrowed connection back.
  virtual void Return(const base::Context& ctx, std::shared_ptr<db::Connection> conn) = 0;
};

}  // namespace zarvo::internal::router
