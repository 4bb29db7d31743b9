// What the golden table does not cover: the typed writers, the width-specific integer writers,
// the buffer hand-over and the error rules.

#include "driver/internal/tuplex/packer.h"

#include <sys/mman.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/internal/tuplex/errors.h"
#include "driver/internal/tuplex/test_bytes_testing.h"
#include "gtest/gtest.h"

namespace zarvo::internal::tuplex {
namespace {

using testing::Cat;
using testing::Hex;
using testing::ToHex;

// Runs `write` between Begin and End on a fresh Packer that starts from an empty buffer. The bytes
// come back even when End reports an error, so the error tests can also check what was written
// around the failure. `*err` is overwritten on each call, and `err` must not be null.
std::vector<std::uint8_t> Pack(const std::function<void(Packer&)>& write, base::Error* err) {
  Packer p;
  p.Begin({});
  write(p);
  auto [buf, e] = p.End();
  *err = e;
  return buf;
}

struct WriterCase {
  std::string name;
  std::function<void(Packer&)> write;
  std::vector<std::uint8_t> want;
};

// Integers take the shortest signed form that holds them, so an unsigned value with its top bit
// set moves up one width: 255 is written as C9 00 FF, since C8 FF would read back as -1.
TEST(Packer, WritersProduceTheirBytes) {
  const std::vector<WriterCase> cases = {
      {"Int8 min", [](Packer& p) { p.Int8(-128); }, Hex("C8 80")},
      {"Int16 min", [](Packer& p) { p.Int16(-32768); }, Hex("C9 80 00")},
      {"Int32 min", [](Packer& p) { p.Int32(std::numeric_limits<std::int32_t>::min()); },
       Hex("CA 80 00 00 00")},
      {"Int -1", [](Packer& p) { p.Int(-1); }, Hex("FF")},
      // Unsigned writers never sign-extend.
      {"Uint8 max", [](Packer& p) { p.Uint8(255); }, Hex("C9 00 FF")},
      {"Uint16 max", [](Packer& p) { p.Uint16(65535); }, Hex("CA 00 00 FF FF")},
      {"Uint32 max", [](Packer& p) { p.Uint32(4294967295u); }, Hex("CB 00 00 00 00 FF FF FF FF")},
      {"Uint64 int64 max",
       [](Packer& p) {
         p.Uint64(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
       },
       Hex("CB 7F FF FF FF FF FF FF FF")},
      {"Uint64 small", [](Packer& p) { p.Uint64(5); }, Hex("05")},
      {"Float32 widens", [](Packer& p) { p.Float32(1.5f); }, Hex("C1 3F F8 00 00 00 00 00 00")},
      {"Float32 -0", [](Packer& p) { p.Float32(-0.0f); }, Hex("C1 80 00 00 00 00 00 00 00")},
      {"headers",
       [](Packer& p) {
         // An empty map fits its count in the marker (A0). Sixteen list entries do not, so D4 is
         // followed by a count byte, 10 in hex. The structure keeps its field count in the marker
         // (B3), with the tag byte after it.
         p.MapHeader(0);
         p.ArrayHeader(16);
         p.StructHeader(0x4E, 3);
       },
       Hex("A0 D4 10 B3 4E")},
      {"largest list header", [](Packer& p) { p.ArrayHeader(4294967294u); }, Hex("D6 FF FF FF FE")},
      {"largest map header", [](Packer& p) { p.MapHeader(4294967294u); }, Hex("DA FF FF FF FE")},
      {"Strings",
       [](Packer& p) {
         p.Strings(std::vector<std::string>{"a", "bc"});
       },
       Hex("92 81 61 82 62 63")},
      {"Strings of views", [](Packer& p) { p.Strings(std::vector<std::string_view>{}); },
       Hex("90")},
      {"Ints",
       [](Packer& p) {
         // Mixes two forms in one list: 1 and -1 are single bytes, while 200 (00 C8) and -200 (FF
         // 38) lie outside -128 to 127 and need C9 with two bytes.
         p.Ints(std::vector<int>{1, -1, 200, -200});
       },
       Hex("94 01 FF C9 00 C8 C9 FF 38")},
      {"Int64s", [](Packer& p) { p.Int64s(std::vector<std::int64_t>{1LL << 40}); },
       Hex("91 CB 00 00 01 00 00 00 00 00")},
      {"Float64s",
       [](Packer& p) {
         p.Float64s(std::vector<double>{1.0, -0.0});
       },
       Hex("92 C1 3F F0 00 00 00 00 00 00 C1 80 00 00 00 00 00 00 00")},
      {"StringMap",
       [](Packer& p) {
         p.StringMap(std::map<std::string, std::string>{{"k", "v"}, {"l", ""}});
       },
       Hex("A2 81 6B 81 76 81 6C 80")},
      {"IntMap",
       [](Packer& p) {
         // Both values sit just past a limit: 128 is one above the 8-bit range and takes C9 00 80;
         // -17 is one below the lowest single-byte integer, -16, and takes C8 EF.
         p.IntMap(std::map<std::string, int>{{"a", 128}, {"b", -17}});
       },
       Hex("A2 81 61 C9 00 80 81 62 C8 EF")},
      {"Int64Map",
       [](Packer& p) {
         p.Int64Map(
             std::map<std::string, std::int64_t>{{"a", std::numeric_limits<std::int64_t>::min()}});
       },
       Hex("A1 81 61 CB 80 00 00 00 00 00 00 00")},
      {"Float64Map",
       [](Packer& p) {
         // A single entry, because the iteration order of an unordered_map is unspecified and a
         // second one could make the expected bytes vary.
         p.Float64Map(std::unordered_map<std::string, double>{{"x", 1.0}});
       },
       Hex("A1 81 78 C1 3F F0 00 00 00 00 00 00")},
      {"BytesMap",
       [](Packer& p) {
         p.BytesMap(std::map<std::string, std::vector<std::uint8_t>>{{"b", {}}, {"c", {9}}});
       },
       Hex("A2 81 62 CC 00 81 63 CC 01 09")},
      {"Bool and Nil",
       [](Packer& p) {
         p.Bool(true);
         p.Bool(false);
         p.Nil();
       },
       Hex("C3 C2 C0")},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err;
    const std::vector<std::uint8_t> got = Pack(c.write, &err);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(got, c.want) << "got  " << ToHex(got) << "\nwant " << ToHex(c.want);
  }
}

// A typed writer over a long list must match the element-by-element form, header included.
TEST(Packer, TypedWritersMatchElementByElement) {
  std::vector<std::string> texts;
  std::vector<std::int64_t> ints;
  std::map<std::string, double> floats;
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 39, so they cross from 15 to 16 bytes, where the length moves out of
    // the marker into a byte of its own.
    texts.push_back(std::string(i % 40, 'a' + i % 26));
    // The cast comes first so that the whole product is computed in 64 bits; 299 to the fifth
    // power would overflow an int. The values cover several widths: -5000 for i = 0 fits 16 bits,
    // 232411 for i = 3 needs 32, and from i = 19 on they need 64.
    ints.push_back(static_cast<std::int64_t>(i) * i * i * i * i * 977 - 5000);
    floats[std::to_string(i)] = i / 7.0;
  }
  base::Error err;
  const auto typed = Pack(
      [&](Packer& p) {
        p.Strings(texts);
        p.Int64s(ints);
        p.Float64Map(floats);
      },
      &err);
  const auto manual = Pack(
      [&](Packer& p) {
        p.ArrayHeader(texts.size());
        for (const auto& t : texts) p.String(t);
        p.ArrayHeader(ints.size());
        for (auto i : ints) p.Int64(i);
        p.MapHeader(floats.size());
        for (const auto& [k, v] : floats) {
          p.String(k);
          p.Float64(v);
        }
      },
      &err);
  EXPECT_EQ(typed, manual);
  EXPECT_EQ(typed[0], 0xD5);  // 300 strings need the 16-bit count.
}

TEST(Packer, BeginAppendsToTheCallersBufferAndEndHandsItBack) {
  std::vector<std::uint8_t> buf = {0x00, 0x00};  // e.g. a frame header placeholder
  // Room for the 7 bytes of the finished message, so no write has a reason to reallocate.
  buf.reserve(64);
  // Taken before the move, since `buf` no longer owns this storage afterwards.
  const std::uint8_t* const storage = buf.data();
  Packer p;
  p.Begin(std::move(buf));
  p.StructHeader(0x70, 1);
  p.String("ok");
  auto [out, err] = p.End();
  EXPECT_FALSE(err);
  EXPECT_EQ(out, Hex("00 00 B1 70 82 6F 6B"));
  // The caller's storage is reused: nothing was reallocated for bytes that fit.
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.capacity(), 64u);
}

// As WriterCase, plus the expected message. `want` lists the bytes that are still written although
// an error is recorded.
struct ErrorCase {
  std::string name;
  std::function<void(Packer&)> write;
  std::vector<std::uint8_t> want;
  std::string want_error;
};

// When several errors occur, the writer decides which one survives: Uint64 and ArrayHeader replace
// an earlier error, while StructHeader records its own only if there is none yet. A refused header
// writes no bytes, but a refused uint64 still writes all nine.
TEST(Packer, ErrorRules) {
  constexpr std::uint64_t kTooBig = 9223372036854775808ULL;
  const std::string kUintText = "Trying to pack uint64 that doesn't fit into int64";
  const std::string kStructText = "Trying to pack struct with too many fields";
  const std::vector<ErrorCase> cases = {
      {"uint64 past int64 keeps its bits", [&](Packer& p) { p.Uint64(kTooBig); },
       Hex("CB 80 00 00 00 00 00 00 00"), kUintText},
      {"uint64 error replaces an earlier error",
       [&](Packer& p) {
         p.StructHeader(1, 16);
         p.Uint64(~0ULL);
       },
       Hex("CB FF FF FF FF FF FF FF FF"), kUintText},
      {"struct of 16 fields writes nothing",
       [](Packer& p) { p.StructHeader(0x4E, 16); },
       {},
       kStructText},
      {"struct error keeps an earlier error",
       [&](Packer& p) {
         p.Uint64(kTooBig);
         p.StructHeader(1, 16);
       },
       Hex("CB 80 00 00 00 00 00 00 00"), kUintText},
      {"list header too large writes nothing and replaces",
       [](Packer& p) {
         p.StructHeader(1, 99);
         // One more than the largest count accepted above, 4294967294. The trailing blank in the
         // expected text is part of the message.
         p.ArrayHeader(4294967295u);
       },
       {},
       "Trying to pack too large list of size 4294967295 "},
      {"map header too large",
       [](Packer& p) { p.MapHeader(5000000000u); },
       {},
       "Trying to pack too large list of size 5000000000 "},
      {"writing goes on after an error",
       [&](Packer& p) {
         p.StructHeader(1, 16);
         p.Int(1);
         p.String("a");
       },
       Hex("01 81 61"), kStructText},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err;
    const std::vector<std::uint8_t> got = Pack(c.write, &err);
    EXPECT_EQ(got, c.want) << ToHex(got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want_error);
    EXPECT_NE(base::As<OverflowError>(err), nullptr);
  }
}

TEST(Packer, BeginClearsTheError) {
  Packer p;
  p.Begin({});
  p.StructHeader(1, 16);
  auto [first, err1] = p.End();
  ASSERT_TRUE(err1);
  // The first round wrote nothing, as its header was refused, so handing its buffer back starts
  // the second round empty and C0 is the whole result.
  p.Begin(std::move(first));
  p.Nil();
  auto [second, err2] = p.End();
  EXPECT_FALSE(err2);
  EXPECT_EQ(second, Hex("C0"));
}

// A byte array one past the longest length field. The mapping is reserved address space only:
// the packer must refuse it without touching a byte.
TEST(Packer, ByteArrayTooLargeWritesNothing) {
  constexpr size_t kSize = size_t{1} << 32;
  void* const mem =
      mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  base::Error err;
  const auto got = Pack(
      [&](Packer& p) {
        // Puts one byte in the output, so the check below shows both that earlier output survives
        // and that the refused array adds neither marker nor length.
        p.Nil();
        p.Bytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mem), kSize));
      },
      &err);
  // Unmapped before the checks, because a failing ASSERT returns from the test at once. `got`
  // holds its own bytes and does not refer to the mapping.
  munmap(mem, kSize);
  EXPECT_EQ(got, Hex("C0"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Trying to pack too large byte array of size 4294967296");
  EXPECT_NE(base::As<OverflowError>(err), nullptr);
}

}  // namespace
}  // namespace zarvo::internal::tuplex
