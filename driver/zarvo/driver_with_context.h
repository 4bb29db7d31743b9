/*
 * Declares the concrete driver, which is default-constructed first and has its public fields
 * filled afterwards. IsEncrypted and Target answer straight from those fields, while the pool is
 * the one field tied to the mutex. The bookmark manager is kept next to a once flag, and
 * deferredClose folds the error of closing a session into an earlier one.
 */
#pragma once

// The driver object behind DriverWithContext.

#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "driver/internal/connector/connector.h"
#include "driver/internal/homedb/cache.h"
#include "driver/internal/pool/pool.h"
#include "driver/zarvo/driver.h"
#include "driver/zarvo/session_router.h"

namespace zarvo {

class driverWithContext final : public DriverWithContext {
 public:
  driverWithContext() = default;

  base::Error Close(const base::Context &ctx) override;
  std::shared_ptr<BookmarkManager> ExecuteQueryBookmarkManager() override;
  base::Result<std::shared_ptr<ServerInfo>> GetServerInfo(const base::Context &ctx) override;
  // Dereferences connector, so that field must be filled before the first call. SkipEncryption set
  // to true makes this false.
  bool IsEncrypted() const override { return !connector->SkipEncryption; }
  std::shared_ptr<SessionWithContext> NewSession(const base::Context &ctx,
                                                 SessionConfig config) override;
  base::URL Target() const override { return target; }
  base::Error VerifyAuthentication(const base::Context &ctx,
                                   std::optional<internal::auth::Token> token) override;
  base::Error VerifyConnectivity(const base::Context &ctx) override;

  // Filled by NewDriverWithContext.
  base::URL target;
  std::shared_ptr<const config::Config> config;
  base::Mutex mut;
  // Clang's thread-safety analysis reports code that touches this pointer without holding mut; the
  // other fields carry no such annotation.
  std::shared_ptr<internal::pool::Pool> pool ABSL_GUARDED_BY(mut);
  std::shared_ptr<const internal::connector::Connector> connector;
  std::shared_ptr<sessionRouter> router;
  std::string logId;
  std::shared_ptr<log::Logger> log;
  std::shared_ptr<zarvo::auth::TokenManager> auth;
  std::shared_ptr<internal::homedb::Cache> cache;

 private:
  // A std::once_flag can be neither copied nor moved, so the driver cannot be either.
  std::once_flag executeQueryBookmarkManagerInitializer_;
  std::shared_ptr<BookmarkManager> executeQueryBookmarkManager_;
};

// Closes `closer` under `ctx` and joins its error to `previous`
// (CombineErrors).
base::Error deferredClose(const base::Context &ctx, SessionWithContext &closer,
                          const base::Error &previous);

}  // namespace zarvo
