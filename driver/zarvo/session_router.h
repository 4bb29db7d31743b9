#pragma once

// What a session needs of a router: the readers or writers of its database, the name of the
// user's home database, and ways to forget servers. The routing-table keeper and the direct
// driver's single-address router implement it; it is also the pool's view of the router.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/internal/db/requests.h"
#include "driver/internal/pool/pool_router.h"
#include "driver/log/logger.h"

namespace zarvo {

// Gives the bookmarks a routing-table request waits for.
using BookmarksSupplier =
    std::function<base::Result<std::vector<std::string>>(const base::Context& ctx)>;
// Told the name of a database whose routing table was just read.
using RoutingTableUpdated = std::function<void(const std::string& database)>;

class sessionRouter : public internal::pool::poolRouter {
 public:
  virtual void CleanUp() = 0;
  virtual base::Result<std::string> GetNameOfDefaultDatabase(
      const base::Context& ctx, const std::vector<std::string>& bookmarks,
      const std::string& impersonatedUser, const internal::db::ReAuthToken& auth,
      std::shared_ptr<log::VaskLogger> vaskLogger) = 0;
  virtual base::Result<std::vector<std::string>> GetOrUpdateReaders(
      const base::Context& ctx, const BookmarksSupplier& bookmarks,
      const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken& auth,
      std::shared_ptr<log::VaskLogger> vaskLogger, const RoutingTableUpdated& onUpdated) = 0;
  virtual base::Result<std::vector<std::string>> GetOrUpdateWriters(
      const base::Context& ctx, const BookmarksSupplier& bookmarks,
      const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken& auth,
      std::shared_ptr<log::VaskLogger> vaskLogger, const RoutingTableUpdated& onUpdated) = 0;
  virtual void Invalidate(const std::string& database) = 0;
  // The servers of the database's valid table, copied; empty when there is none.
  virtual std::vector<std::string> Readers(const std::string& database) = 0;
  virtual std::vector<std::string> Writers(const std::string& database) = 0;
};

}  // namespace zarvo
