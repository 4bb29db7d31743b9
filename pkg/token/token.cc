#include "pkg/token/token.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "base/ascii.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "pkg/token/http_post.h"

namespace agent::token {
namespace {

Metadata Header(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

// The body of the token request: {"client_id":...,"client_secret":...} in this order. Bytes
// that are not UTF-8 become U+FFFD rather than failing.
base::Result<std::string> RequestBody(const std::string& id, const std::string& secret) {
  try {
    nlohmann::ordered_json body;
    body["client_id"] = id;
    body["client_secret"] = secret;
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

// The token of the endpoint's reply: the first JSON value of the body must be an object (or
// null); its "token" member (matched exactly, else in any letter case) is a text or null.
// Other members are ignored; a missing token is the empty text.
base::Result<std::string> DecodeToken(const std::string& body) {
  nlohmann::json doc;
  try {
    std::istringstream in(body);
    in >> doc;
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) {
    return base::Errorf("cannot decode a JSON %s as the token reply", doc.type_name());
  }
  const nlohmann::json* value = nullptr;
  if (auto it = doc.find("token"); it != doc.end()) {
    value = &*it;
  } else {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (base::EqualsIgnoreCase(it.key(), "token")) {
        value = &it.value();
        break;
      }
    }
  }
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) {
    return base::Errorf("cannot decode a JSON %s as the token text", value->type_name());
  }
  return value->get<std::string>();
}

// The body text quoted in an error: at most kMaxQuotedBody bytes, cut at a character boundary.
std::string Quoted(const std::string& body) {
  if (body.size() <= kMaxQuotedBody) return body;
  return std::string(base::CutUtf8(body, kMaxQuotedBody)) + "...";
}

}  // namespace

token::token(std::string url, std::string clientID, std::string clientSecret,
             std::shared_ptr<const TLSConfig> tlsConfig, std::shared_ptr<base::Clock> clock)
    : url_(std::move(url)),
      clientID_(std::move(clientID)),
      clientSecret_(std::move(clientSecret)),
      tlsConfig_(tlsConfig ? std::move(tlsConfig) : std::make_shared<const TLSConfig>()),
      clock_(clock ? std::move(clock) : base::RealClock()) {}

std::shared_ptr<token> New(std::string url, std::string clientID, std::string clientSecret,
                           std::shared_ptr<const TLSConfig> tlsConfig,
                           std::shared_ptr<base::Clock> clock) {
  return std::make_shared<token>(std::move(url), std::move(clientID), std::move(clientSecret),
                                 std::move(tlsConfig), std::move(clock));
}

base::Error token::LastError() {
  base::MutexLock l(&mu_);
  return lastError_;
}

base::Result<Metadata> token::GetRequestMetadata(const base::Context& ctx,
                                                 std::span<const std::string> /*uri*/) {
  auto cached = [this]() -> std::optional<Metadata> {
    base::MutexLock l(&mu_);
    if (cachedCredential_ && cachedCredential_->isValid(clock_->Now())) {
      return Header(cachedCredential_->token);
    }
    return std::nullopt;
  };
  if (auto md = cached()) return *md;

  // One request at a time; a caller waiting for the slot gives up when its context ends.
  if (base::Error err = requesting_.Send(ctx, 0)) return err;
  struct Release {
    const base::Chan<int>& slot;
    ~Release() { slot.TryRecv(); }
  } release{requesting_};
  // A request that finished while this caller waited left a token it can use.
  if (auto md = cached()) return *md;

  base::Result<credential> fresh = requestToken(ctx);
  base::MutexLock l(&mu_);
  if (!fresh) {
    lastError_ = fresh.error();
    return fresh.error();
  }
  lastError_ = nullptr;
  cachedCredential_ = *fresh;
  return Header(fresh->token);
}

base::Error token::Settle(const base::Context& ctx) {
  if (requesting_.Send(ctx, 0)) return LastError();
  requesting_.TryRecv();
  return LastError();
}

base::Result<credential> token::requestToken(const base::Context& ctx) {
  base::Result<std::string> body = RequestBody(clientID_, clientSecret_);
  if (!body) return base::Errorf("unable to marshal request body: %w", body.error());
  if (base::Error err = CheckHttpsURL(url_)) {
    return base::Errorf("can't create oauth request %w", err);
  }
  base::Result<HttpReply> reply = PostJSON(ctx, url_, *body, *tlsConfig_, kRequestTimeout);
  if (!reply) return base::Errorf("oauth request failure %w", reply.error());
  if (reply->status != 200) {
    const std::string text = reply->body_error ? reply->body_error.Message() : Quoted(reply->body);
    return base::Errorf("oauth bad response, expected status code (%d) but got (%d): <%s>", 200,
                        reply->status, text);
  }
  if (reply->body_error) return base::Errorf("can't decode oauth %w", reply->body_error);
  base::Result<std::string> tok = DecodeToken(reply->body);
  if (!tok) return base::Errorf("can't decode oauth %w", tok.error());
  return credential{.token = std::move(*tok), .expires = clock_->Now() + kTokenLifetime};
}

}  // namespace agent::token
