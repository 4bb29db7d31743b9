/*
 * Turns a record value into a typed C++ value or an error that quotes the value. Each cast asks
 * the value for a pointer to the wanted kind and gets null when it holds another kind, so a
 * mismatch is found without converting. Results are copies and do not depend on the record staying
 * alive. The list-of-texts cast reuses the text cast for its elements.
 */
#include "pkg/instance/value_casts.h"

#include <utility>

#include "base/ascii.h"
#include "base/fmt.h"

namespace agent::instance::casts {

using zarvo::dbtype::List;
using zarvo::dbtype::Value;

base::Result<std::string> String(const Value& v) {
  if (const auto* s = v.As<std::string>()) return *s;
  return base::Errorf("not a string value: '%v'", v);
}

// Booleans are tried first, then text. The integer 1 is refused although the text "1" is accepted.
base::Result<bool> Bool(const Value& v) {
  if (const bool* b = v.As<bool>()) return *b;
  const auto* s = v.As<std::string>();
  if (s == nullptr) return base::Errorf("not a boolean value: '%v'", v);
  // ASCII upper-casing only: no other letter may turn into one of the accepted words.
  const std::string upper = base::AsciiStrToUpper(*s);
  if (upper == "TRUE" || upper == "T" || upper == "1") return true;
  if (upper == "FALSE" || upper == "F" || upper == "0") return false;
  // Quotes the text as received, not the upper-cased copy.
  return base::Errorf("not a boolean value: '%s'", *s);
}

base::Result<double> Float(const Value& v) {
  if (const auto* d = v.As<double>()) return *d;
  return base::Errorf("not a float value: '%v'", v);
}

base::Result<int64_t> Integer(const Value& v) {
  if (const auto* i = v.As<int64_t>()) return *i;
  return base::Errorf("not an int value: '%v'", v);
}

base::Result<List> Slice(const Value& v) {
  if (const auto* list = v.As<List>()) return *list;
  return base::Errorf("not a slice value: '%v'", v);
}

base::Result<std::vector<std::string>> StringSlice(const Value& v) {
  const auto* list = v.As<List>();
  if (list == nullptr) return base::Errorf("not a slice value: '%v'", v);
  std::vector<std::string> out;
  out.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    base::Result<std::string> s = String((*list)[i]);
    // Stops at the first bad element and drops the texts gathered so far. The index counts from 0,
    // so {"a", 2} reports index '1'.
    if (!s) return base::Errorf("unable to cast element at index '%d': %w", i, s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace agent::instance::casts
