#pragma once

// Reads one JSON object's members into the fields of a record, the way query-log events and
// their annotation data are read: simdjson (on demand) underneath, because this runs for every
// event an instance sends.
//
// The whole text must be one JSON value, checked in full (members nobody asks for included),
// with only whitespace around it. An object's members go, in text order, to the targets that
// `targets` hold for their unescaped keys (found in `keys`), so a repeated key leaves the last
// value. A JSON null at the top level reads as an object without members (nothing is set). Objects
// and arrays nest up to kMaxJsonDepth levels.
//
// Targets, and what a member fills them with:
//   std::string*                 a JSON string, unescaped; null: empty
//   int64_t*                     a whole number within the signed 64-bit range; null: 0
//   std::optional<std::string>*  any JSON value as its text in the input, byte for byte
//                                (outer whitespace dropped); null: the text null
// Any other JSON type for a target is an error naming the member.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace agent::instance {

// Where a member's value goes; monostate: nowhere (the value is still checked).
using JsonTarget =
    std::variant<std::monostate, std::string*, int64_t*, std::optional<std::string>*>;

inline constexpr int kMaxJsonDepth = 1024;

// Whether two keys are equal when ASCII letters are compared without case.
bool KeyEqualsFold(std::string_view a, std::string_view b);

// A fixed set of keys, found by KeyEqualsFold through a hash of their case-folded bytes, since
// every member of every event is looked up.
class KeyTable {
 public:
  explicit KeyTable(std::span<const std::string_view> keys);

  // The position of `key` in the list given, or -1.
  int Find(std::string_view key) const;

 private:
  struct Slot {
    std::string_view key;
    int index = -1;  // -1: empty
  };
  std::vector<Slot> slots_;  // open addressing; a power of two, at most a quarter full
  int shift_;                // a hash's top bits, shifted down by this, give its slot
};

// Keeps its parser and buffers from one text to the next; one task at a time.
class JsonObjectReader {
 public:
  JsonObjectReader();
  ~JsonObjectReader();
  JsonObjectReader(const JsonObjectReader&) = delete;
  JsonObjectReader& operator=(const JsonObjectReader&) = delete;

  // Reads `json` (see above). Targets already filled before an error keep what they got.
  // `targets[i]` receives the member whose key is the i-th of `keys`.
  base::Error Read(std::string_view json, const KeyTable& keys,
                   std::span<const JsonTarget> targets);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace agent::instance
