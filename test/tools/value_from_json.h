#pragma once

// Query parameters for vask-query: driver values from the JSON forms of value_json.h.

#include <string_view>

#include "base/result.h"
#include "driver/dbtype/value.h"
#include "nlohmann/json.hpp"

namespace agent::test::tools {

// The value a JSON form stands for: plain JSON as its kind (integers as integers, other
// numbers as floats), and the one-key objects of kValueForms for floats that JSON lacks, bytes,
// points and the temporal kinds. Graph values and "$invalid" are not parameters: an error, as
// is a malformed form.
base::Result<zarvo::dbtype::Value> ValueFromJson(const nlohmann::json& j);

// "NAME=JSON" as the parameter's name and value.
base::Result<std::pair<std::string, zarvo::dbtype::Value>> ParseParam(std::string_view arg);

}  // namespace agent::test::tools
