#pragma once

// The router of a driver with a direct scheme: one server for everything. It has no routing
// table, so it names no home database: sessions then leave the choice to the server.

#include <string>

#include "driver/zarvo/session_router.h"

namespace zarvo {

class directRouter final : public sessionRouter {
 public:
  explicit directRouter(std::string address) : address_(std::move(address)) {}

  void CleanUp() override {}
  base::Result<std::string> GetNameOfDefaultDatabase(
      const base::Context& ctx, const std::vector<std::string>& bookmarks,
      const std::string& impersonatedUser, const internal::db::ReAuthToken& auth,
      std::shared_ptr<log::VaskLogger> vaskLogger) override;
  base::Result<std::vector<std::string>> GetOrUpdateReaders(
      const base::Context& ctx, const BookmarksSupplier& bookmarks,
      const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken& auth,
      std::shared_ptr<log::VaskLogger> vaskLogger, const RoutingTableUpdated& onUpdated) override;
  base::Result<std::vector<std::string>> GetOrUpdateWriters(
      const base::Context& ctx, const BookmarksSupplier& bookmarks,
      const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken& auth,
      std::shared_ptr<log::VaskLogger> vaskLogger, const RoutingTableUpdated& onUpdated) override;
  void Invalidate(const std::string& database) override {}
  void InvalidateReader(const std::string& database, const std::string& server) override {}
  void InvalidateServer(const std::string& server) override {}
  void InvalidateWriter(const std::string& database, const std::string& server) override {}
  std::vector<std::string> Readers(const std::string& database) override { return {address_}; }
  std::vector<std::string> Writers(const std::string& database) override { return {address_}; }

 private:
  const std::string address_;
};

}  // namespace zarvo
