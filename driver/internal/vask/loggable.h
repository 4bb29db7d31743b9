#pragma once

// The text forms of the values in the protocol trace: JSON with object keys in byte order and
// no HTML escaping, the value under a top-level "credentials" key shown as "<redacted>". A value
// that JSON cannot express (a double that is not a finite number) makes the whole text empty.
// Graph, spatial and temporal values show as their text forms, bytes as a list of numbers.
//
// Each wrapper holds a reference: it lives for one log call. base::Sprintf prints it with "%s".

#include <map>
#include <string>
#include <vector>

#include "driver/dbtype/value.h"

namespace zarvo::internal::vask {

struct loggableDictionary {
  const dbtype::Map& m;
  std::string String() const;
};

struct loggableStringDictionary {
  const std::map<std::string, std::string>& m;
  std::string String() const;
};

struct loggableStringList {
  const std::vector<std::string>& l;
  std::string String() const;
};

}  // namespace zarvo::internal::vask
