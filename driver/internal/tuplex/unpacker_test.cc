// Truncated and garbage input: no read outside the message, the neutral results, and the first
// error kept.

#include "driver/internal/tuplex/unpacker.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/internal/tuplex/errors.h"
#include "driver/internal/tuplex/test_bytes_testing.h"
#include "gtest/gtest.h"

namespace zarvo::internal::tuplex {
namespace {

using testing::Hex;

// Compared as bits, since a NaN is unequal to everything, itself included.
constexpr std::uint64_t kErrorNaN = 0x7FF8000000000001ULL;

// The message in a heap block of exactly its size, so that the address sanitizer reports any
// read past its end.
class ExactBuffer {
 public:
  explicit ExactBuffer(const std::vector<std::uint8_t>& bytes)
      : size_(bytes.size()), data_(new std::uint8_t[bytes.size()]) {
    if (size_) std::memcpy(data_.get(), bytes.data(), size_);
  }
  // Points into this object's block, so the ExactBuffer must outlive the Unpacker's reads.
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

 private:
  size_t size_;
  std::unique_ptr<std::uint8_t[]> data_;
};

enum class Want { kNone, kIo, kUnpack };

// One bad message. `steps` runs on an Unpacker just reset to `bytes` and checks the neutral
// results as it goes; afterwards the table loop checks the error and `want_remaining`, the number
// of unread bytes, which pins down how far each failed read moved the position.
struct BadInputCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::function<void(Unpacker&)> steps;
  Want want;
  std::string want_text;
  size_t want_remaining;
};

TEST(Unpacker, TruncatedAndGarbageInput) {
  const std::vector<BadInputCase> cases = {
      {"marker past the end announces the integer 0",
       {},
       [](Unpacker& u) {
         // With no byte to read, Next records the IoError and looks up marker 0, the integer 0.
         // The position stays put, so the second call does the same.
         u.Next();
         EXPECT_EQ(u.Curr, kKindInteger);
         EXPECT_EQ(u.Int(), 0);
         u.Next();
         EXPECT_EQ(u.Curr, kKindInteger);
       },
       Want::kIo,
       "IO error",
       0},
      {"unassigned marker is kind 0 and no bool", Hex("C4"),
       [](Unpacker& u) {
         u.Next();
         EXPECT_EQ(u.Curr, kKindUnassigned);
         EXPECT_FALSE(u.Bool());
       },
       Want::kUnpack, "Illegal value for bool", 0},
      {"string of 4294967295 bytes after a value neither wraps nor reads",
       Hex("01 D2 FF FF FF FF 41 41"),
       [](Unpacker& u) {
         // The four length bytes are consumed, then 4294967295 is compared with the 2 bytes left
         // rather than added to the position, which could wrap. Those two bytes stay unread.
         u.Next();
         EXPECT_EQ(u.Int(), 1);
         u.Next();
         EXPECT_EQ(u.Curr, kKindString);
         EXPECT_EQ(u.String(), "");
       },
       Want::kIo, "IO error", 2},
      {"string view of 4294967295 bytes", Hex("D2 FF FF FF FF 41"),
       [](Unpacker& u) {
         u.Next();
         EXPECT_TRUE(u.StringView().empty());
       },
       Want::kIo, "IO error", 1},
      {"truncated length field leaves the position", Hex("D1 01"),
       [](Unpacker& u) {
         u.Next();
         EXPECT_EQ(u.String(), "");
       },
       Want::kIo, "IO error", 1},
      {"truncated count", Hex("D0"),
       [](Unpacker& u) {
         u.Next();
         EXPECT_EQ(u.Len(), 0u);
       },
       Want::kIo, "IO error", 0},
      {"short string missing bytes", Hex("85 61 62"),
       [](Unpacker& u) {
         u.Next();
         EXPECT_EQ(u.String(), "");
       },
       Want::kIo, "IO error", 2},
      {"byte array missing bytes", Hex("CC 05 01 02"),
       [](Unpacker& u) {
         // One length byte follows CC and is consumed; the 5 bytes it declares do not fit in the 2
         // that remain, and those stay unread.
         u.Next();
         EXPECT_TRUE(u.ByteArray().empty());
       },
       Want::kIo, "IO error", 2},
      {"byte array of 4294967295 bytes", Hex("CE FF FF FF FF 00"),
       [](Unpacker& u) {
         u.Next();
         EXPECT_TRUE(u.ByteArrayView().empty());
       },
       Want::kIo, "IO error", 1},
      {"truncated 64-bit integer leaves the position", Hex("CB 00 00"),
       [](Unpacker& u) {
         u.Next();
         EXPECT_EQ(u.Int(), 0);
       },
       Want::kIo, "IO error", 2},
      {"8-bit integer at the end", Hex("C8"),
       [](Unpacker& u) {
         u.Next();
         EXPECT_EQ(u.Int(), 0);
       },
       Want::kIo, "IO error", 0},
      {"truncated float gives the NaN", Hex("C1 3F F0"),
       [](Unpacker& u) {
         u.Next();
         EXPECT_EQ(std::bit_cast<std::uint64_t>(u.Float()), kErrorNaN);
       },
       Want::kIo, "IO error", 2},
      {"structure without its tag", Hex("B1"),
       [](Unpacker& u) {
         u.Next();
         EXPECT_EQ(u.Len(), 1u);
         EXPECT_EQ(u.StructTag(), 0);
       },
       Want::kIo, "IO error", 0},
      {"list announcing more values than the message holds", Hex("93 01"),
       [](Unpacker& u) {
         // Len reports the announced 3 without comparing it with the message; the shortage shows
         // only when Next looks for the second element.
         u.Next();
         EXPECT_EQ(u.Len(), 3u);
         u.Next();
         EXPECT_EQ(u.Int(), 1);
         u.Next();
         EXPECT_EQ(u.Curr, kKindInteger);
         EXPECT_EQ(u.Int(), 0);
       },
       Want::kIo, "IO error", 0},
      {"float after an earlier error gives the NaN and still advances",
       Hex("C4 C1 3F F0 00 00 00 00 00 00 7F"),
       [](Unpacker& u) {
         // Bool on the unassigned marker records the error. Float then finds all 8 bytes of 1.0
         // but gives the NaN because Err is set; it still moves past them, leaving 7F.
         u.Next();
         u.Bool();
         u.Next();
         EXPECT_EQ(std::bit_cast<std::uint64_t>(u.Float()), kErrorNaN);
       },
       Want::kUnpack, "Illegal value for bool", 1},
      {"length of a 64-bit integer marker", Hex("CB 00 00 00 00 00 00 00 01 05"),
       [](Unpacker& u) {
         // A 64-bit integer marker announces 8 bytes, which is no valid width for a length. The 8
         // bytes are skipped and the length is 0, leaving 05. The message gives the width, then
         // Curr in brackets.
         u.Next();
         EXPECT_EQ(u.String(), "");
       },
       Want::kUnpack, "Illegal length: 8 (1)", 1},
      {"length of a float marker stops at the end", Hex("C1 3F"),
       [](Unpacker& u) {
         // The skip is limited to what is left: 8 bytes are announced, 1 is there, so 1 is
         // skipped.
         u.Next();
         EXPECT_EQ(u.Len(), 0u);
         u.Next();  // past the end now: no further error replaces the first
       },
       Want::kUnpack, "Illegal length: 8 (2)", 0},
      {"negative short integer read as a string", Hex("F0 41"),
       [](Unpacker& u) {
         // F0 is the integer -16. Converted to size_t it becomes a huge length, which fails the
         // comparison with the 1 byte left, and the position does not move.
         u.Next();
         EXPECT_EQ(u.String(), "");
       },
       Want::kIo, "IO error", 1},
      {"io error kept over a later bool error",
       {},
       [](Unpacker& u) {
         u.Next();
         EXPECT_FALSE(u.Bool());
       },
       Want::kIo,
       "IO error",
       0},
      {"bool error kept over a later io error", Hex("C4"),
       [](Unpacker& u) {
         // The second Next and Float both run into the end and try to record an IoError, which is
         // dropped; String sees the integer 0 as a length of 0 and reads nothing.
         u.Next();
         u.Bool();
         u.Next();
         u.String();
         u.Float();
       },
       Want::kUnpack, "Illegal value for bool", 0},
  };
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactBuffer msg(c.bytes);
    Unpacker u;
    u.Reset(msg.span());
    c.steps(u);
    EXPECT_EQ(u.Remaining(), c.want_remaining);
    switch (c.want) {
      case Want::kNone:
        EXPECT_FALSE(u.Err) << u.Err.Message();
        break;
      case Want::kIo:
        EXPECT_NE(base::As<IoError>(u.Err), nullptr) << u.Err.Message();
        break;
      case Want::kUnpack:
        EXPECT_NE(base::As<UnpackError>(u.Err), nullptr) << u.Err.Message();
        break;
    }
    EXPECT_EQ(u.Err.Message(), c.want_text);
  }
}

// Numbers and lengths are read one way while enough bytes follow and another way in the last
// bytes of a message; both must give the same values and move the position alike.
TEST(Unpacker, EveryWidthReadsTheSameAtAndAwayFromTheEnd) {
  enum class Read { kInt, kLen, kText, kBytes, kFloat };
  struct Case {
    std::string hex;
    Read read;
    std::int64_t want_int;  // Int and Len; the length for texts and bytes
    std::string want_text;  // texts and byte arrays
  };
  const std::vector<Case> cases = {
      {"7F", Read::kInt, 127, ""},
      {"F0", Read::kInt, -16, ""},
      {"C8 80", Read::kInt, -128, ""},
      {"C8 EF", Read::kInt, -17, ""},
      {"C9 80 00", Read::kInt, -32768, ""},
      {"C9 00 80", Read::kInt, 128, ""},
      {"CA 80 00 00 00", Read::kInt, -2147483648LL, ""},
      {"CA 7F FF FF FF", Read::kInt, 2147483647, ""},
      {"CB 80 00 00 00 00 00 00 00", Read::kInt, INT64_MIN, ""},
      {"CB 7F FF FF FF FF FF FF FF", Read::kInt, INT64_MAX, ""},
      {"CB FF FF FF FF FF FF FF FE", Read::kInt, -2, ""},
      {"9F", Read::kLen, 15, ""},
      {"B3", Read::kLen, 3, ""},
      {"D4 FF", Read::kLen, 255, ""},
      {"D9 FF FE", Read::kLen, 65534, ""},
      {"D6 FF FF FF FE", Read::kLen, 4294967294LL, ""},
      {"80", Read::kText, 0, ""},
      {"83 61 62 63", Read::kText, 3, "abc"},
      {"D0 02 61 62", Read::kText, 2, "ab"},
      {"D1 00 01 61", Read::kText, 1, "a"},
      {"D2 00 00 00 02 61 62", Read::kText, 2, "ab"},
      {"CC 00", Read::kBytes, 0, ""},
      {"CD 00 01 7A", Read::kBytes, 1, "z"},
      {"CE 00 00 00 01 7A", Read::kBytes, 1, "z"},
      {"C1 BF F8 00 00 00 00 00 00", Read::kFloat, 0, ""},
  };
  // Null markers after the value, enough for every read to take the way away from the end.
  constexpr size_t kPadding = 300;
  for (const Case& c : cases) {
    for (const bool at_end : {true, false}) {
      SCOPED_TRACE(c.hex + (at_end ? " at the end" : " away from the end"));
      std::vector<std::uint8_t> bytes = Hex(c.hex);
      // The padding is nonzero, so a neighbouring byte that leaked into a value would change it.
      if (!at_end) bytes.resize(bytes.size() + kPadding, 0xC0);
      const ExactBuffer msg(bytes);
      Unpacker u;
      u.Reset(msg.span());
      u.Next();
      switch (c.read) {
        case Read::kInt:
          EXPECT_EQ(u.Curr, kKindInteger);
          // Away from the end, C8 EF loads EF and seven C0 bytes, and an arithmetic shift right by
          // 56 leaves -17. At the end only one byte is there, and intNearEnd builds the same -17
          // from it.
          EXPECT_EQ(u.Int(), c.want_int);
          break;
        case Read::kLen:
          // Likewise D9 FF FE: with padding, FF FE C0 C0 shifted right by 16 gives 65534; at the
          // end lenNearEnd reads the two bytes alone.
          EXPECT_EQ(u.Len(), static_cast<std::uint32_t>(c.want_int));
          break;
        case Read::kText:
          EXPECT_EQ(u.Curr, kKindString);
          EXPECT_EQ(u.StringView(), c.want_text);
          break;
        case Read::kBytes: {
          EXPECT_EQ(u.Curr, kKindByteArray);
          const std::span<const std::uint8_t> v = u.ByteArrayView();
          EXPECT_EQ(std::string(v.begin(), v.end()), c.want_text);
          break;
        }
        case Read::kFloat:
          EXPECT_EQ(u.Float(), -1.5);
          break;
      }
      EXPECT_FALSE(u.Err) << u.Err.Message();
      // Each row must consume exactly its own bytes, so what is left is nothing or the whole
      // padding.
      EXPECT_EQ(u.Remaining(), at_end ? 0 : kPadding);
    }
  }
}

TEST(Unpacker, UnassignedMarkersAnnounceKindZero) {
  std::vector<int> unassigned = {0xC4, 0xC5, 0xC6, 0xC7, 0xCF, 0xD3, 0xD7};
  // DB to EF lies between DA, the map marker with a 32-bit count, and F0, the integer -16.
  for (int b = 0xDB; b <= 0xEF; ++b) unassigned.push_back(b);
  for (int b = 0; b < 256; ++b) {
    // The marker alone is enough, because Next looks up one byte and leaves the body unread.
    const std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(b)};
    Unpacker u;
    u.Reset(bytes);
    u.Next();
    const bool want_unassigned =
        std::find(unassigned.begin(), unassigned.end(), b) != unassigned.end();
    EXPECT_EQ(u.Curr == kKindUnassigned, want_unassigned) << "marker " << b;
  }
}

TEST(Unpacker, ResetStartsOverWithoutTheError) {
  const std::vector<std::uint8_t> bad = Hex("C4");
  const std::vector<std::uint8_t> good = Hex("C3");
  Unpacker u;
  u.Reset(bad);
  u.Next();
  u.Bool();
  ASSERT_TRUE(u.Err);
  u.Reset(good);
  EXPECT_FALSE(u.Err);
  EXPECT_EQ(u.Curr, 0);
  u.Next();
  EXPECT_TRUE(u.Bool());
  EXPECT_FALSE(u.Err);
}

TEST(Unpacker, CopiesOutliveTheMessageAndViewsPointIntoIt) {
  // The literals are split because \x takes every hex digit that follows: in \x83abc the letters
  // a, b and c would become part of the escape.
  std::string msg =
      "\x83"
      "abc"
      "\x83"
      "def"
      "\xCC\x02\x01\x02";
  Unpacker u;
  u.Reset(msg);
  u.Next();
  const std::string copy = u.String();
  u.Next();
  const std::string_view view = u.StringView();
  u.Next();
  const std::vector<std::uint8_t> bytes = u.ByteArray();
  EXPECT_FALSE(u.Err);
  // Offset 5 skips the first marker, its three letters and the second marker.
  EXPECT_EQ(view.data(), msg.data() + 5);
  std::fill(msg.begin(), msg.end(), 'z');  // the buffer is reused for the next message
  EXPECT_EQ(copy, "abc");
  EXPECT_EQ(bytes, Hex("01 02"));
  // The fill changes the bytes in place, so the view now shows the new contents, while the two
  // copies above are unaffected.
  EXPECT_EQ(view, "zzz");
}

}  // namespace
}  // namespace zarvo::internal::tuplex
