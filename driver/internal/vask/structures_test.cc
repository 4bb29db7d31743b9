// Golden byte vectors, written by hand, of every structure a record can hold: each RECORD
// decodes to the expected value, which must also print as the expected text.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/fmt.h"
#include "driver/dbtype/value.h"
#include "driver/internal/vask/hydrate_testing.h"
#include "driver/internal/vask/hydrator.h"
#include "test/peers/env_guard.h"

namespace zarvo::internal::vask {
namespace {

using dbtype::Value;
using testing::Bytes;
using testing::Cat;
using testing::Hex;
using testing::Rec;
using testing::S;

absl::TimeZone Berlin() {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone("Europe/Berlin", &tz));
  return tz;
}

absl::Time Utc(int y, int mo, int d, int h, int mi, int s) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

dbtype::Node Node(int64_t id, std::string element_id, std::vector<std::string> labels,
                  dbtype::Map props) {
  return {id, std::move(element_id), std::move(labels), std::move(props)};
}

dbtype::Relationship Rel(int64_t id, std::string eid, int64_t start, std::string seid, int64_t end,
                         std::string eeid, std::string type, dbtype::Map props = {}) {
  return {id,  std::move(eid),  start,           std::move(seid),
          end, std::move(eeid), std::move(type), std::move(props)};
}

struct Case {
  std::string name;
  int major;
  bool use_utc;
  Bytes msg;
  Value want;
  std::string text;  // the value's "%v" form
};

std::vector<Case> Cases() {
  // Nodes A (1), B (2), C (3) in the short form: B3 4E, id, labels, no properties.
  const Bytes a = Cat({Hex("B3 4E 01 91"), S("A"), Hex("A0")});
  const Bytes b = Cat({Hex("B3 4E 02 91"), S("B"), Hex("A0")});
  const Bytes c = Cat({Hex("B3 4E 03 91"), S("C"), Hex("A0")});
  const dbtype::Node na = Node(1, "1", {"A"}, {});
  const dbtype::Node nb = Node(2, "2", {"B"}, {});
  const dbtype::Node nc = Node(3, "3", {"C"}, {});
  // 09:05:03.12 as nanoseconds since midnight: 32,703,120,000,000.
  const Bytes nine_oh_five = Hex("CB 00 00 1D BE 49 D9 C4 00");
  // 2021-06-01T12:00:00 as seconds since the epoch: 1,622,548,800.
  const Bytes june_noon = Hex("CA 60 B6 21 40");
  return {
      {"node, short form: element id is the decimal id", 4, false,
       // B3 4E: node of 3 fields; id 42; labels ["Person"]; {"name": "Ann"}.
       Rec({Cat({Hex("B3 4E 2A 91"), S("Person"), Hex("A1"), S("name"), S("Ann")})}),
       Node(42, "42", {"Person"}, {{"name", "Ann"}}), "{42 42 [Person] map[name:Ann]}"},
      {"node, protocol 5: element id as sent", 5, true,
       // B4 4E: 4 fields; id 42; no labels; no properties; element id "4:db:42".
       Rec({Cat({Hex("B4 4E 2A 90 A0"), S("4:db:42")})}), Node(42, "4:db:42", {}, {}),
       "{42 4:db:42 [] map[]}"},
      {"relationship, short form", 3, false,
       // B5 52: id 7, start 1, end 2, type "KNOWS", {"since": 1999 (C9 07 CF)}.
       Rec({Cat({Hex("B5 52 07 01 02"), S("KNOWS"), Hex("A1"), S("since"), Hex("C9 07 CF")})}),
       Rel(7, "7", 1, "1", 2, "2", "KNOWS", {{"since", 1999}}),
       "{7 7 1 1 2 2 KNOWS map[since:1999]}"},
      {"relationship, protocol 5: element ids as sent", 5, true,
       // B8 52: id 7, start 1, end 2, "R", {}, then element ids "r7", "n1", "n2".
       Rec({Cat({Hex("B8 52 07 01 02"), S("R"), Hex("A0"), S("r7"), S("n1"), S("n2")})}),
       Rel(7, "r7", 1, "n1", 2, "n2", "R"), "{7 r7 1 n1 2 n2 R map[]}"},
      {"path A-B, then C to B backwards", 4, false,
       // B3 50: nodes [A B C]; unbound relationships [B3 72: id 9, "R", {}]; indices
       // [1 1 -1 2] (FF is -1).
       Rec({Cat({Hex("B3 50 93"), a, b, c, Hex("91 B3 72 09"), S("R"), Hex("A0"),
                 Hex("94 01 01 FF 02")})}),
       dbtype::Path{{na, nb, nc},
                    {Rel(9, "9", 1, "1", 2, "2", "R"), Rel(9, "9", 3, "3", 2, "2", "R")}},
       "{[{1 1 [A] map[]} {2 2 [B] map[]} {3 3 [C] map[]}] "
       "[{9 9 1 1 2 2 R map[]} {9 9 3 3 2 2 R map[]}]}"},
      {"path, protocol 5: relationship element ids from the nodes", 5, true,
       // Nodes "a" (1) and "b" (2) with element ids; B4 72: id 9, "R", {}, "r9"; indices [1 1].
       Rec({Cat({Hex("B3 50 92 B4 4E 01 90 A0"), S("a"), Hex("B4 4E 02 90 A0"), S("b"),
                 Hex("91 B4 72 09"), S("R"), Hex("A0"), S("r9"), Hex("92 01 01")})}),
       dbtype::Path{{Node(1, "a", {}, {}), Node(2, "b", {}, {})},
                    {Rel(9, "r9", 1, "a", 2, "b", "R")}},
       "{[{1 a [] map[]} {2 b [] map[]}] [{9 r9 1 a 2 b R map[]}]}"},
      {"path of one node, no indices", 4, false, Rec({Cat({Hex("B3 50 91"), a, Hex("90 90")})}),
       dbtype::Path{{na}, {}}, "{[{1 1 [A] map[]}] []}"},
      {"point 2D", 4, false,
       // B3 58: SRID 7203 (C9 1C 23), x 1.5, y 2.0.
       Rec({Hex("B3 58 C9 1C 23 C1 3F F8 00 00 00 00 00 00 C1 40 00 00 00 00 00 00 00")}),
       dbtype::Point2D{1.5, 2, 7203}, "Point{SpatialRefId=7203, X=1.500000, Y=2.000000}"},
      {"point 3D, SRID cut to 32 bits", 4, false,
       // B4 59: SRID 2^32 + 5 (reads 5), x 1.5, y -0.5, z 2.0.
       Rec({Hex("B4 59 CB 00 00 00 01 00 00 00 05 C1 3F F8 00 00 00 00 00 00 "
                "C1 BF E0 00 00 00 00 00 00 C1 40 00 00 00 00 00 00 00")}),
       dbtype::Point3D{1.5, -0.5, 2, 5},
       "Point{SpatialRefId=5, X=1.500000, Y=-0.500000, Z=2.000000}"},
      {"date before the epoch", 4, false,
       // B1 44: -1 day.
       Rec({Hex("B1 44 FF")}),
       dbtype::Date(dbtype::ZonedTime(Utc(1969, 12, 31, 0, 0, 0), absl::UTCTimeZone())),
       "1969-12-31"},
      {"date", 4, false,
       // B1 44: 19,000 days (C9 4A 38).
       Rec({Hex("B1 44 C9 4A 38")}),
       dbtype::Date(dbtype::ZonedTime(Utc(2022, 1, 8, 0, 0, 0), absl::UTCTimeZone())),
       "2022-01-08"},
      {"time with offset", 4, false,
       // B2 54: 09:05:03.12, offset 7,200 s (C9 1C 20).
       Rec({Cat({Hex("B2 54"), nine_oh_five, Hex("C9 1C 20")})}),
       // The date part is 30 November of year -1; only the clock and offset count.
       dbtype::Time(dbtype::ZonedTime::AtOffset(
           absl::FromCivil(absl::CivilSecond(-1, 11, 30, 7, 5, 3), absl::UTCTimeZone()) +
               absl::Milliseconds(120),
           7200)),
       "09:05:03.12+02:00"},
      {"local time", 4, false,
       // B1 74: 09:05:03.12.
       Rec({Cat({Hex("B1 74"), nine_oh_five})}),
       dbtype::LocalTime(dbtype::ZonedTime::FromClock(absl::CivilSecond(-1, 11, 30, 9, 5, 3),
                                                      120'000'000, absl::LocalTimeZone())),
       "09:05:03.12"},
      {"local date-time, nanoseconds carried into seconds", 4, false,
       // B2 64: 2021-06-01T12:00:00 and 1,500,000,000 ns (CA 59 68 2F 00).
       Rec({Cat({Hex("B2 64"), june_noon, Hex("CA 59 68 2F 00")})}),
       dbtype::LocalDateTime(dbtype::ZonedTime(Utc(2021, 6, 1, 12, 0, 1) + absl::Milliseconds(500),
                                               absl::UTCTimeZone())),
       "2021-06-01T12:00:01.5"},
      {"date-time with offset, legacy form: seconds are the wall clock", 4, false,
       // B3 46: wall clock 2021-06-01T12:00:00, 0 ns, offset 3,600 s (C9 0E 10).
       Rec({Cat({Hex("B3 46"), june_noon, Hex("00 C9 0E 10")})}),
       dbtype::ZonedTime::AtOffset(Utc(2021, 6, 1, 11, 0, 0), 3600),
       "2021-06-01 12:00:00 +0100 Offset"},
      {"date-time with zone name, legacy form", 4, false,
       // B3 66: wall clock 2021-06-01T12:00:00, 5 ns, "Europe/Berlin" (8D: 13 bytes).
       Rec({Cat({Hex("B3 66"), june_noon, Hex("05"), S("Europe/Berlin")})}),
       dbtype::ZonedTime(Utc(2021, 6, 1, 10, 0, 0) + absl::Nanoseconds(5), Berlin()),
       "2021-06-01 12:00:00.000000005 +0200 CEST"},
      {"date-time with offset, UTC form: seconds are the instant", 5, true,
       // B3 49: instant 2021-06-01T12:00:00Z, 0 ns, offset -3,600 s (C9 F1 F0).
       Rec({Cat({Hex("B3 49"), june_noon, Hex("00 C9 F1 F0")})}),
       dbtype::ZonedTime::AtOffset(Utc(2021, 6, 1, 12, 0, 0), -3600),
       "2021-06-01 11:00:00 -0100 Offset"},
      {"date-time with zone name, UTC form", 5, true,
       // B3 69: instant 2021-06-01T12:00:00Z, 0 ns, "Europe/Berlin".
       Rec({Cat({Hex("B3 69"), june_noon, Hex("00"), S("Europe/Berlin")})}),
       dbtype::ZonedTime(Utc(2021, 6, 1, 12, 0, 0), Berlin()), "2021-06-01 14:00:00 +0200 CEST"},
      {"UTC forms on protocol 4 once the server agreed to utc", 4, true,
       Rec({Cat({Hex("B3 49"), june_noon, Hex("00 00")})}),
       dbtype::ZonedTime::AtOffset(Utc(2021, 6, 1, 12, 0, 0), 0),
       "2021-06-01 12:00:00 +0000 Offset"},
      {"duration", 4, false,
       // B4 45: 1 month, 2 days, 3 s, 4 ns.
       Rec({Hex("B4 45 01 02 03 04")}), dbtype::Duration{1, 2, 3, 4}, "P1M2DT3.000000004S"},
  };
}

TEST(Structures, GoldenVectors) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    testing::MaybeWriteSeed(c.name, c.major, c.use_utc, c.msg);
    hydrator h(c.major, c.use_utc);
    base::Result<Message> m = testing::HydrateExact(h, c.msg);
    ASSERT_TRUE(m) << m.error().Message();
    const auto* rec = std::get_if<zarvo::db::Record>(&*m);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->Values.size(), 1u);
    EXPECT_TRUE(rec->Keys.empty());
    EXPECT_EQ(rec->Values[0], c.want) << rec->Values[0].String();
    EXPECT_EQ(rec->Values[0].String(), c.text);
  }
}

// A record mixing every scalar kind with a structure decodes each value in order.
TEST(Structures, RecordOfEveryKind) {
  // [null, true, false, -17 (C8 EF), 1.5, "hi", bytes 01 02 (CC 02 01 02), [1], {"k": null},
  //  date 0].
  const Bytes msg = Cat({Hex("B1 71 9A C0 C3 C2 C8 EF C1 3F F8 00 00 00 00 00 00"), S("hi"),
                         Hex("CC 02 01 02 91 01 A1"), S("k"), Hex("C0 B1 44 00")});
  hydrator h(4, false);
  base::Result<Message> m = testing::HydrateExact(h, msg);
  ASSERT_TRUE(m) << m.error().Message();
  const zarvo::db::Record& rec = std::get<zarvo::db::Record>(*m);
  const std::vector<Value> want = {
      Value(),
      true,
      false,
      -17,
      1.5,
      "hi",
      dbtype::Bytes{1, 2},
      dbtype::List{1},
      dbtype::Map{{"k", Value()}},
      dbtype::Date(dbtype::ZonedTime(absl::UnixEpoch(), absl::UTCTimeZone())),
  };
  EXPECT_EQ(rec.Values, want);
}

// A local date-time keeps the wall clock it was sent with, also where the host's zone skips
// that hour.
TEST(Structures, LocalDateTimeInTheHostsDaylightSavingGap) {
  agent::test::peers::EnvGuard env;
  env.Set("TZ", "Europe/Berlin");
  // B2 64: 2021-03-28T02:30:00 (CA 60 5F EA 28; Berlin skips 02:00-03:00 that night), 0 ns.
  hydrator h(5, true);
  base::Result<Message> m = testing::HydrateExact(h, Hex("B1 71 91 B2 64 CA 60 5F EA 28 00"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(std::get<zarvo::db::Record>(*m).Values[0].String(), "2021-03-28T02:30:00");
}

// A zone name the host does not know gives an InvalidValue in its place; the rest of the record
// is intact and the hydrator stays usable.
TEST(Structures, UnknownZoneNameGivesAnInvalidValue) {
  struct ZoneCase {
    std::string name;
    int major;
    bool use_utc;
    uint8_t tag;
    std::string message;
  };
  const ZoneCase cases[] = {
      {"legacy form", 4, false, 0x66, "dateTimeNamedZone"},
      {"UTC form", 5, true, 0x69, "utcDateTimeNamedZone"},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.name);
    // [B3 <tag>: 0 s, 0 ns, "Mars/Olympus"; then 7].
    const Bytes msg =
        Cat({Hex("B1 71 92 B3"), Bytes{c.tag}, Hex("00 00"), S("Mars/Olympus"), Hex("07")});
    hydrator h(c.major, c.use_utc);
    base::Result<Message> m = testing::HydrateExact(h, msg);
    ASSERT_TRUE(m) << m.error().Message();
    const zarvo::db::Record& rec = std::get<zarvo::db::Record>(*m);
    ASSERT_EQ(rec.Values.size(), 2u);
    const auto* invalid = rec.Values[0].As<dbtype::InvalidValue>();
    ASSERT_NE(invalid, nullptr) << rec.Values[0].String();
    EXPECT_EQ(invalid->Message, c.message);
    EXPECT_EQ(invalid->Err.Message(), "unknown time zone Mars/Olympus");
    EXPECT_EQ(rec.Values[1], Value(7));
  }
}

}  // namespace
}  // namespace zarvo::internal::vask
