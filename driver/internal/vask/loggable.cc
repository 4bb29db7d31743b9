#include "driver/internal/vask/loggable.h"

#include <cmath>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "nlohmann/json.hpp"

namespace zarvo::internal::vask {
namespace {

// Keeps the order of insertion: a SUCCESS's fields come in their fixed order, and maps, which
// are inserted from sorted containers, in byte order.
using json = nlohmann::ordered_json;

// Values nested deeper than this are shown as their text (which is made without recursion), so
// that building and printing the JSON of a trace line stays within a bounded stack.
constexpr int kMaxJsonDepth = 16;

// Nothing when the value holds a double that JSON cannot express.
std::optional<json> ToJson(const dbtype::Value& v, int depth = 0);

std::optional<json> ToJson(const dbtype::Map& m, bool redact, int depth = 0) {
  json out = json::object();
  for (const auto& [k, v] : m) {
    if (redact && k == "credentials") {
      out[k] = "<redacted>";
      continue;
    }
    std::optional<json> e = ToJson(v, depth + 1);
    if (!e) return std::nullopt;
    out[k] = std::move(*e);
  }
  return out;
}

std::optional<json> ToJson(const dbtype::List& l, int depth = 0) {
  json out = json::array();
  for (const dbtype::Value& e : l) {
    std::optional<json> j = ToJson(e, depth + 1);
    if (!j) return std::nullopt;
    out.push_back(std::move(*j));
  }
  return out;
}

std::optional<json> ToJson(const dbtype::Value& v, int depth) {
  if (depth > kMaxJsonDepth) return json(v.String());
  return v.Visit([depth](const auto& alt) -> std::optional<json> {
    using T = std::remove_cvref_t<decltype(alt)>;
    if constexpr (std::is_same_v<T, std::monostate>) {
      return json(nullptr);
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                         std::is_same_v<T, std::string> || std::is_same_v<T, dbtype::Bytes>) {
      return json(alt);
    } else if constexpr (std::is_same_v<T, double>) {
      if (!std::isfinite(alt)) return std::nullopt;
      return json(alt);
    } else if constexpr (std::is_same_v<T, dbtype::List>) {
      return ToJson(alt, depth);
    } else if constexpr (std::is_same_v<T, dbtype::Map>) {
      return ToJson(alt, false, depth);
    } else {
      return json(dbtype::Value(alt).String());
    }
  });
}

std::string Serialize(const std::optional<json>& j) {
  if (!j) return "";
  // Text that is not UTF-8 is shown with replacement characters rather than dropped.
  return j->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Runs a rendering; a failure of the JSON library (memory) gives the empty text, as a value
// JSON cannot express does: a trace line never stops the connection.
template <class F>
std::string Render(F&& f) {
  try {
    return Serialize(f());
  } catch (const std::exception&) {
    return "";
  }
}

template <class T>
void PutIfSet(json& out, const char* key, const T& v) {
  if (!v.empty()) out[key] = v;
}

void PutIfPositive(json& out, const char* key, int64_t v) {
  if (v > 0) out[key] = v;
}

json RoutingTableJson(const internal::db::RoutingTable& rt) {
  json out = json::object();
  if (rt.TimeToLive != 0) out["ttl"] = rt.TimeToLive;
  PutIfSet(out, "db", rt.DatabaseName);
  PutIfSet(out, "routers", rt.Routers);
  PutIfSet(out, "readers", rt.Readers);
  PutIfSet(out, "writers", rt.Writers);
  return out;
}

}  // namespace

std::string loggableDictionary::String() const {
  return Render([&] { return ToJson(m, true); });
}

std::string loggableStringDictionary::String() const {
  return Render([&]() -> std::optional<json> {
    json out = json::object();
    for (const auto& [k, v] : m) out[k] = k == "credentials" ? "<redacted>" : v;
    return out;
  });
}

std::string loggableList::String() const {
  return Render([&] { return ToJson(l); });
}

std::string loggableStringList::String() const {
  return Render([&]() -> std::optional<json> { return json(l); });
}

std::string loggableSuccess::String() const {
  return Render([&]() -> std::optional<json> {
    json out = json::object();
    PutIfSet(out, "server", s.server);
    PutIfSet(out, "connection_id", s.connectionId);
    PutIfSet(out, "fields", s.fields);
    // -1 stands for "not sent", and 0 is left out as empty.
    PutIfPositive(out, "t_first", s.tfirst);
    PutIfSet(out, "bookmark", s.bookmark);
    PutIfPositive(out, "t_last", s.tlast);
    if (s.hasMore) out["has_more"] = true;
    PutIfSet(out, "db", s.db);
    PutIfPositive(out, "qid", s.qid);
    if (!s.configurationHints.empty()) {
      std::optional<json> hints = ToJson(s.configurationHints, false);
      if (!hints) return std::nullopt;
      out["hints"] = std::move(*hints);
    }
    if (s.routingTable) out["routing_table"] = RoutingTableJson(*s.routingTable);
    return out;
  });
}

std::string loggableFailure::String() const {
  return Render([&]() -> std::optional<json> {
    json out = json::object();
    out["code"] = e.Code();
    out["message"] = e.Msg;
    return out;
  });
}

}  // namespace zarvo::internal::vask
