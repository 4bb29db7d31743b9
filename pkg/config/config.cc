#include "pkg/config/config.h"

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "base/url.h"

namespace agent::config {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json ToJson(const T& value, bool uri) {
  if constexpr (std::is_same_v<T, std::string>) {
    return uri ? base::WithoutUserInfo(value) : value;
  } else if constexpr (std::is_same_v<T, SecretString>) {
    return SecretString::kRedacted;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return value;
  } else if constexpr (DescribedRecord<T>) {
    Json obj = Json::object();
    ForEachField<T>(
        [&](const auto& f) { obj[std::string(f.name)] = ToJson(value.*f.member, f.uri); });
    return obj;
  } else {
    static_assert(DescribedRecord<typename T::value_type>, "a list of records");
    Json list = Json::array();
    for (const auto& item : value) list.push_back(ToJson(item, false));
    return list;
  }
}

}  // namespace

bool EnvVarIsTruthy(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(lower.empty() || lower == "0" || lower == "no" || lower == "false");
}

bool Instance::QueryLogObfuscationDisabled() const {
  return EnvVarIsTruthy(QueryLogDisableObfuscation);
}
bool Instance::QueryLogIncludeAgentEnabled() const { return EnvVarIsTruthy(QueryLogIncludeAgent); }
bool Instance::QueryLogMinDurationFilterErrorsEnabled() const {
  return EnvVarIsTruthy(QueryLogMinDurationFilterErrors);
}

std::string MarshalJSON(const Config& cfg) {
  // Invalid UTF-8 in a setting is shown as U+FFFD rather than failing the whole record.
  return ToJson(cfg, false).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace agent::config
