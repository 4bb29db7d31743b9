/*
 * RandomValues or the caller builds a Value tree, PackToBytes turns it into one message,
 * UnpackValue reads it back, and Equal tells whether two trees match. Packing, reading and
 * comparing each recurse through lists, maps and structs along the same variant. A failed read can
 * show up in two places, the false result of UnpackValue and the Unpacker's own Err, so a caller
 * has to look at both. Packing errors surface once, when PackToBytes ends the message.
 */
#pragma once

// A generic tree of decoded values for tests and the fuzz target: packs any tree with the
// Packer's basic writers and reads any message back into a tree through the Unpacker. Not used
// by the driver itself, which decodes straight into its own types.

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "driver/internal/tuplex/markers.h"
#include "driver/internal/tuplex/packer.h"
#include "driver/internal/tuplex/unpacker.h"

namespace zarvo::internal::tuplex::testing {

// The aliases below name vectors of types that are still incomplete. That is allowed for
// std::vector as long as the type is complete before a member of the vector is used.
struct Value;
struct MapEntry;

struct Null {};
using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;
using Map = std::vector<MapEntry>;
struct Struct {
  std::uint8_t tag = 0;
  std::vector<Value> fields;
};

// Null is the first alternative, so a default-made Value is null. UnpackValue appends such a null
// child before it fills it in.
struct Value {
  std::variant<Null, bool, std::int64_t, double, std::string, Bytes, List, Map, Struct> v;
};

// A Map is a vector of these entries, so it keeps the order of the message and keeps duplicate
// keys.
struct MapEntry {
  std::string key;
  Value value;
};

// Structural equality; doubles compare by their bits so that NaNs and -0.0 count.
inline bool Equal(const Value& a, const Value& b);

inline bool EqualLists(const std::vector<Value>& a, const std::vector<Value>& b) {
  // Equal sizes are what makes b[i] valid in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Equal(a[i], b[i])) return false;
  }
  return true;
}

inline bool Equal(const Value& a, const Value& b) {
  // Once the indexes agree, each std::get on b below names the alternative b holds and cannot
  // throw. It also keeps the integer 1 and the double 1.0 unequal.
  if (a.v.index() != b.v.index()) return false;
  if (const auto* x = std::get_if<double>(&a.v)) {
    // A NaN equals another only with the same payload bits, and 0.0 differs from -0.0 because the
    // sign bit differs.
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b.v));
  }
  if (const auto* x = std::get_if<List>(&a.v)) return EqualLists(*x, std::get<List>(b.v));
  if (const auto* x = std::get_if<Struct>(&a.v)) {
    const auto& y = std::get<Struct>(b.v);
    return x->tag == y.tag && EqualLists(x->fields, y.fields);
  }
  if (const auto* x = std::get_if<Map>(&a.v)) {
    const auto& y = std::get<Map>(b.v);
    // Maps compare entry by entry in order: {a: 1, b: 2} and {b: 2, a: 1} are unequal here.
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i) {
      if ((*x)[i].key != y[i].key || !Equal((*x)[i].value, y[i].value)) return false;
    }
    return true;
  }
  if (std::holds_alternative<Null>(a.v)) return true;
  if (const auto* x = std::get_if<bool>(&a.v)) return *x == std::get<bool>(b.v);
  if (const auto* x = std::get_if<std::int64_t>(&a.v)) return *x == std::get<std::int64_t>(b.v);
  if (const auto* x = std::get_if<std::string>(&a.v)) return *x == std::get<std::string>(b.v);
  // The other eight alternatives have returned by now, so both sides hold Bytes.
  return std::get<Bytes>(a.v) == std::get<Bytes>(b.v);
}

inline void PackValue(Packer& p, const Value& value) {
  struct Visitor {
    Packer& p;
    void operator()(Null) const { p.Nil(); }
    void operator()(bool b) const { p.Bool(b); }
    void operator()(std::int64_t i) const { p.Int64(i); }
    void operator()(double d) const { p.Float64(d); }
    void operator()(const std::string& s) const { p.String(s); }
    void operator()(const Bytes& b) const { p.Bytes(b); }
    void operator()(const List& l) const {
      // The header announces the count before any element, so exactly that many values must follow
      // it. The map and struct cases keep the same rule, a map entry counting once for its key and
      // value together.
      p.ArrayHeader(l.size());
      for (const Value& e : l) PackValue(p, e);
    }
    void operator()(const Map& m) const {
      p.MapHeader(m.size());
      for (const MapEntry& e : m) {
        p.String(e.key);
        PackValue(p, e.value);
      }
    }
    void operator()(const Struct& s) const {
      p.StructHeader(s.tag, s.fields.size());
      for (const Value& e : s.fields) PackValue(p, e);
    }
  };
  std::visit(Visitor{p}, value.v);
}

// Begin and End frame the whole tree once, whatever its nesting. The error of End goes to *err
// when given and is dropped otherwise; the buffer is returned in both cases.
inline std::vector<std::uint8_t> PackToBytes(const Value& value, base::Error* err = nullptr) {
  Packer p;
  p.Begin({});
  PackValue(p, value);
  auto [buf, e] = p.End();
  if (err) *err = e;
  return buf;
}

// Reads one value into *out. Returns false when the walk itself gives up: an unassigned
// marker, a map key that is not a string, or nesting deeper than `depth`. Collections stop as
// soon as the Unpacker holds an error, so an announced count never drives the loop by itself.
inline bool UnpackValue(Unpacker& u, Value* out, int depth = 64) {
  // The check comes before Next, so a refused level consumes no input. The root runs with 64 and
  // each level below with one less: 64 nested levels are read, and the 65th gets 0 and fails.
  if (depth <= 0) return false;
  u.Next();
  switch (u.Curr) {
    case kKindInteger:
      out->v = u.Int();
      return true;
    case kKindFloat:
      out->v = u.Float();
      return true;
    case kKindString:
      out->v = u.String();
      return true;
    case kKindByteArray:
      out->v = u.ByteArray();
      return true;
    case kKindNull:
      out->v = Null{};
      return true;
    case kKindTrue:
    case kKindFalse:
      out->v = u.Bool();
      return true;
    case kKindList: {
      const std::uint32_t n = u.Len();
      List l;
      for (std::uint32_t i = 0; i < n && !u.Err; ++i) {
        // The pointer to the new element is used only during this call, before another
        // emplace_back can move the elements. On false the partial list is dropped and *out keeps
        // its old value.
        if (!UnpackValue(u, &l.emplace_back(), depth - 1)) return false;
      }
      out->v = std::move(l);
      return true;
    }
    case kKindMap: {
      const std::uint32_t n = u.Len();
      Map m;
      for (std::uint32_t i = 0; i < n && !u.Err; ++i) {
        u.Next();
        // Input that ends here leaves the loop as it does for a list: the entries read so far are
        // kept, the result is true and Err tells of the failure. Without this check it could pass
        // for a key of the wrong kind.
        if (u.Err) break;
        if (u.Curr != kKindString) return false;
        MapEntry& e = m.emplace_back();
        e.key = u.String();
        if (!UnpackValue(u, &e.value, depth - 1)) return false;
      }
      out->v = std::move(m);
      return true;
    }
    case kKindStruct: {
      const std::uint32_t n = u.Len();
      Struct s;
      // The tag is taken before the first field, because reading a field calls Next and moves the
      // reader on.
      s.tag = u.StructTag();
      for (std::uint32_t i = 0; i < n && !u.Err; ++i) {
        if (!UnpackValue(u, &s.fields.emplace_back(), depth - 1)) return false;
      }
      out->v = std::move(s);
      return true;
    }
    default:
      return false;
  }
}

// A random value tree, biased toward the boundaries of every encoding form.
class RandomValues {
 public:
  // Every draw comes from this one generator, so a seed and the same sequence of calls give the
  // same trees again.
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  Value Make(int depth) {
    // Picks 0 to 7 are leaves and 8 to 11 are collections, so depth 0 yields leaves only and the
    // recursion ends there.
    const int pick = Below(depth > 0 ? 12 : 8);
    switch (pick) {
      case 0:
        return {Null{}};
      case 1:
        return {Below(2) == 1};
      case 2:
      case 3:
        return {Int()};
      case 4:
        // Any 64-bit pattern can come out, including NaNs and infinities, which is why Equal
        // compares bits.
        return {std::bit_cast<double>(rng_())};
      case 5:
        return {Text()};
      case 6: {
        const std::string t = Text();
        return {Bytes(t.begin(), t.end())};
      }
      case 7:
        return {static_cast<double>(Int()) / 3.0};
      case 8:
      case 9: {
        List l(Count());
        // A list of 16 passes on depth - 1, while one of 17 passes on 0: 256 elements are then 256
        // leaves instead of 256 subtrees.
        for (Value& e : l) e = Make(Child(depth, l.size()));
        return {std::move(l)};
      }
      case 10: {
        Map m(Count());
        for (MapEntry& e : m) e = {Text(), Make(Child(depth, m.size()))};
        return {std::move(m)};
      }
      default: {
        Struct s{static_cast<std::uint8_t>(rng_()), std::vector<Value>(Below(16))};
        // Below(16) gives at most 15 fields, too few for Child to cut the depth, so it is not
        // asked.
        for (Value& e : s.fields) e = Make(depth - 1);
        return {std::move(s)};
      }
    }
  }

 private:
  // Long collections hold leaves only, so that trees stay small.
  static int Child(int depth, size_t count) { return count > 16 ? 0 : depth - 1; }

  // Gives 0 to n - 1; n must be positive, since zero would divide by zero.
  int Below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  // Half of the draws take a listed edge. The others shift a random 64-bit value right and keep
  // its sign: a shift by 56 leaves -128 to 127, and one by 63 leaves 0 or -1.
  std::int64_t Int() {
    static constexpr std::int64_t kEdges[] = {0,
                                              -1,
                                              -16,
                                              -17,
                                              127,
                                              128,
                                              -128,
                                              -129,
                                              255,
                                              256,
                                              32767,
                                              32768,
                                              -32768,
                                              -32769,
                                              65535,
                                              2147483647,
                                              2147483648,
                                              -2147483648LL,
                                              -2147483649LL,
                                              INT64_MAX,
                                              INT64_MIN,
                                              INT64_MAX - 1,
                                              INT64_MIN + 1};
    if (Below(2) == 0) return kEdges[Below(std::size(kEdges))];
    // A random value of a random width, so every integer form shows up.
    return static_cast<std::int64_t>(rng_()) >> Below(64);
  }

  size_t Count() {
    static constexpr size_t kEdges[] = {0, 1, 15, 16, 17, 255, 256};
    // One draw in four takes an edge; the rest give 0 to 5 elements.
    if (Below(4) == 0) return kEdges[Below(std::size(kEdges))];
    return Below(6);
  }

  std::string Text() {
    static constexpr size_t kEdges[] = {0, 1, 15, 16, 255, 256, 65535, 65536};
    size_t n;
    // Edge lengths reach 65536 bytes, so they are taken once in 64 draws; other texts have 0 to 23
    // bytes.
    if (Below(64) == 0) {
      n = kEdges[Below(std::size(kEdges))];
    } else {
      n = Below(24);
    }
    std::string s(n, '\0');
    // The bytes are arbitrary: zero bytes occur and the text need not be valid UTF-8.
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

  std::mt19937_64 rng_;
};

}  // namespace zarvo::internal::tuplex::testing
