#pragma once

// A set of texts (the driver's bookmark handling uses it) and a search in a list of texts.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zarvo::internal::collections {

class Set {
 public:
  Set() = default;

  void Add(const std::string& value) { values_.insert(value); }
  void AddAll(const std::vector<std::string>& values) {
    values_.insert(values.begin(), values.end());
  }
  void Remove(const std::string& value) { values_.erase(value); }
  void RemoveAll(const std::vector<std::string>& values) {
    for (const std::string& v : values) values_.erase(v);
  }
  bool Contains(const std::string& value) const { return values_.contains(value); }
  Set Copy() const { return *this; }
  // The members in no fixed order; empty for an empty set.
  std::vector<std::string> Values() const { return {values_.begin(), values_.end()}; }
  // Adds every member of `other`, which may be this set itself.
  void Union(const Set& other) { AddAll(other.Values()); }

 private:
  std::unordered_set<std::string> values_;
};

inline Set NewSet(const std::vector<std::string>& values) {
  Set s;
  s.AddAll(values);
  return s;
}

// Whether some element equals `value` exactly.
inline bool SliceContains(const std::vector<std::string>& values, std::string_view value) {
  for (const std::string& v : values) {
    if (v == value) return true;
  }
  return false;
}

}  // namespace zarvo::internal::collections
