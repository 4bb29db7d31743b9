// Golden byte vectors: each value packs to exactly these bytes and reads back unchanged.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "driver/internal/tuplex/test_bytes_testing.h"
#include "driver/internal/tuplex/value_tree_testing.h"
#include "gtest/gtest.h"

namespace zarvo::internal::tuplex {
namespace {

using testing::Cat;
using testing::Hex;
using testing::Repeat;
using testing::ToHex;
using testing::Value;

// These one-letter builders wrap plain C++ values in the Value tree type, so that a row of Cases()
// can be written in the shape of its data: L({I(1), S("a"), Null()}) stands for the bytes 93 01 81
// 61 C0.
Value I(std::int64_t v) { return {v}; }
Value F(double v) { return {v}; }
Value S(std::string v) { return {std::move(v)}; }
Value B(std::vector<std::uint8_t> v) { return {std::move(v)}; }
Value L(std::vector<Value> v) { return {testing::List(std::move(v))}; }
Value M(testing::Map v) { return {std::move(v)}; }
// On the wire the field count comes before the tag: St(0x4E, {I(1), I(2), I(3)}) must give B3 4E
// 01 02 03, where B3 is the structure marker 0xB0 plus 3 fields.
Value St(std::uint8_t tag, std::vector<Value> fields) {
  return {testing::Struct{tag, std::move(fields)}};
}
Value Null() { return {testing::Null{}}; }

// Filler for the size cases. A null packs to the single byte C0, so the expected body of a list or
// structure holding n of them is just Repeat(n, 0xC0).
std::vector<Value> Nulls(size_t n) { return std::vector<Value>(n, Null()); }

// Counting from 100000 keeps every key at six digits, up to "165535" in the largest case here
// (65536 entries), and makes the keys distinct. All keys therefore share one header byte, which
// NumberedEntryBytes relies on. Both functions must number and order the entries alike.
testing::Map NumberedEntries(size_t n) {
  testing::Map m;
  for (size_t i = 0; i < n; ++i) m.push_back({std::to_string(100000 + i), I(1)});
  return m;
}

// The bytes of NumberedEntries(n) after the header.
std::vector<std::uint8_t> NumberedEntryBytes(size_t n) {
  std::vector<std::uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(100000 + i);
    // 0x86 is the short string marker 0x80 plus the key length 6, and the 0x01 pushed below is the
    // integer 1 in its one-byte form. An entry thus takes 8 bytes, the first being 86 31 30 30 30
    // 30 30 01.
    out.push_back(0x86);
    out.insert(out.end(), k.begin(), k.end());
    out.push_back(0x01);
  }
  return out;
}

std::vector<std::uint8_t> Text(size_t n) { return Repeat(n, 'x'); }

// One row serves both directions: `value` is the input for packing and the expected result of
// reading, while `bytes` is the expected output of packing and the input for reading. `name` only
// labels failures.
struct GoldenCase {
  std::string name;
  Value value;
  std::vector<std::uint8_t> bytes;
  // False for longer-than-needed forms that a peer may send but the packer never writes.
  bool packs = true;
};

// Rows sit on both sides of the sizes where the encoding changes form. For instance, 127 is its
// own marker byte, but 128 needs C9 00 80, because a signed 8-bit number ends at 127; -17 just
// misses the one-byte form and becomes C8 EF, EF being 256 - 17. The NaN row needs testing::Equal
// to use something other than plain ==, since a NaN differs from itself.
std::vector<GoldenCase> Cases() {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  return {
      // Integers at the edges of every form.
      {"int 0", I(0), Hex("00")},
      {"int 127", I(127), Hex("7F")},
      {"int 128 takes 16 bits", I(128), Hex("C9 00 80")},
      {"int 255", I(255), Hex("C9 00 FF")},
      {"int -1", I(-1), Hex("FF")},
      {"int -16", I(-16), Hex("F0")},
      {"int -17", I(-17), Hex("C8 EF")},
      {"int -128", I(-128), Hex("C8 80")},
      {"int -129", I(-129), Hex("C9 FF 7F")},
      {"int 32767", I(32767), Hex("C9 7F FF")},
      {"int -32768", I(-32768), Hex("C9 80 00")},
      {"int 32768", I(32768), Hex("CA 00 00 80 00")},
      {"int -32769", I(-32769), Hex("CA FF FF 7F FF")},
      {"int 2147483647", I(2147483647), Hex("CA 7F FF FF FF")},
      {"int -2147483648", I(-2147483648LL), Hex("CA 80 00 00 00")},
      {"int 2147483648", I(2147483648LL), Hex("CB 00 00 00 00 80 00 00 00")},
      {"int -2147483649", I(-2147483649LL), Hex("CB FF FF FF FF 7F FF FF FF")},
      {"int64 max", I(kMax), Hex("CB 7F FF FF FF FF FF FF FF")},
      {"int64 min", I(kMin), Hex("CB 80 00 00 00 00 00 00 00")},
      {"int 1 in 8 bits", I(1), Hex("C8 01"), false},
      {"int 1 in 16 bits", I(1), Hex("C9 00 01"), false},
      {"int -1 in 32 bits", I(-1), Hex("CA FF FF FF FF"), false},
      {"int 1 in 64 bits", I(1), Hex("CB 00 00 00 00 00 00 00 01"), false},
      // Floats, null and booleans.
      {"float 1.0", F(1.0), Hex("C1 3F F0 00 00 00 00 00 00")},
      {"float 1.5", F(1.5), Hex("C1 3F F8 00 00 00 00 00 00")},
      {"float -0.0", F(-0.0), Hex("C1 80 00 00 00 00 00 00 00")},
      {"float +inf", F(std::numeric_limits<double>::infinity()), Hex("C1 7F F0 00 00 00 00 00 00")},
      {"float NaN payload kept", F(std::bit_cast<double>(0x7FF0000000000123ULL)),
       Hex("C1 7F F0 00 00 00 00 01 23")},
      {"null", Null(), Hex("C0")},
      {"true", Value{true}, Hex("C3")},
      {"false", Value{false}, Hex("C2")},
      // Strings: every header form, at each edge.
      {"string empty", S(""), Hex("80")},
      {"string a", S("a"), Hex("81 61")},
      {"string utf-8", S("\xC3\xA9"), Hex("82 C3 A9")},
      {"string 15", S(std::string(15, 'x')), Cat({Hex("8F"), Text(15)})},
      {"string 16", S(std::string(16, 'x')), Cat({Hex("D0 10"), Text(16)})},
      {"string 255", S(std::string(255, 'x')), Cat({Hex("D0 FF"), Text(255)})},
      {"string 256", S(std::string(256, 'x')), Cat({Hex("D1 01 00"), Text(256)})},
      {"string 65535", S(std::string(65535, 'x')), Cat({Hex("D1 FF FF"), Text(65535)})},
      {"string 65536", S(std::string(65536, 'x')), Cat({Hex("D2 00 01 00 00"), Text(65536)})},
      {"string a in 32-bit form", S("a"), Hex("D2 00 00 00 01 61"), false},
      {"string empty in 8-bit form", S(""), Hex("D0 00"), false},
      // Byte arrays always carry a length field.
      {"bytes empty", B({}), Hex("CC 00")},
      {"bytes 1", B({0xAB}), Hex("CC 01 AB")},
      {"bytes 255", B(Repeat(255, 7)), Cat({Hex("CC FF"), Repeat(255, 7)})},
      {"bytes 256", B(Repeat(256, 7)), Cat({Hex("CD 01 00"), Repeat(256, 7)})},
      {"bytes 65535", B(Repeat(65535, 7)), Cat({Hex("CD FF FF"), Repeat(65535, 7)})},
      {"bytes 65536", B(Repeat(65536, 7)), Cat({Hex("CE 00 01 00 00"), Repeat(65536, 7)})},
      // Lists.
      {"list empty", L({}), Hex("90")},
      {"list mixed", L({I(1), S("a"), Null()}), Hex("93 01 81 61 C0")},
      {"list 15", L(Nulls(15)), Cat({Hex("9F"), Repeat(15, 0xC0)})},
      {"list 16", L(Nulls(16)), Cat({Hex("D4 10"), Repeat(16, 0xC0)})},
      {"list 255", L(Nulls(255)), Cat({Hex("D4 FF"), Repeat(255, 0xC0)})},
      {"list 256", L(Nulls(256)), Cat({Hex("D5 01 00"), Repeat(256, 0xC0)})},
      {"list 65536", L(Nulls(65536)), Cat({Hex("D6 00 01 00 00"), Repeat(65536, 0xC0)})},
      {"list empty in 8-bit form", L({}), Hex("D4 00"), false},
      // Maps.
      {"map empty", M({}), Hex("A0")},
      {"map one entry", M({{"k", I(1)}}), Hex("A1 81 6B 01")},
      {"map 15", M(NumberedEntries(15)), Cat({Hex("AF"), NumberedEntryBytes(15)})},
      {"map 16", M(NumberedEntries(16)), Cat({Hex("D8 10"), NumberedEntryBytes(16)})},
      {"map 256", M(NumberedEntries(256)), Cat({Hex("D9 01 00"), NumberedEntryBytes(256)})},
      {"map 65536", M(NumberedEntries(65536)),
       Cat({Hex("DA 00 01 00 00"), NumberedEntryBytes(65536)})},
      // Structures.
      {"struct no fields", St(0x70, {}), Hex("B0 70")},
      {"struct 3 fields", St(0x4E, {I(1), I(2), I(3)}), Hex("B3 4E 01 02 03")},
      {"struct 15 fields", St(0x01, Nulls(15)), Cat({Hex("BF 01"), Repeat(15, 0xC0)})},
      // Nesting.
      {"nested record", St(0x71, {L({I(1), M({{"a", L({})}}), S("x")}), Null()}),
       Hex("B2 71 93 01 A1 81 61 90 81 78 C0")},
      {"nested map of structures",
       M({{"n", St(0x4E, {I(7), L({S("L")}), M({{"p", B({1, 2})}})})}, {"f", F(1.0)}}),
       Hex("A2 81 6E B3 4E 07 91 81 4C A1 81 70 CC 02 01 02 81 66 C1 3F F0 00 00 00 00 00 00")},
      {"deep lists", L({L({L({L({L({I(-17)})})})})}), Hex("91 91 91 91 91 C8 EF")},
  };
}

TEST(Golden, PacksToTheBytesAndReadsBack) {
  for (const GoldenCase& c : Cases()) {
    // Names the row in every failure message below, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    // Rows with `packs` false skip this half, since the packer would choose a shorter form: I(1)
    // packs to 01, not to C8 01. They are still read below.
    if (c.packs) {
      base::Error err;
      const std::vector<std::uint8_t> packed = testing::PackToBytes(c.value, &err);
      // EXPECT rather than ASSERT, so that after a packing error the byte comparison still runs
      // and prints both dumps.
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(packed, c.bytes) << "got  " << ToHex(packed) << "\nwant " << ToHex(c.bytes);
    }
    // A new Unpacker for each row keeps an error or a position from carrying over to the next one.
    // It reads the row's own bytes, not `packed`, so a mistake made alike by packer and reader
    // cannot cancel out.
    Unpacker u;
    u.Reset(c.bytes);
    Value got;
    // A fatal failure leaves the whole test, so rows after an unreadable one are not run.
    ASSERT_TRUE(testing::UnpackValue(u, &got));
    EXPECT_FALSE(u.Err) << u.Err.Message();
    // Catches a reader that produces the right value but leaves part of its bytes unread.
    EXPECT_EQ(u.Remaining(), 0u);
    EXPECT_TRUE(testing::Equal(got, c.value));
  }
}

// Several values back to back in one message, as a response carries them.
TEST(Golden, ReadsConsecutiveValuesOfOneMessage) {
  // In order: B1 70 is a structure with tag 0x70 and one field; A1 81 74 C3 is that field, the map
  // {"t": true}; 01 is the integer 1; C1 and eight bytes are the double 1.0; C0 is null. The last
  // three lie outside the structure.
  const std::vector<std::uint8_t> msg = Hex("B1 70 A1 81 74 C3 01 C1 3F F0 00 00 00 00 00 00 C0");
  Unpacker u;
  u.Reset(msg);
  // Next announces a value by setting Curr, so it comes before the accessors for that value.
  // Fields, map keys and map values are stepped through in the same way as top-level values.
  u.Next();
  // Fatal on a wrong kind, because the accessors that follow only make sense for the announced
  // kind.
  ASSERT_EQ(u.Curr, kKindStruct);
  EXPECT_EQ(u.Len(), 1u);
  EXPECT_EQ(u.StructTag(), 0x70);
  u.Next();
  ASSERT_EQ(u.Curr, kKindMap);
  EXPECT_EQ(u.Len(), 1u);
  u.Next();
  ASSERT_EQ(u.Curr, kKindString);
  EXPECT_EQ(u.String(), "t");
  u.Next();
  // True and false are kinds of their own, as the marker alone carries the value.
  EXPECT_EQ(u.Curr, kKindTrue);
  EXPECT_TRUE(u.Bool());
  u.Next();
  ASSERT_EQ(u.Curr, kKindInteger);
  EXPECT_EQ(u.Int(), 1);
  u.Next();
  ASSERT_EQ(u.Curr, kKindFloat);
  EXPECT_EQ(u.Float(), 1.0);
  u.Next();
  // A null has no content to fetch, so Next alone uses up its byte and nothing remains afterwards.
  EXPECT_EQ(u.Curr, kKindNull);
  EXPECT_FALSE(u.Err);
  EXPECT_EQ(u.Remaining(), 0u);
}

}  // namespace
}  // namespace zarvo::internal::tuplex
