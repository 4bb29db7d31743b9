#include "driver/internal/vask/loggable.h"

#include <cmath>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "nlohmann/json.hpp"

namespace zarvo::internal::vask {
namespace {

using nlohmann::json;

// Nothing when the value holds a double that JSON cannot express.
std::optional<json> ToJson(const dbtype::Value& v);

std::optional<json> ToJson(const dbtype::Map& m, bool redact) {
  json out = json::object();
  for (const auto& [k, v] : m) {
    if (redact && k == "credentials") {
      out[k] = "<redacted>";
      continue;
    }
    std::optional<json> e = ToJson(v);
    if (!e) return std::nullopt;
    out[k] = std::move(*e);
  }
  return out;
}

std::optional<json> ToJson(const dbtype::Value& v) {
  return v.Visit([](const auto& alt) -> std::optional<json> {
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
      json out = json::array();
      for (const dbtype::Value& e : alt) {
        std::optional<json> j = ToJson(e);
        if (!j) return std::nullopt;
        out.push_back(std::move(*j));
      }
      return out;
    } else if constexpr (std::is_same_v<T, dbtype::Map>) {
      return ToJson(alt, false);
    } else {
      return json(dbtype::Value(alt).String());
    }
  });
}

std::string Serialize(const std::optional<json>& j) {
  if (!j) return "";
  try {
    // Text that is not UTF-8 is shown with replacement characters rather than dropped.
    return j->dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

std::string loggableDictionary::String() const {
  try {
    return Serialize(ToJson(m, true));
  } catch (const std::exception&) {
    return "";
  }
}

std::string loggableStringDictionary::String() const {
  try {
    json out = json::object();
    for (const auto& [k, v] : m) out[k] = k == "credentials" ? "<redacted>" : v;
    return Serialize(out);
  } catch (const std::exception&) {
    return "";
  }
}

std::string loggableStringList::String() const {
  try {
    return Serialize(json(l));
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace zarvo::internal::vask
