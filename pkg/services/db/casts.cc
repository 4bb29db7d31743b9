/*
 * Reads one record value as the C++ type a caller expects. Each cast asks the value for a pointer
 * to content of its kind and returns a copy of that content, or an error that prints the value
 * when it holds another kind. StringSlice builds on two of the others: each element goes through
 * String, and a value that is no list gets Slice's error.
 */
#include "pkg/services/db/casts.h"

#include "absl/strings/ascii.h"
#include "base/fmt.h"

namespace agent::services::db {

base::Result<std::string> String(const zarvo::dbtype::Value& v) {
  if (const auto* s = v.As<std::string>()) return *s;
  return base::Errorf("not a string value: '%v'", v);
}

base::Result<bool> Bool(const zarvo::dbtype::Value& v) {
  if (const auto* b = v.As<bool>()) return *b;
  if (const auto* s = v.As<std::string>()) {
    // Upper-casing a copy lets one comparison cover each spelling, so "t" and "True" both match,
    // while the error below still prints the text as it came.
    const std::string upper = absl::AsciiStrToUpper(*s);
    if (upper == "TRUE" || upper == "T" || upper == "1") return true;
    if (upper == "FALSE" || upper == "F" || upper == "0") return false;
    return base::Errorf("not a boolean value: '%s'", *s);
  }
  return base::Errorf("not a boolean value: '%v'", v);
}

base::Result<double> Float(const zarvo::dbtype::Value& v) {
  if (const auto* d = v.As<double>()) return *d;
  return base::Errorf("not a float value: '%v'", v);
}

base::Result<int64_t> Integer(const zarvo::dbtype::Value& v) {
  if (const auto* i = v.As<int64_t>()) return *i;
  return base::Errorf("not an int value: '%v'", v);
}

base::Result<zarvo::dbtype::List> Slice(const zarvo::dbtype::Value& v) {
  if (const auto* l = v.As<zarvo::dbtype::List>()) return *l;
  return base::Errorf("not a slice value: '%v'", v);
}

base::Result<std::vector<std::string>> StringSlice(const zarvo::dbtype::Value& v) {
  const auto* list = v.As<zarvo::dbtype::List>();
  // The value is known to be no list here, so Slice is certain to fail and its wording is reused.
  if (list == nullptr) return Slice(v).error();
  std::vector<std::string> out;
  out.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    base::Result<std::string> s = String((*list)[i]);
    // The index counts from 0 and the first bad element ends the cast: {"a", 5} fails at index 1
    // and the collected "a" is dropped.
    if (!s) return base::Errorf("unable to cast element at index '%d': %w", i, s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace agent::services::db
