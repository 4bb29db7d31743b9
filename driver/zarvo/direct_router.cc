/*
 * Each lookup is answered from the one address fixed at construction, with no network traffic, no
 * waiting and no failure path. Context, bookmarks, database, credentials and logger do not affect
 * the answers, so their parameters stay unnamed.
 */
#include "driver/zarvo/direct_router.h"

namespace zarvo {

base::Result<std::string> directRouter::GetNameOfDefaultDatabase(const base::Context&,
                                                                 const std::vector<std::string>&,
                                                                 const std::string&,
                                                                 const internal::db::ReAuthToken&,
                                                                 std::shared_ptr<log::VaskLogger>) {
  // The empty name is a success, not an error, so the result converts to true.
  return std::string();
}

base::Result<std::vector<std::string>> directRouter::GetOrUpdateReaders(
    const base::Context&, const BookmarksSupplier&, const internal::db::DatabaseSelection&,
    const internal::db::ReAuthToken&, std::shared_ptr<log::VaskLogger>,
    const RoutingTableUpdated&) {
  // The update callback is not called, because no table was fetched.
  return std::vector<std::string>{address_};
}

base::Result<std::vector<std::string>> directRouter::GetOrUpdateWriters(
    const base::Context&, const BookmarksSupplier&, const internal::db::DatabaseSelection&,
    const internal::db::ReAuthToken&, std::shared_ptr<log::VaskLogger>,
    const RoutingTableUpdated&) {
  return std::vector<std::string>{address_};
}

}  // namespace zarvo
