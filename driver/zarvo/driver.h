#pragma once

// The driver: made once per target URI, it owns the settings, the connection pool, the router
// and the home-database cache, and hands out sessions.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "driver/auth/token_manager.h"
#include "driver/config/config.h"
#include "driver/internal/auth/token.h"
#include "driver/zarvo/bookmarks.h"
#include "driver/zarvo/session.h"
#include "driver/zarvo/session_config.h"

namespace zarvo {

class DriverWithContext {
 public:
  virtual ~DriverWithContext() = default;

  // Closes the pool; connections still lent are closed when they come back. Never fails;
  // later calls do nothing.
  virtual base::Error Close(const base::Context& ctx) = 0;
  // The driver's shared bookmark manager, made on first use.
  virtual std::shared_ptr<BookmarkManager> ExecuteQueryBookmarkManager() = 0;
  virtual base::Result<std::shared_ptr<ServerInfo>> GetServerInfo(const base::Context& ctx) = 0;
  virtual bool IsEncrypted() const = 0;
  // Never fails: after Close, every operation of the session gives "Trying to create session on
  // closed driver".
  virtual std::shared_ptr<SessionWithContext> NewSession(const base::Context& ctx,
                                                         SessionConfig config) = 0;
  // The parsed target; a TCP host without a port has ":7687" added.
  virtual base::URL Target() const = 0;
  // Whether the server accepts `token` (none: the driver's credentials). Rejected credentials
  // come back as an InvalidAuthenticationError.
  virtual base::Error VerifyAuthentication(const base::Context& ctx,
                                           std::optional<internal::auth::Token> token) = 0;
  virtual base::Error VerifyConnectivity(const base::Context& ctx) = 0;
};

// A driver for `target` with the credentials of `auth` (none: no credentials) and the defaults
// changed by `configurers`. Fails on a bad URI, bad settings or a bad routing context.
base::Result<std::shared_ptr<DriverWithContext>> NewDriverWithContext(
    std::string_view target, std::shared_ptr<zarvo::auth::TokenManager> auth,
    const std::vector<config::Configurer>& configurers = {});

// "InvalidAuthenticationError: <inner>"; unwrapping gives the inner error.
class InvalidAuthenticationError final : public base::ErrorBase {
 public:
  explicit InvalidAuthenticationError(base::Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return inner_; }

 private:
  base::Error inner_;
};

}  // namespace zarvo
