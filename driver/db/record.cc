/*
 * Looks up the values of a result row by field name, pairing names and values by position, and
 * supplies the shared empty name list.
 */
#include "driver/db/record.h"

namespace zarvo::db {

const std::vector<std::string>& KeyList::Empty() {
  // Never freed, so references to it stay valid even during static destruction.
  static const std::vector<std::string>* const empty = new std::vector<std::string>();
  return *empty;
}

const dbtype::Value* Record::Get(std::string_view key) const {
  const std::vector<std::string>& keys = Keys.get();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != key) continue;
    // The search ends at the first match even if it has no value; a later duplicate is not tried.
    return i < Values.size() ? &Values[i] : nullptr;
  }
  return nullptr;
}

dbtype::Map Record::AsMap() const {
  dbtype::Map out;
  const std::vector<std::string>& keys = Keys.get();
  for (size_t i = 0; i < keys.size() && i < Values.size(); ++i) {
    out.insert_or_assign(keys[i], Values[i]);
  }
  return out;
}

}  // namespace zarvo::db
