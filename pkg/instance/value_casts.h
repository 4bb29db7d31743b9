#pragma once

// Casts that test a record value's kind and hand out the typed value, making no conversion
// between kinds (an integer is not a float). The query runners read every record value
// through them, so a value of the wrong kind becomes an error value instead of a wrong answer.
//
//   base::Result<std::string> name = casts::String(record->Values[0]);
//   if (!name) return base::Errorf("invalid name: %w", name.error());

#include <string>
#include <vector>

#include "base/result.h"
#include "driver/dbtype/value.h"

namespace agent::instance::casts {

// A text value. Otherwise "not a string value: '%v'".
base::Result<std::string> String(const zarvo::dbtype::Value& v);

// A boolean value, or a text that reads TRUE, T, 1, FALSE, F or 0 in any letter case.
// A text that is none of those: "not a boolean value: '%s'"; any other value:
// "not a boolean value: '%v'".
base::Result<bool> Bool(const zarvo::dbtype::Value& v);

// A list value. Otherwise "not a slice value: '%v'".
base::Result<zarvo::dbtype::List> Slice(const zarvo::dbtype::Value& v);

// A list of texts, in order. Not a list: the Slice error; an element that is no text:
// "unable to cast element at index '%d': %w" with the String error.
base::Result<std::vector<std::string>> StringSlice(const zarvo::dbtype::Value& v);

}  // namespace agent::instance::casts
