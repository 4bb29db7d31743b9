#pragma once

// Casts of one record value to the type a caller expects. They convert nothing between kinds
// (an integer is no float, a float no integer); only Bool also reads the texts true, false, t,
// f, 1 and 0 in any letter case.

#include <string>
#include <vector>

#include "base/result.h"
#include "driver/dbtype/value.h"

namespace agent::services::db {

// A text: "not a string value: '%v'".
base::Result<std::string> String(const zarvo::dbtype::Value& v);
// A boolean, or a boolean text: "not a boolean value: '%s'" for another text, "not a boolean
// value: '%v'" for another kind.
base::Result<bool> Bool(const zarvo::dbtype::Value& v);
// A 64-bit float: "not a float value: '%v'".
base::Result<double> Float(const zarvo::dbtype::Value& v);
// A 64-bit integer: "not an int value: '%v'".
base::Result<int64_t> Integer(const zarvo::dbtype::Value& v);
// A list: "not a slice value: '%v'".
base::Result<zarvo::dbtype::List> Slice(const zarvo::dbtype::Value& v);
// A list of texts, in order: Slice's error, or "unable to cast element at index '%d': %w" with
// String's error.
base::Result<std::vector<std::string>> StringSlice(const zarvo::dbtype::Value& v);

}  // namespace agent::services::db
