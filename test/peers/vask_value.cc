/*
 * Encodes values to bytes, decodes them back, compares them and prints them for test messages.
 * Encode visits the variant and appends to a caller's buffer, calling itself for nested values,
 * while PutInt and PutSize choose the shortest header. Decode runs a Reader over the message: Next
 * reads a marker byte and hands over to the method for that kind, which calls Next again for
 * nested values. The Reader's position is the one piece of state they share, and it moves forward
 * after a check against the bytes left.
 */
#include "test/peers/vask_value.h"

#include <bit>
#include <cstring>

#include "base/fmt.h"

namespace agent::test::peers::vask {
namespace {

// The outermost value has depth 0, so a value nested 64 levels below it is still read and one
// level more is refused. The limit bounds the recursion in Reader::Next.
constexpr int kMaxDepth = 64;

// Writes the low `bytes` bytes of `v`, most significant first, and drops the higher ones. PutInt
// relies on that for negative numbers: -129 cut to two bytes is FF 7F.
void PutBig(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A size header: short form `tiny` + n below 16 (when tiny is not 0), else `base` + 0, 1, 2
// for a size of 1, 2, 4 bytes.
void PutSize(std::vector<uint8_t>& out, uint8_t tiny, uint8_t base, uint64_t n) {
  // Sizes 0 to 15 share the marker byte, so a two-byte text starts with 80 + 2 = 82. Bytes pass 0
  // for `tiny` because they have no such form.
  if (tiny != 0 && n < 16) {
    out.push_back(static_cast<uint8_t>(tiny + n));
  } else if (n < 0x100) {
    out.push_back(base);
    PutBig(out, n, 1);
  } else if (n < 0x10000) {
    // The marker after `base` announces a two-byte size: a text of 300 bytes starts with D1 01 2C.
    out.push_back(base + 1);
    PutBig(out, n, 2);
  } else {
    out.push_back(base + 2);
    PutBig(out, n, 4);
  }
}

// Ranges are tried from narrow to wide, so the first match is the shortest form.
void PutInt(std::vector<uint8_t>& out, int64_t i) {
  // In this range the low byte is itself the marker: 127 gives 7F and -16 gives F0. Reader::Next
  // takes markers below 80 and from F0 up as integers for the same reason.
  if (i >= -16 && i < 128) {
    out.push_back(static_cast<uint8_t>(i));
  } else if (i >= INT8_MIN && i <= INT8_MAX) {
    // Only -128 to -17 gets here, since the range above took the rest; 128 already needs two
    // bytes.
    out.push_back(0xC8);
    PutBig(out, static_cast<uint64_t>(i), 1);
  } else if (i >= INT16_MIN && i <= INT16_MAX) {
    out.push_back(0xC9);
    PutBig(out, static_cast<uint64_t>(i), 2);
  } else if (i >= INT32_MIN && i <= INT32_MAX) {
    out.push_back(0xCA);
    PutBig(out, static_cast<uint64_t>(i), 4);
  } else {
    out.push_back(0xCB);
    PutBig(out, static_cast<uint64_t>(i), 8);
  }
}

// Walks once through a message. A method that fails leaves the position wherever it had got to, so
// after an error the Reader is of no further use.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  size_t left() const { return in_.size() - pos_; }

  // Reads an unsigned number, most significant byte first; `bytes` may be at most 8. The length is
  // checked before anything is consumed.
  base::Result<uint64_t> Big(int bytes) {
    if (left() < static_cast<size_t>(bytes)) return Short();
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | in_[pos_++];
    return v;
  }

  // Reads one value, including what is nested in it. `depth` is passed on by the containers, which
  // add one for their contents.
  base::Result<Value> Next(int depth) {
    if (depth > kMaxDepth) return base::New("stub codec: nesting too deep");
    base::Result<uint64_t> m = Big(1);
    if (!m) return m.error();
    const uint8_t marker = static_cast<uint8_t>(*m);
    const uint8_t hi = marker & 0xF0;
    const uint8_t lo = marker & 0x0F;
    if (marker < 0x80) return Value(int64_t{marker});
    // Reading the byte as signed gives -16 for F0 up to -1 for FF.
    if (marker >= 0xF0) return Value(int64_t{static_cast<int8_t>(marker)});
    // For these four groups the low half of the marker is the size or count, 0 to 15.
    if (hi == 0x80) return Text(lo);
    if (hi == 0x90) return Items(lo, depth);
    if (hi == 0xA0) return Entries(lo, depth);
    if (hi == 0xB0) return Fields(lo, depth);
    switch (marker) {
      case 0xC0:
        return Value(nullptr);
      case 0xC1: {
        base::Result<uint64_t> bits = Big(8);
        if (!bits) return bits.error();
        return Value(std::bit_cast<double>(*bits));
      }
      case 0xC2:
        return Value(false);
      case 0xC3:
        return Value(true);
      case 0xC8:
      case 0xC9:
      case 0xCA:
      case 0xCB: {
        // The four markers follow each other, so the distance from C8 gives 1, 2, 4 or 8 bytes.
        const int bytes = 1 << (marker - 0xC8);
        base::Result<uint64_t> raw = Big(bytes);
        if (!raw) return raw.error();
        // Sign-extend from the width that was read.
        const int shift = 64 - 8 * bytes;
        // For C8 EF the shift is 56: EF moves to the top byte, and the signed shift back fills
        // with ones, giving -17. Eight bytes shift by 0.
        return Value(static_cast<int64_t>(*raw << shift) >> shift);
      }
      case 0xCC:
      case 0xCD:
      case 0xCE:
      case 0xD0:
      case 0xD1:
      case 0xD2:
      case 0xD4:
      case 0xD5:
      case 0xD6:
      case 0xD8:
      case 0xD9:
      case 0xDA: {
        // The two low bits of these markers give the width of the size: CC, D0, D4 and D8 have 0
        // for one byte, the next ones 1 for two bytes, then 2 for four.
        base::Result<uint64_t> n = Big(1 << (marker & 0x03));
        if (!n) return n.error();
        // The comparisons depend on this ascending order and on the case labels having let no
        // other marker through.
        if (marker <= 0xCE) return Blob(*n);
        if (marker <= 0xD2) return Text(*n);
        if (marker <= 0xD6) return Items(*n, depth);
        return Entries(*n, depth);
      }
      default:
        return base::Errorf("stub codec: unknown marker %#02x", marker);
    }
  }

 private:
  static base::Error Short() { return base::New("stub codec: message ends inside a value"); }

  base::Result<Value> Text(uint64_t n) {
    // Comparing with the bytes left, instead of adding `n` to the position first, also holds for a
    // huge `n`.
    if (left() < n) return Short();
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return Value(std::move(s));
  }
  base::Result<Value> Blob(uint64_t n) {
    if (left() < n) return Short();
    Bytes b{std::vector<uint8_t>(in_.begin() + pos_, in_.begin() + pos_ + n)};
    pos_ += n;
    return Value(std::move(b));
  }
  // Counts are checked against the bytes left (each item takes at least one) before anything
  // is kept, so a bad count cannot make the stub reserve memory.
  base::Result<Value> Items(uint64_t n, int depth) {
    if (left() < n) return Short();
    List l;
    for (uint64_t i = 0; i < n; ++i) {
      base::Result<Value> item = Next(depth + 1);
      if (!item) return item.error();
      l.push_back(std::move(*item));
    }
    return Value(std::move(l));
  }
  base::Result<Value> Entries(uint64_t n, int depth) {
    // An entry takes at least two bytes, one for the key and one for the value. `n` was read from
    // at most four bytes, so doubling it cannot overflow.
    if (left() < 2 * n) return Short();
    Map m;
    for (uint64_t i = 0; i < n; ++i) {
      base::Result<Value> key = Next(depth + 1);
      if (!key) return key.error();
      if (key->As<std::string>() == nullptr) return base::New("stub codec: map key is no text");
      base::Result<Value> value = Next(depth + 1);
      if (!value) return value.error();
      // Entries are kept in wire order and repeated keys stay in; Value::Get then finds the first
      // of them.
      m.push_back(Entry{*key->As<std::string>(), std::move(*value)});
    }
    return Value(std::move(m));
  }
  // The tag stands between the marker and the fields, so it has to be read before Items checks the
  // count against the bytes left.
  base::Result<Value> Fields(uint64_t n, int depth) {
    base::Result<uint64_t> tag = Big(1);
    if (!tag) return tag.error();
    base::Result<Value> items = Items(n, depth);
    if (!items) return items.error();
    return Value(Struct{static_cast<uint8_t>(*tag), std::move(*items->As<List>())});
  }

  // A view, so the message must outlive the Reader. Decoded texts and bytes are copies and do not
  // depend on it.
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace

bool operator==(const Struct& a, const Struct& b) { return a.tag == b.tag && a.fields == b.fields; }
// The variant compares which alternative is held before the contents, so the integer 1 and the
// double 1.0 differ, and maps must have the same entry order.
bool operator==(const Value& a, const Value& b) { return a.v == b.v; }

namespace {

// Lists and structure fields are compared position by position, but through SameValue, so maps
// inside them may still differ in order.
bool SameItems(const List& a, const List& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameValue(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool SameValue(const Value& a, const Value& b) {
  // With the kinds known to be equal, the As calls on `b` below cannot return null.
  if (a.v.index() != b.v.index()) return false;
  if (const List* la = a.As<List>()) return SameItems(*la, *b.As<List>());
  if (const Struct* sa = a.As<Struct>()) {
    return sa->tag == b.As<Struct>()->tag && SameItems(sa->fields, b.As<Struct>()->fields);
  }
  if (const Map* ma = a.As<Map>()) {
    // With equal sizes and distinct keys in each map, finding all of a's keys in `b` also means
    // that `b` has no extra ones.
    if (ma->size() != b.As<Map>()->size()) return false;
    for (const Entry& e : *ma) {
      const Value* other = b.Get(e.key);
      if (other == nullptr || !SameValue(e.value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

int Value::Tag() const {
  const Struct* s = As<Struct>();
  // A tag is one byte, 0 to 255, so -1 cannot be mistaken for one.
  return s != nullptr ? s->tag : -1;
}

// A linear search that returns the first match. The pointer leads into this value and is good only
// while the map is neither changed nor destroyed.
const Value* Value::Get(std::string_view key) const {
  const Map* m = As<Map>();
  if (m == nullptr) return nullptr;
  for (const Entry& e : *m) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// The visitor needs an overload for each alternative of the variant; a new alternative without one
// does not compile.
std::string Value::String() const {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return base::Sprintf("%v", d); }
    std::string operator()(const std::string& s) const {
      // Long texts are cut so that a failure message stays readable.
      if (s.size() > 64) return base::Sprintf("%q...(%d bytes)", s.substr(0, 32), s.size());
      return base::Sprintf("%q", s);
    }
    std::string operator()(const Bytes& b) const {
      return base::Sprintf("bytes[%d]", b.data.size());
    }
    std::string operator()(const List& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) out += (i > 0 ? ", " : "") + l[i].String();
      return out + "]";
    }
    std::string operator()(const Map& m) const {
      std::string out = "{";
      for (size_t i = 0; i < m.size(); ++i) {
        out += (i > 0 ? ", " : "") + m[i].key + ": " + m[i].value.String();
      }
      return out + "}";
    }
    std::string operator()(const Struct& s) const {
      std::string out = base::Sprintf("#%02X(", s.tag);
      for (size_t i = 0; i < s.fields.size(); ++i) {
        out += (i > 0 ? ", " : "") + s.fields[i].String();
      }
      return out + ")";
    }
  };
  return std::visit(Visitor{}, v);
}

void Encode(const Value& value, std::vector<uint8_t>& out) {
  struct Visitor {
    std::vector<uint8_t>& out;
    void operator()(std::nullptr_t) const { out.push_back(0xC0); }
    void operator()(bool b) const { out.push_back(b ? 0xC3 : 0xC2); }
    void operator()(int64_t i) const { PutInt(out, i); }
    void operator()(double d) const {
      out.push_back(0xC1);
      PutBig(out, std::bit_cast<uint64_t>(d), 8);
    }
    void operator()(const std::string& s) const {
      PutSize(out, 0x80, 0xD0, s.size());
      out.insert(out.end(), s.begin(), s.end());
    }
    void operator()(const Bytes& b) const {
      PutSize(out, 0, 0xCC, b.data.size());
      out.insert(out.end(), b.data.begin(), b.data.end());
    }
    void operator()(const List& l) const {
      PutSize(out, 0x90, 0xD4, l.size());
      for (const Value& item : l) Encode(item, out);
    }
    void operator()(const Map& m) const {
      PutSize(out, 0xA0, 0xD8, m.size());
      // The key is text already, so it goes straight to the text overload with no Value built
      // around it.
      for (const Entry& e : m) {
        (*this)(e.key);
        Encode(e.value, out);
      }
    }
    void operator()(const Struct& s) const {
      // The field count has only the low half of the marker. With 16 fields, B0 + 16 would be C0,
      // the marker for null, and the tag and fields after it would be read as stray values.
      if (s.fields.size() > 15) {
        out.push_back(0xC0);
        return;
      }
      out.push_back(static_cast<uint8_t>(0xB0 + s.fields.size()));
      out.push_back(s.tag);
      for (const Value& f : s.fields) Encode(f, out);
    }
  };
  std::visit(Visitor{out}, value.v);
}

base::Result<Value> Decode(std::span<const uint8_t> message) {
  Reader r(message);
  base::Result<Value> v = r.Next(0);
  // The leftover check applies to a successful read only, so an earlier error is passed on
  // unchanged. For 01 02 the value is 1 and one byte is left, which is an error.
  if (v && r.left() != 0) return base::Errorf("stub codec: %d bytes after the value", r.left());
  return v;
}

}  // namespace agent::test::peers::vask
