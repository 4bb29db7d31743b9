#pragma once

// Forward declarations of the driver's value variant and its containers, for the types that
// hold values (node and relationship properties, records, metadata maps).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zarvo::dbtype {

class Value;

// A list of values.
using List = std::vector<Value>;
// A map from text to value; keys in byte order, so texts of maps are stable.
using Map = std::map<std::string, Value, std::less<>>;
// A byte array (distinct from text).
using Bytes = std::vector<uint8_t>;

}  // namespace zarvo::dbtype
