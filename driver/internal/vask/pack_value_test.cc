// Packing of the driver's values against hand-written Tuplex bytes: every kind, boundary
// integers, non-ASCII text, empty and nested collections, points, every temporal kind on both
// sides of 1970 with zone offsets and zone names, and the kinds that cannot be sent.

#include "driver/internal/vask/pack_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "driver/db/errors.h"
#include "test/peers/env_guard.h"

namespace zarvo::internal::vask {
namespace {

using B = std::vector<uint8_t>;
using dbtype::Value;
using dbtype::ZonedTime;

B Cat(std::initializer_list<B> parts) {
  B out;
  for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

B Text(std::string_view s) { return B(s.begin(), s.end()); }

struct Packed {
  B bytes;
  base::Error err;
};

Packed Pack(const Value& v, bool use_utc) {
  tuplex::Packer p;
  p.Begin({});
  valuePacker values(p, use_utc);
  values.packX(v);
  auto [bytes, err] = p.End();
  return {bytes, values.Err() ? values.Err() : err};
}

absl::TimeZone Zone(const char* name) {
  base::Result<absl::TimeZone> z = dbtype::LoadZone(name);
  EXPECT_TRUE(z) << name;
  return z ? *z : absl::UTCTimeZone();
}

ZonedTime Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int64_t nanos = 0) {
  return ZonedTime::FromClock(absl::CivilSecond(y, mo, d, h, mi, s), nanos, absl::UTCTimeZone());
}

ZonedTime At(int offset, int y, int mo, int d, int h = 0, int mi = 0, int s = 0,
             int64_t nanos = 0) {
  return ZonedTime::FromClockAtOffset(absl::CivilSecond(y, mo, d, h, mi, s), nanos, offset);
}

ZonedTime In(const char* zone, int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return ZonedTime::FromClock(absl::CivilSecond(y, mo, d, h, mi, s), 0, Zone(zone));
}

struct Case {
  const char* name;
  Value value;
  B want;
  bool use_utc = false;
};

TEST(PackValueTest, GoldenBytes) {
  const B kTextUtc = {0x83, 'U', 'T', 'C'};
  const B kTextBerlin = Cat({{0x8D}, Text("Europe/Berlin")});
  const Case cases[] = {
      {"null", Value(), {0xC0}},
      {"true", true, {0xC3}},
      {"false", false, {0xC2}},
      // Integers take their shortest form; boundaries of each width on both sides.
      {"0", 0, {0x00}},
      {"127: tiny", 127, {0x7F}},
      {"128: 16 bits", 128, {0xC9, 0x00, 0x80}},
      {"-16: tiny", -16, {0xF0}},
      {"-17: 8 bits", -17, {0xC8, 0xEF}},
      {"-128: 8 bits", -128, {0xC8, 0x80}},
      {"-129: 16 bits", -129, {0xC9, 0xFF, 0x7F}},
      {"32767: 16 bits", 32767, {0xC9, 0x7F, 0xFF}},
      {"32768: 32 bits", 32768, {0xCA, 0x00, 0x00, 0x80, 0x00}},
      {"-32769: 32 bits", -32769, {0xCA, 0xFF, 0xFF, 0x7F, 0xFF}},
      {"2^31-1: 32 bits", 2147483647, {0xCA, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"2^31: 64 bits",
       int64_t{2147483648},
       {0xCB, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {"-2^31-1: 64 bits",
       int64_t{-2147483649},
       {0xCB, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"int64 max",
       std::numeric_limits<int64_t>::max(),
       {0xCB, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int64 min",
       std::numeric_limits<int64_t>::min(),
       {0xCB, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // Doubles: C1 and the IEEE 754 bits, big-endian.
      {"1.5", 1.5, {0xC1, 0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"double 0.1", 0.1, {0xC1, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      // A float is the double nearest to it, not the double 0.1.
      {"float 0.1", 0.1f, {0xC1, 0x3F, 0xB9, 0x99, 0x99, 0xA0, 0x00, 0x00, 0x00}},
      // Texts: a header with the length in bytes, then the UTF-8 bytes unchanged.
      {"empty text", "", {0x80}},
      {"é is 2 bytes", "é", {0x82, 0xC3, 0xA9}},
      {"日本 is 6 bytes", "日本", {0x86, 0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC}},
      {"16 bytes: D0 header", "0123456789abcdef", Cat({{0xD0, 0x10}, Text("0123456789abcdef")})},
      // Bytes always carry a length byte.
      {"empty bytes", dbtype::Bytes{}, {0xCC, 0x00}},
      {"bytes", dbtype::Bytes{1, 2, 0xFF}, {0xCC, 0x03, 0x01, 0x02, 0xFF}},
      // Collections.
      {"empty list", dbtype::List{}, {0x90}},
      {"empty map", dbtype::Map{}, {0xA0}},
      {"nested: [1, [2, {}], {a: [true]}, null]",
       dbtype::List{1, dbtype::List{2, dbtype::Map{}}, dbtype::Map{{"a", dbtype::List{true}}},
                    nullptr},
       {0x94, 0x01, 0x92, 0x02, 0xA0, 0xA1, 0x81, 'a', 0x91, 0xC3, 0xC0}},
      {"list of 16: D4 header", dbtype::List(16, Value(7)), Cat({{0xD4, 0x10}, B(16, 0x07)})},
      {"map with a non-ASCII key",
       dbtype::Map{{"ключ", "v"}},
       {0xA1, 0x88, 0xD0, 0xBA, 0xD0, 0xBB, 0xD1, 0x8E, 0xD1, 0x87, 0x81, 'v'}},
      // Points: B3 58 / B4 59, the id as an integer, then the coordinates as doubles.
      {"Point2D",
       dbtype::Point2D{.X = 1.5, .Y = -2, .SpatialRefId = 7203},
       {0xB3, 0x58, 0xC9, 0x1C, 0x23,                            // id 7203
        0xC1, 0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,    // x 1.5
        0xC1, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // y -2
      {"Point3D with the largest id",
       dbtype::Point3D{.X = 0, .Y = 1.5, .Z = -2, .SpatialRefId = 4294967295},
       {0xB4, 0x59, 0xCB, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // id 2^32-1
        0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC1, 0x3F, 0xF8, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0xC1, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // Duration: months, days, seconds, nanoseconds as stored.
      {"Duration",
       dbtype::Duration{.Months = 14, .Days = 16, .Seconds = -12, .Nanos = 999999999},
       {0xB4, 0x45, 0x0E, 0x10, 0xF4, 0xCA, 0x3B, 0x9A, 0xC9, 0xFF}},
      // Date: days since 1970-01-01, counted down before 1970.
      {"Date 1970-01-01", dbtype::Date(Utc(1970, 1, 1)), {0xB1, 0x44, 0x00}},
      {"Date 2024-02-29 is day 19782",
       dbtype::Date(Utc(2024, 2, 29, 23, 59, 59)),
       {0xB1, 0x44, 0xC9, 0x4D, 0x46}},
      {"Date 1969-12-31 00:00 is day -1", dbtype::Date(Utc(1969, 12, 31)), {0xB1, 0x44, 0xFF}},
      {"Date 1969-12-31 12:00 is day -1, not 0",
       dbtype::Date(Utc(1969, 12, 31, 12)),
       {0xB1, 0x44, 0xFF}},
      {"Date 1900-01-01 is day -25567",
       dbtype::Date(Utc(1900, 1, 1, 6)),
       {0xB1, 0x44, 0xC9, 0x9C, 0x21}},
      // The date of the clock in the value's zone: 1970-01-01 00:30 at +01:00 is 1969-12-31 UTC.
      {"Date by its own zone's clock",
       dbtype::Date(At(3600, 1970, 1, 1, 0, 30)),
       {0xB1, 0x44, 0x00}},
      {"Date 1969-12-31 23:59 at +01:00",
       dbtype::Date(At(3600, 1969, 12, 31, 23, 59)),
       {0xB1, 0x44, 0xFF}},
      // Time: nanoseconds of the clock since midnight, then the offset.
      {"Time 12:34:56.789 +02:00",
       dbtype::Time(At(7200, 2000, 1, 1, 12, 34, 56, 789000000)),
       {0xB2, 0x54, 0xCB, 0x00, 0x00, 0x29, 0x32, 0x7B, 0x04, 0x8F, 0x40,  // 45,296,789,000,000
        0xC9, 0x1C, 0x20}},                                                // 7200
      {"Time 00:00 -05:00 before 1970",
       dbtype::Time(At(-18000, 1960, 6, 1)),
       {0xB2, 0x54, 0x00, 0xC9, 0xB9, 0xB0}},  // 0 ns, offset -18000
      // On the day Berlin skips 02:00-03:00, 03:30 is still 3.5 hours of clock (not the 2.5
      // hours elapsed since midnight), at +02:00.
      {"Time on a daylight-saving day",
       dbtype::Time(In("Europe/Berlin", 2024, 3, 31, 3, 30)),
       {0xB2, 0x54, 0xCB, 0x00, 0x00, 0x0B, 0x75, 0xAA, 0x86, 0x30, 0x00,  // 12,600,000,000,000
        0xC9, 0x1C, 0x20}},
      // LocalTime: nanoseconds of the clock since midnight.
      {"LocalTime 23:59:59.999999999",
       dbtype::LocalTime(Utc(1969, 7, 20, 23, 59, 59, 999999999)),
       {0xB1, 0x74, 0xCB, 0x00, 0x00, 0x4E, 0x94, 0x91, 0x4E, 0xFF, 0xFF}},
      {"LocalTime in its zone's clock",
       dbtype::LocalTime(At(-3600, 2020, 1, 1, 0, 0, 1)),
       {0xB1, 0x74, 0xCA, 0x3B, 0x9A, 0xCA, 0x00}},  // 1 s
      // LocalDateTime: the clock's seconds since the epoch as if UTC, then nanoseconds 0..1e9.
      {"LocalDateTime 1969-12-31T23:59:59.5",
       dbtype::LocalDateTime(Utc(1969, 12, 31, 23, 59, 59, 500000000)),
       {0xB2, 0x64, 0xFF, 0xCA, 0x1D, 0xCD, 0x65, 0x00}},  // -1 s, 500,000,000 ns
      {"LocalDateTime 2024-07-01T12:00 Berlin",
       dbtype::LocalDateTime(In("Europe/Berlin", 2024, 7, 1, 12)),
       {0xB2, 0x64, 0xCA, 0x66, 0x82, 0x9A, 0x40, 0x00}},  // 1,719,835,200
      // Date-times. Legacy forms: local seconds; UTC forms: UTC seconds.
      {"offset zone, legacy",
       ZonedTime::AtOffset(absl::UnixEpoch(), 3600),
       {0xB3, 0x46, 0xC9, 0x0E, 0x10, 0x00, 0xC9, 0x0E, 0x10}},  // 3600 local s, 0, +3600
      {"offset zone, UTC",
       ZonedTime::AtOffset(absl::UnixEpoch(), 3600),
       {0xB3, 0x49, 0x00, 0x00, 0xC9, 0x0E, 0x10},
       true},  // 0 UTC s, 0, +3600
      {"named zone, legacy", In("Europe/Berlin", 2024, 7, 1, 12),
       Cat({{0xB3, 0x66, 0xCA, 0x66, 0x82, 0x9A, 0x40, 0x00}, kTextBerlin})},  // 1,719,835,200
      {"named zone, UTC", In("Europe/Berlin", 2024, 7, 1, 12),
       Cat({{0xB3, 0x69, 0xCA, 0x66, 0x82, 0x7E, 0x20, 0x00}, kTextBerlin}),
       true},  // 1,719,828,000
      // UTC is a named zone; half a second before the epoch is second -1 plus 0.5 s.
      {"UTC before 1970, legacy",
       ZonedTime(absl::UnixEpoch() - absl::Milliseconds(500), absl::UTCTimeZone()),
       Cat({{0xB3, 0x66, 0xFF, 0xCA, 0x1D, 0xCD, 0x65, 0x00}, kTextUtc})},
      {"UTC before 1970, UTC",
       ZonedTime(absl::UnixEpoch() - absl::Milliseconds(500), absl::UTCTimeZone()),
       Cat({{0xB3, 0x69, 0xFF, 0xCA, 0x1D, 0xCD, 0x65, 0x00}, kTextUtc}), true},
      {"a value with no zone is UTC", ZonedTime(), Cat({{0xB3, 0x69, 0x00, 0x00}, kTextUtc}), true},
      // A fixed zone has no database name ("Fixed/UTC-03:00:00"): its offset is sent.
      {"fixed zone goes as its offset",
       ZonedTime(absl::UnixEpoch(), absl::FixedTimeZone(-10800)),
       {0xB3, 0x46, 0xC9, 0xD5, 0xD0, 0x00, 0xC9, 0xD5, 0xD0}},  // -10800 local s, 0, -10800
      {"1900 at an offset, UTC",
       At(-3600, 1900, 1, 1),
       {0xB3, 0x49, 0xCB, 0xFF, 0xFF, 0xFF, 0xFF, 0x7C, 0x55, 0x8F, 0x90,  // -2,208,985,200
        0x00, 0xC9, 0xF1, 0xF0},
       true},  // 0 ns, -3600
  };
  for (const Case& c : cases) {
    const Packed got = Pack(c.value, c.use_utc);
    EXPECT_FALSE(got.err) << c.name << ": " << got.err.Message();
    EXPECT_EQ(got.bytes, c.want) << c.name;
  }
}

TEST(PackValueTest, GraphAndInvalidValuesAreRefusedWithTheirTypeAndTheFirstIsKept) {
  const struct {
    Value value;
    const char* type;
  } cases[] = {
      {dbtype::Node{}, "dbtype.Node"},
      {dbtype::Relationship{}, "dbtype.Relationship"},
      {dbtype::Path{}, "dbtype.Path"},
      {dbtype::InvalidValue{}, "dbtype.InvalidValue"},
  };
  for (const auto& c : cases) {
    // Deep inside a collection, after and before values that pack.
    const Packed got =
        Pack(dbtype::List{1, dbtype::Map{{"a", c.value}, {"b", dbtype::Path{}}}}, true);
    const auto* e = base::As<zarvo::db::UnsupportedTypeError>(got.err);
    ASSERT_NE(e, nullptr) << c.type;
    EXPECT_EQ(e->Type, c.type);
    EXPECT_EQ(got.err.Message(), std::string("Usage of type '") + c.type + "' is not supported");
  }
}

// The host's local zone is loaded under a path: TZ's name, else /etc/localtime. Its name on the
// wire is the database name of the file the path leads to.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("pack_value_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A date-time at the epoch in the zone loaded from `path`, packed in the UTC form.
  B PackIn(const std::string& path) {
    absl::TimeZone zone;
    EXPECT_TRUE(absl::LoadTimeZone(path, &zone)) << path;
    return Pack(ZonedTime(absl::UnixEpoch(), zone), true).bytes;
  }

  std::filesystem::path dir_;
};

TEST_F(LocalZoneTest, ALinkIntoTheZoneDatabaseGivesItsName) {
  const std::string link = (dir_ / "localtime").string();
  std::filesystem::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", link);
  EXPECT_EQ(PackIn(link), Cat({{0xB3, 0x69, 0x00, 0x00, 0x8A}, Text("Asia/Tokyo")}));
  // A link to a link: followed to the end.
  const std::string link2 = (dir_ / "again").string();
  std::filesystem::create_symlink(link, link2);
  EXPECT_EQ(PackIn(link2), Cat({{0xB3, 0x69, 0x00, 0x00, 0x8A}, Text("Asia/Tokyo")}));
}

TEST_F(LocalZoneTest, ACopiedZoneFileHasNoNameAndGoesAsItsOffset) {
  const std::string copy = (dir_ / "localtime").string();
  std::filesystem::copy_file("/usr/share/zoneinfo/Asia/Tokyo", copy);
  EXPECT_EQ(PackIn(copy), (B{0xB3, 0x49, 0x00, 0x00, 0xC9, 0x7E, 0x90}));  // +32400
}

TEST_F(LocalZoneTest, TheLocalZoneNamedByTz) {
  agent::test::peers::EnvGuard env;
  env.Set("TZ", "Asia/Tokyo");
  EXPECT_EQ(Pack(ZonedTime(absl::UnixEpoch(), absl::LocalTimeZone()), true).bytes,
            Cat({{0xB3, 0x69, 0x00, 0x00, 0x8A}, Text("Asia/Tokyo")}));
  env.Set("TZ", ":/usr/share/zoneinfo/Europe/Berlin");
  EXPECT_EQ(Pack(ZonedTime(absl::UnixEpoch(), absl::LocalTimeZone()), true).bytes,
            Cat({{0xB3, 0x69, 0x00, 0x00, 0x8D}, Text("Europe/Berlin")}));
}

}  // namespace
}  // namespace zarvo::internal::vask
