#pragma once

// Small ASCII helpers on std::string_view (Debian's Abseil has a string_view of its own). Letter
// case is base/ascii.h's.

#include <string_view>

#include "base/ascii.h"

namespace agent::exposition {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return TrimRight(s);
}

}  // namespace agent::exposition
