// The identity under which the home-database cache keeps a session's guess.

#include <cmath>
#include <optional>
#include <string>

#include "absl/strings/escaping.h"
#include "base/fmt.h"
#include "driver/internal/homedb/cache.h"
#include "nlohmann/json.hpp"

namespace zarvo::internal::homedb {

namespace {

using json = nlohmann::json;  // objects keep their keys in ascending order

// The JSON form of a token value. Texts, numbers, booleans, null, lists and maps map onto
// JSON; bytes become base64 text; the temporal, spatial and graph values their text form.
base::Result<json> toJson(const dbtype::Value& v);

base::Result<json> toJson(const dbtype::Map& m) {
  json out = json::object();
  for (const auto& [k, e] : m) {
    base::Result<json> j = toJson(e);
    if (!j) return j.error();
    out[k] = std::move(*j);
  }
  return out;
}

base::Result<json> toJson(const dbtype::Value& v) {
  return v.Visit([&v](const auto& alt) -> base::Result<json> {
    using T = std::remove_cvref_t<decltype(alt)>;
    if constexpr (std::is_same_v<T, std::monostate>) {
      return json(nullptr);
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                         std::is_same_v<T, std::string>) {
      return json(alt);
    } else if constexpr (std::is_same_v<T, double>) {
      if (!std::isfinite(alt)) return base::Errorf("json: unsupported value: %v", alt);
      return json(alt);
    } else if constexpr (std::is_same_v<T, dbtype::Bytes>) {
      return json(absl::Base64Escape(std::string(alt.begin(), alt.end())));
    } else if constexpr (std::is_same_v<T, dbtype::List>) {
      json out = json::array();
      for (const dbtype::Value& e : alt) {
        base::Result<json> j = toJson(e);
        if (!j) return j.error();
        out.push_back(std::move(*j));
      }
      return out;
    } else if constexpr (std::is_same_v<T, dbtype::Map>) {
      return toJson(alt);
    } else {
      return json(v.String());
    }
  });
}

// {"scheme":<scheme>,"tokens":<the whole token>}, compact.
base::Result<std::string> jsonKey(const std::string& scheme, const dbtype::Map& tokens) {
  base::Result<json> t = toJson(tokens);
  if (!t) return t.error();
  json out = json::object();
  out["scheme"] = scheme;
  out["tokens"] = std::move(*t);
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The token's entry `key` when it is a text.
std::optional<std::string> text(const dbtype::Map& tokens, const std::string& key) {
  const auto it = tokens.find(key);
  if (it == tokens.end()) return std::nullopt;
  const std::string* s = it->second.As<std::string>();
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace

base::Result<std::string> Cache::ComputeKey(const std::string& impersonatedUser,
                                            const auth::Token* sessionToken) {
  if (!impersonatedUser.empty()) return "basic:" + impersonatedUser;
  if (sessionToken == nullptr) return std::string("DEFAULT");
  const dbtype::Map& tokens = sessionToken->Tokens;
  const std::optional<std::string> scheme = text(tokens, "scheme");
  if (!scheme) return jsonKey("unknown", tokens);
  if (*scheme == "none") return std::string("none");
  if (*scheme == "basic") return "basic:" + text(tokens, "principal").value_or("");
  if (*scheme == "bearer" || *scheme == "kerberos") {
    const std::optional<std::string> credentials = text(tokens, "credentials");
    if (!credentials) return jsonKey("unknown", tokens);
    return *scheme + ":" + *credentials;
  }
  return jsonKey(*scheme, tokens);
}

}  // namespace zarvo::internal::homedb
