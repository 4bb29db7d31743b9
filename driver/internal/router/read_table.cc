/*
 * Asks the routers in order for a table over one borrowed connection per attempt, remembering the
 * latest failure until a router answers, a failure proves final or the list runs out.
 */
#include "driver/internal/router/read_table.h"

#include "base/error.h"
#include "driver/db/zarvo_error.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"

namespace zarvo::internal::router {

base::Result<db::RoutingTable> readTable(const base::Context& ctx, Pool& pool,
                                         const std::vector<std::string>& routers,
                                         const std::map<std::string, std::string>& routerContext,
                                         base::Duration idlenessTimeout,
                                         const tableRequest& request) {
  // An empty router list never enters the loop, so this error, with no cause and no router name,
  // is what the caller gets.
  base::Error err = base::MakeError<errorutil::ReadRoutingTableError>(nullptr, "");
  for (const std::string& router : routers) {
    base::Error failure;
    base::Result<std::shared_ptr<db::Connection>> conn = pool.Borrow(
        ctx, [&router] { return std::vector<std::string>{router}; }, true, request.vaskLogger,
        idlenessTimeout, request.auth);
    if (conn) {
      base::Result<db::RoutingTable> table = (*conn)->GetRoutingTable(
          ctx, routerContext, request.bookmarks, request.database, request.impersonatedUser);
      // Comes before the result is checked, so a failed request gives its connection back too.
      pool.Return(ctx, std::move(*conn));
      if (table) return table;
      failure = table.error();
    } else {
      // Here the pool's own error is dropped in favour of the context's, and no further router is
      // tried.
      if (ctx.IsDone()) {
        return base::MakeError<errorutil::ReadRoutingTableError>(ctx.Err(), router);
      }
      failure = conn.error();
    }
    if (errorutil::IsFatalDuringDiscovery(failure)) return failure;
    err = dynamic_cast<const zarvo::db::ZarvoError*>(failure.get()) != nullptr
              ? failure
              : base::MakeError<errorutil::ReadRoutingTableError>(failure, router);
  }
  return err;
}

}  // namespace zarvo::internal::router
