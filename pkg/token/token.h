#pragma once

// Bearer-token credentials for the calls to the management server. Before a call opens, the
// credentials give its request metadata: "authorization: Bearer <token>". The token comes
// from the token endpoint (a POST of the client id and secret as JSON over https, with the
// link's trusted roots and no proxy) and is cached for an hour. The link makes a new object
// for every connection, so every connection starts with a fresh token request.
//
//   auto creds = token::New(cfg.Token.URL, cfg.Token.ClientID, cfg.Token.ClientSecret.Reveal(),
//                           tls);
//   base::Result<token::Metadata> md = creds->GetRequestMetadata(ctx);
//
// Safe for use from several tasks at once: one token request is in flight at a time; callers
// that wait for it meanwhile use the token it brought.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/token/tls_config.h"

namespace agent::token {

// How long a token is used after it was received.
inline constexpr base::Duration kTokenLifetime = base::Duration::FromSeconds(3600);
// The longest a token request may take.
inline constexpr base::Duration kRequestTimeout = base::Duration::FromSeconds(10);
// The most bytes of an error reply's body quoted in the error text.
inline constexpr size_t kMaxQuotedBody = 1024;

// Request metadata: key to value (keys in lower case, as the transport sends them).
using Metadata = std::map<std::string, std::string>;

// A token and the time it stops being used.
struct credential {
  std::string token;
  base::Time expires;

  // True when the token is not empty and `now` is not after `expires` (no safety margin).
  bool isValid(base::Time now) const { return !token.empty() && now <= expires; }
};

class token {
 public:
  token(std::string url, std::string clientID, std::string clientSecret,
        std::shared_ptr<const TLSConfig> tlsConfig, std::shared_ptr<base::Clock> clock);
  token(const token&) = delete;
  token& operator=(const token&) = delete;

  // The metadata for a call being opened: {"authorization": "Bearer <token>"}, from the cache
  // while its token is valid, else from a new token request bound to `ctx` and to
  // kRequestTimeout. The call's URIs are not used. Errors:
  //   "unable to marshal request body: %w", "can't create oauth request %w",
  //   "oauth request failure %w", "can't decode oauth %w",
  //   "oauth bad response, expected status code (200) but got (%d): <%s>" (body capped).
  base::Result<Metadata> GetRequestMetadata(const base::Context& ctx,
                                            std::span<const std::string> uri = {});

  // False: the credentials do not demand an encrypted channel (the link always uses TLS).
  bool RequireTransportSecurity() const { return false; }

  // The error of the latest failed GetRequestMetadata; null once one succeeded.
  base::Error LastError();

  // Waits until no token request is in flight (or `ctx` ends), then returns LastError. A
  // caller whose call gave up on a deadline learns whether a token request was the cause.
  base::Error Settle(const base::Context& ctx);

 private:
  base::Result<credential> requestToken(const base::Context& ctx);

  const std::string url_;
  const std::string clientID_;
  const std::string clientSecret_;
  const std::shared_ptr<const TLSConfig> tlsConfig_;
  const std::shared_ptr<base::Clock> clock_;
  // One slot: taken by the task whose token request is in flight.
  const base::Chan<int> requesting_{1};

  base::Mutex mu_;
  std::optional<credential> cachedCredential_ ABSL_GUARDED_BY(mu_);
  base::Error lastError_ ABSL_GUARDED_BY(mu_);
};

// New credentials without a cached token. `tlsConfig` is shared with the link (null: the
// system's trust store); `clock` times the cache (null: the system clock).
std::shared_ptr<token> New(std::string url, std::string clientID, std::string clientSecret,
                           std::shared_ptr<const TLSConfig> tlsConfig,
                           std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace agent::token
