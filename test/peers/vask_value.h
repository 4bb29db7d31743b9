#pragma once

// The Vask stub server's own Tuplex values and codec. It is written apart from the driver's
// packer and unpacker on purpose: a test that sends with one and reads with the other then
// catches a mistake on either side instead of repeating it.
//
// A Value is null, a boolean, an integer, a double, a text, bytes, a list, a map (entries in
// wire order, so a test sees exactly what arrived) or a structure (tag and fields). Encoding
// always takes the shortest form; decoding accepts every form.

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"

namespace agent::test::peers::vask {

struct Value;
struct Entry;
using List = std::vector<Value>;
using Map = std::vector<Entry>;

struct Bytes {
  std::vector<uint8_t> data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct Struct {
  uint8_t tag = 0;
  std::vector<Value> fields;
  friend bool operator==(const Struct&, const Struct&);
};

struct Value {
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Bytes, List, Map, Struct> v;

  // Defined below, once Entry is complete.
  Value();
  Value(std::nullptr_t);  // NOLINT
  Value(bool b);          // NOLINT
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i);  // NOLINT
  Value(double d);                                                         // NOLINT
  Value(const char* s);                                                    // NOLINT
  Value(std::string s);                                                    // NOLINT
  Value(Bytes b);                                                          // NOLINT
  Value(List l);                                                           // NOLINT
  Value(Map m);                                                            // NOLINT
  Value(Struct s);                                                         // NOLINT
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  template <class T>
  const T* As() const {
    return std::get_if<T>(&v);
  }
  // The structure's tag, or -1 for any other value.
  int Tag() const;
  // A map entry's value, or nullptr (also when this is no map).
  const Value* Get(std::string_view key) const;
  // A short text for failure messages: null, true, 7, 1.5, "text", bytes[3], [..], {k: v},
  // #70{...}; a text over 64 bytes shows its first 32 and its length.
  std::string String() const;

  friend bool operator==(const Value&, const Value&);
};

struct Entry {
  std::string key;
  Value value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

inline Value::Value() : v(nullptr) {}
inline Value::Value(std::nullptr_t) : v(nullptr) {}
inline Value::Value(bool b) : v(b) {}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) inline Value::Value(I i)
    : v(static_cast<int64_t>(i)) {}
inline Value::Value(double d) : v(d) {}
inline Value::Value(const char* s) : v(std::string(s)) {}
inline Value::Value(std::string s) : v(std::move(s)) {}
inline Value::Value(Bytes b) : v(std::move(b)) {}
inline Value::Value(List l) : v(std::move(l)) {}
inline Value::Value(Map m) : v(std::move(m)) {}
inline Value::Value(Struct s) : v(std::move(s)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// A structure value.
inline Value Structure(uint8_t tag, std::vector<Value> fields = {}) {
  return Struct{tag, std::move(fields)};
}

// Whether `a` and `b` hold the same value, map entries matched by key whatever their order:
// the driver sends the entries of its maps in no fixed order.
bool SameValue(const Value& a, const Value& b);

// Appends the encoding of `v`. A structure of more than 15 fields cannot be encoded and is
// written as null.
void Encode(const Value& v, std::vector<uint8_t>& out);

// Decodes one whole message: exactly one value with no bytes left over.
base::Result<Value> Decode(std::span<const uint8_t> message);

}  // namespace agent::test::peers::vask
