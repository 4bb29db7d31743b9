#pragma once

// Record: one row of a result: its values in field order and the result's field names.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dbtype/value.h"

namespace zarvo::db {

// The field names of a result. Every record of one result shares one list, so handing a
// record out copies no names. An empty list by default.
class KeyList {
 public:
  KeyList() = default;
  KeyList(std::vector<std::string> keys)  // NOLINT: a plain list of names converts
      : keys_(std::make_shared<const std::vector<std::string>>(std::move(keys))) {}

  const std::vector<std::string>& get() const { return keys_ ? *keys_ : Empty(); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const std::string& operator[](size_t i) const { return get()[i]; }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }

  friend bool operator==(const KeyList& a, const KeyList& b) { return a.get() == b.get(); }

 private:
  static const std::vector<std::string>& Empty();
  std::shared_ptr<const std::vector<std::string>> keys_;
};

struct Record {
  std::vector<dbtype::Value> Values;  // one per key, in field order
  KeyList Keys;

  // The value at the position of the first key equal to `key`; nullptr when no key matches
  // or the record holds no value at that position.
  const dbtype::Value* Get(std::string_view key) const;
  // Every key with the value at its position; a key that occurs twice keeps the later value,
  // and keys without a value are left out.
  dbtype::Map AsMap() const;
};

}  // namespace zarvo::db
