#pragma once

// The configuration listing: the server, token, TLS and instance settings as key, value,
// description and advice, with secrets masked, built from the records' field tables
// (pkg/config/field.h) so that a new setting is listed without touching this code.

#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/fmt.h"
#include "base/result.h"
#include "base/url.h"
#include "pkg/config/config.h"
#include "pkg/proto/agent.pb.h"

namespace agent::events {

// What a secret setting is listed as, whatever its value (the empty text included).
inline constexpr std::string_view kMaskedValue = "******";

// The listing of cfg: the Server record under "CONFIG_SERVER", Token under "CONFIG_TOKEN", TLS
// under "CONFIG_TLS", then each instance under "CONFIG_INSTANCE_%d" numbered from 1. The
// top-level settings are not listed. Fails on a setting that is not text.
base::Result<ConfigurationListing> configToConfigurationListing(const config::Config& cfg);

// Appends one parameter per field of `record`, in the table's order: key "<prefix>_<env key>",
// the value ("******" for a secret, a URI without its user-info), the description, and the advice
// "Omitted value - <text>" when the value is empty and the field says what an empty value means. A
// field that is not text ends the listing with "failed to parse value of field <%s> with key <%s>
// as a string".
template <config::DescribedRecord R>
base::Error reflectStringStruct(const R& record,
                                google::protobuf::RepeatedPtrField<ConfigurationParameter>* list,
                                std::string_view prefix) {
  return config::ForEachFieldUntilError<R>([&](const auto& field) -> base::Error {
    using T = typename std::remove_cvref_t<decltype(field)>::Type;
    std::string value;
    if constexpr (std::is_same_v<T, std::string>) {
      value = record.*field.member;
    } else if constexpr (std::is_same_v<T, config::SecretString>) {
      value = (record.*field.member).Reveal();
    } else {
      return base::Errorf("failed to parse value of field <%s> with key <%s> as a string",
                          field.name, field.env_key);
    }
    ConfigurationParameter* p = list->Add();
    p->set_key(base::Sprintf("%s_%s", prefix, field.env_key));
    if (value.empty() && !field.if_empty.empty()) {
      p->set_advice(base::Sprintf("Omitted value - %s", field.if_empty));
    }
    if (field.Secret()) value = kMaskedValue;
    if (field.uri) value = base::WithoutUserInfo(value);
    p->set_value(std::move(value));
    p->set_description(std::string(field.description));
    return nullptr;
  });
}

}  // namespace agent::events
