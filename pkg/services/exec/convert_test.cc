/*
 * Tests the conversions through the public functions of convert.h, and the duration parser
 * directly. Most tests are tables: a loop converts each row and compares the result or the exact
 * error text, with SCOPED_TRACE naming the row that fails. Protocol messages are written in
 * protobuf text format and parsed by Any, so each row shows the whole expected message. The output
 * tests go from driver to protocol, the input tests the other way, and the last test chains both
 * to show that values survive the trip.
 */
#include "pkg/services/exec/convert.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/fmt.h"
#include "driver/dbtype/zoned_time.h"
#include "pkg/services/exec/duration.h"

namespace agent::services::exec {
namespace {

namespace dbtype = zarvo::dbtype;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Uses EXPECT because ASSERT can only be used in functions returning void; a typo in a row
// therefore fails the test but lets it run on. Empty text is valid and gives a message with no
// member, which the refusal table uses.
QuorelAnyValue Any(const std::string& text) {
  QuorelAnyValue v;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &v)) << text;
  return v;
}

// The offset is in seconds and positive to the east, so 3600 + 1800 is written as +01:30.
dbtype::ZonedTime AtOffset(absl::CivilSecond cs, int64_t nanos, int32_t offset) {
  return dbtype::ZonedTime::FromClockAtOffset(cs, nanos, offset);
}
// Supplies the clock fields for dates and local times, whose text carries no zone. UTC has no
// skipped or repeated hours, so each civil second stands for exactly one instant.
dbtype::ZonedTime Utc(absl::CivilSecond cs, int64_t nanos = 0) {
  return dbtype::ZonedTime::FromClock(cs, nanos, absl::UTCTimeZone());
}

// Driver values and the protocol form each goes out as.
TEST(OutputConversionTest, EveryKind) {
  // ElementId is filled in although the expected messages lack it, which shows that just the
  // numeric id goes out. The null property checks that its key is kept.
  dbtype::Node node{.Id = 4,
                    .ElementId = "4:db:4",
                    .Labels = {"Person", "Pilot"},
                    .Props = {{"name", "Ada"}, {"gone", nullptr}}};
  // Its ends, 4 and 5, are the ids of the two nodes it joins in the path row.
  dbtype::Relationship rel{.Id = 9,
                           .ElementId = "5:db:9",
                           .StartId = 4,
                           .EndId = 5,
                           .Type = "KNOWS",
                           .Props = {{"since", 1999}}};
  // With no labels or properties, the node must come out as nothing more than "nodes { id: 5 }".
  dbtype::Node other{.Id = 5, .Labels = {}, .Props = {}};
  absl::TimeZone berlin;
  // Needs the host's time zone data. Without it the test stops here, since the Berlin row could
  // not give a meaningful result.
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));

  struct Case {
    std::string name;
    dbtype::Value in;
    std::string want;  // text format of QuorelAnyValue
  };
  // Fractions lose their trailing zeros: 500'000'000 ns is written ".5", 1 ns is ".000000001", and
  // a whole second has no fraction at all. Before 1970 the fraction still counts forward from the
  // second, so 23:59:59.25 lies 0.75 s before the epoch. Berlin is on summer time in July, hence
  // +02:00 with the zone name gone. The date 0-1-1 under the times is filler that never reaches
  // the text.
  const std::vector<Case> cases = {
      {"true", true, "simple_value { boolean_value: true }"},
      {"int64 min", std::numeric_limits<int64_t>::min(),
       "simple_value { integer_value: -9223372036854775808 }"},
      {"double", 1.5, "simple_value { double_value: 1.5 }"},
      {"text", "grüße ✓", "simple_value { string_value: \"grüße ✓\" }"},
      {"bytes", dbtype::Bytes{0, 255, 7}, "simple_value { bytes_value: \"\\000\\377\\007\" }"},
      {"date", dbtype::Date(Utc(absl::CivilSecond(1969, 7, 20))),
       "simple_value { date_value: \"1969-07-20\" }"},
      {"time with fraction and offset",
       dbtype::Time(AtOffset(absl::CivilSecond(0, 1, 1, 10, 0, 0), 500'000'000, 3600 + 1800)),
       "simple_value { time_value: \"10:00:00.5+01:30\" }"},
      {"whole-second time at a negative offset",
       dbtype::Time(AtOffset(absl::CivilSecond(0, 1, 1, 23, 59, 59), 0, -4 * 3600)),
       "simple_value { time_value: \"23:59:59-04:00\" }"},
      {"local time, nanoseconds", dbtype::LocalTime(Utc(absl::CivilSecond(0, 1, 1, 7, 5, 3), 1)),
       "simple_value { local_time_value: \"07:05:03.000000001\" }"},
      {"date-time at offset zero ends with Z",
       dbtype::ZonedTime(AtOffset(absl::CivilSecond(2024, 3, 5, 13, 45, 7), 120'000'000, 0)),
       "simple_value { date_time_value: \"2024-03-05T13:45:07.12Z\" }"},
      {"zoned date-time keeps only the offset",
       dbtype::ZonedTime::FromClock(absl::CivilSecond(2024, 7, 1, 12, 0, 0), 0, berlin),
       "simple_value { date_time_value: \"2024-07-01T12:00:00+02:00\" }"},
      {"local date-time before 1970",
       dbtype::LocalDateTime(Utc(absl::CivilSecond(1969, 12, 31, 23, 59, 59), 250'000'000)),
       "simple_value { local_date_time_value: \"1969-12-31T23:59:59.25\" }"},
      {"duration writes all four parts", dbtype::Duration{14, 0, 16, 0},
       "simple_value { duration_value: \"14M0D16S0N\" }"},
      {"negative duration", dbtype::Duration{-1, -2, -3, -4},
       "simple_value { duration_value: \"-1M-2D-3S-4N\" }"},
      {"point 2D", dbtype::Point2D{.X = 1.5, .Y = -2, .SpatialRefId = 7203},
       "point2d_value { sr_id: 7203 x: 1.5 y: -2 }"},
      {"point 3D", dbtype::Point3D{.X = 1, .Y = 2, .Z = 3, .SpatialRefId = 4979},
       "point3d_value { sr_id: 4979 x: 1 y: 2 z: 3 }"},
      {"node: numeric id, labels in order, null property without member", node,
       "node_value { id: 4 labels: \"Person\" labels: \"Pilot\" "
       "properties { key: \"gone\" value {} } "
       "properties { key: \"name\" value { simple_value { string_value: \"Ada\" } } } }"},
      {"relationship: numeric ids", rel,
       "relationship_value { id: 9 startId: 4 endId: 5 type: \"KNOWS\" "
       "properties { key: \"since\" value { simple_value { integer_value: 1999 } } } }"},
      {"path", dbtype::Path{.Nodes = {node, other}, .Relationships = {rel}},
       "path_value { nodes { id: 4 labels: \"Person\" labels: \"Pilot\" "
       "properties { key: \"gone\" value {} } "
       "properties { key: \"name\" value { simple_value { string_value: \"Ada\" } } } } "
       "nodes { id: 5 } "
       "relationships { id: 9 startId: 4 endId: 5 type: \"KNOWS\" "
       "properties { key: \"since\" value { simple_value { integer_value: 1999 } } } } }"},
      {"list holding null and a nested list", dbtype::List{1, nullptr, dbtype::List{"x"}},
       "list_value { value { simple_value { integer_value: 1 } } value {} "
       "value { list_value { value { simple_value { string_value: \"x\" } } } } }"},
      {"map", dbtype::Map{{"a", 1}, {"b", dbtype::Map{}}},
       "map_value { value { key: \"a\" value { simple_value { integer_value: 1 } } } "
       "value { key: \"b\" value { map_value {} } } }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<QuorelAnyValue>> got = zarvoValueToAnyValue(c.in);
    // A failed result holds no value, so the row must stop before it is dereferenced.
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    const QuorelAnyValue want = Any(c.want);
    // Map entries are matched by key, so the order in which properties are written in the expected
    // text does not matter.
    EXPECT_TRUE(MessageDifferencer::Equals(**got, want))
        << "got:  " << (*got)->ShortDebugString() << "\nwant: " << want.ShortDebugString();
  }
}

// These cases stand apart from the table: null yields no message to compare, and NaN is unequal to
// itself, so an equality check could not pass.
TEST(OutputConversionTest, NullIsNoValueAndSpecialDoublesPassUnchanged) {
  base::Result<std::optional<QuorelAnyValue>> null = zarvoValueToAnyValue(dbtype::Value());
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());

  zarvo::db::Record record;
  // The names serve as labels for the reader; the conversion uses Values alone.
  record.Keys = std::vector<std::string>{"nan", "inf", "null"};
  record.Values = {std::nan(""), -std::numeric_limits<double>::infinity(), nullptr};
  AnyValues values;
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE means success here, the
  // reverse of the checks on base::Result.
  ASSERT_FALSE(zarvoRecordToListValue(record, &values));
  ASSERT_EQ(values.size(), 3);
  EXPECT_TRUE(std::isnan(values[0].simple_value().double_value()));
  EXPECT_EQ(values[1].simple_value().double_value(), -std::numeric_limits<double>::infinity());
  // In a record a null keeps its slot as a message with no member, whereas the single-value call
  // above returned an empty optional.
  EXPECT_EQ(values[2].value_case(), QuorelAnyValue::VALUE_NOT_SET);
}

TEST(OutputConversionTest, ValuesWithoutAnOutputFormNameWhereTheyWere) {
  // Neither the kind nor the reason given here appears in the expected errors, which name just the
  // driver type.
  const dbtype::Value invalid =
      dbtype::InvalidValue{"unboundRelationship", base::New("no nodes to bind it to")};
  // Puts the bad value one level down, in a property, so that the node and path rows can share it.
  const dbtype::Node holder{.Id = 1, .Props = {{"bad", invalid}}};
  struct Case {
    std::string name;
    dbtype::Value in;
    std::string error;
  };
  // Each error reads from the outside in, one prefix per level crossed. For the path node that is
  // the node, its properties, the entry "bad" and then the cause. List positions count from zero,
  // so the third item is "item 2".
  const std::vector<Case> cases = {
      {"alone", invalid, "not a valid output type: dbtype.InvalidValue"},
      {"in a list", dbtype::List{1, 2, invalid},
       "unable to convert item 2: not a valid output type: dbtype.InvalidValue"},
      {"in a map", dbtype::Map{{"k", invalid}},
       "unable to convert item k: not a valid output type: dbtype.InvalidValue"},
      {"node property", holder,
       "unable to convert properties: unable to convert item bad: not a valid output type: "
       "dbtype.InvalidValue"},
      {"relationship property", dbtype::Relationship{.Props = {{"bad", invalid}}},
       "unable to convert properties: unable to convert item bad: not a valid output type: "
       "dbtype.InvalidValue"},
      {"path node", dbtype::Path{.Nodes = {holder}},
       "unable to convert node: unable to convert properties: unable to convert item bad: not "
       "a valid output type: dbtype.InvalidValue"},
      {"path relationship", dbtype::Path{.Relationships = {{.Props = {{"bad", invalid}}}}},
       "unable to convert relationship: unable to convert properties: unable to convert item "
       "bad: not a valid output type: dbtype.InvalidValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<QuorelAnyValue>> got = zarvoValueToAnyValue(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // The record entry point adds the same prefix as a list, with the field index in it: the bad
  // value is the second field, so the error says "item 1".
  zarvo::db::Record record;
  record.Values = {1, invalid};
  AnyValues values;
  base::Error err = zarvoRecordToListValue(record, &values);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "unable to convert item 1: not a valid output type: dbtype.InvalidValue");
}

// Protocol values and the driver value each comes in as.
TEST(InputConversionTest, EveryKind) {
  // Has no name field because the input text is itself short enough to label the row.
  struct Case {
    std::string in;  // text format of QuorelAnyValue
    dbtype::Value want;
  };
  // An offset of -02:30 is -(2 * 3600 + 30 * 60) = -9000 seconds, and Z is offset zero. In the
  // duration row the minus sign belongs to the days alone: the result is {2, -5, 7, 9}. The date
  // is a leap day, the counterpart of 2023-02-29 among the refusals.
  const std::vector<Case> cases = {
      {"simple_value { boolean_value: false }", false},
      {"simple_value { integer_value: 9223372036854775807 }", std::numeric_limits<int64_t>::max()},
      {"simple_value { double_value: -0.25 }", -0.25},
      {"simple_value { string_value: \"vask-7\" }", "vask-7"},
      {"simple_value { bytes_value: \"\\001\\000\" }", dbtype::Bytes{1, 0}},
      {"simple_value { date_value: \"2024-02-29\" }",
       dbtype::Date(Utc(absl::CivilSecond(2024, 2, 29)))},
      {"simple_value { time_value: \"10:00:00.5-02:30\" }",
       dbtype::Time(AtOffset(absl::CivilSecond(0, 1, 1, 10, 0, 0), 500'000'000, -9000))},
      {"simple_value { time_value: \"00:00:00Z\" }",
       dbtype::Time(AtOffset(absl::CivilSecond(0, 1, 1, 0, 0, 0), 0, 0))},
      {"simple_value { local_time_value: \"23:59:59.999999999\" }",
       dbtype::LocalTime(Utc(absl::CivilSecond(0, 1, 1, 23, 59, 59), 999'999'999))},
      {"simple_value { date_time_value: \"1969-07-20T20:17:40.25-04:00\" }",
       AtOffset(absl::CivilSecond(1969, 7, 20, 20, 17, 40), 250'000'000, -4 * 3600)},
      {"simple_value { date_time_value: \"2024-03-05T13:45:07Z\" }",
       AtOffset(absl::CivilSecond(2024, 3, 5, 13, 45, 7), 0, 0)},
      {"simple_value { local_date_time_value: \"1900-01-01T00:00:00.000000001\" }",
       dbtype::LocalDateTime(Utc(absl::CivilSecond(1900, 1, 1, 0, 0, 0), 1))},
      {"simple_value { duration_value: \"2M-5D7S9N\" }", dbtype::Duration{2, -5, 7, 9}},
      {"list_value { value { simple_value { integer_value: 1 } } "
       "value { list_value { value { simple_value { string_value: \"x\" } } } } }",
       dbtype::List{1, dbtype::List{"x"}}},
      {"map_value { value { key: \"a\" value { simple_value { boolean_value: true } } } }",
       dbtype::Map{{"a", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Lists, maps and simple values all enter through this one function, so the rows also cover
    // simpleValueToZarvoValue and mapValueToZarvoMap.
    base::Result<dbtype::Value> got = anyValueToZarvoValue(Any(c.in));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << got->String() << " vs " << c.want.String();
  }
}

TEST(InputConversionTest, Refusals) {
  // The first rows are refused by kind, the later ones for their text. The list and map rows show
  // that the inner error comes back bare, with no index or key. Several texts miss by a single
  // step: ten fraction digits where nine are accepted, and an offset of +18:01 where the round
  // trip test accepts +18:00. Zones must match the kind as well: a time without an offset and a
  // local time with one both fail.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"node_value { id: 1 }", "not a valid input type: node"},
      {"relationship_value { id: 1 }", "not a valid input type: relationship"},
      {"path_value { }", "not a valid input type: path"},
      {"point2d_value { sr_id: 7203 }", "not a valid input type: QuorelPoint2DValue"},
      {"point3d_value { sr_id: 4979 }", "not a valid input type: QuorelPoint3DValue"},
      {"", "not a valid input type: <nil>"},
      {"simple_value { }", "unsupported simple value: {}"},
      {"list_value { value { simple_value { integer_value: 1 } } value { node_value {} } }",
       "not a valid input type: node"},
      {"map_value { value { key: \"p\" value { simple_value { date_value: \"2023-13-01\" } } } }",
       "invalid date value: 2023-13-01"},
      // Out-of-range fields are refused, never carried into another date.
      {"simple_value { date_value: \"2023-02-29\" }", "invalid date value: 2023-02-29"},
      {"simple_value { date_value: \"2023-04-45\" }", "invalid date value: 2023-04-45"},
      {"simple_value { date_value: \"2023-4-05\" }", "invalid date value: 2023-4-05"},
      {"simple_value { time_value: \"24:00:00Z\" }", "invalid time value: 24:00:00Z"},
      {"simple_value { time_value: \"10:00:00\" }", "invalid time value: 10:00:00"},
      {"simple_value { time_value: \"10:00:00+18:01\" }", "invalid time value: 10:00:00+18:01"},
      {"simple_value { local_time_value: \"10:60:00\" }", "invalid local time value: 10:60:00"},
      {"simple_value { local_time_value: \"10:00:00.\" }", "invalid local time value: 10:00:00."},
      {"simple_value { local_time_value: \"10:00:00.1234567890\" }",
       "invalid local time value: 10:00:00.1234567890"},
      {"simple_value { local_time_value: \"10:00:00Z\" }", "invalid local time value: 10:00:00Z"},
      {"simple_value { date_time_value: \"2024-03-05T13:45:07\" }",
       "invalid date time value: 2024-03-05T13:45:07"},
      {"simple_value { date_time_value: \"2024-03-05 13:45:07Z\" }",
       "invalid date time value: 2024-03-05 13:45:07Z"},
      {"simple_value { local_date_time_value: \"2024-03-05T13:45:07+01:00\" }",
       "invalid local date time value: 2024-03-05T13:45:07+01:00"},
      {"simple_value { duration_value: \"5D2M\" }", "invalid duration value: 5D2M"},
  };
  for (const auto& [in, error] : cases) {
    SCOPED_TRACE(in);
    base::Result<dbtype::Value> got = anyValueToZarvoValue(Any(in));
    // The streamed text is built only when the assertion fails, that is when a value exists, so
    // got->String() is never called on an error.
    ASSERT_FALSE(got) << got->String();
    EXPECT_EQ(got.error().Message(), error);
  }
}

TEST(DurationTest, ParsesPartsInOrderWithinTheirRanges) {
  // Parts come in the order months, days, seconds, nanos. Each may be left out and counts as zero,
  // so empty text is the zero duration, and each carries its own sign: "+3D-4N" gives {0, 3, 0,
  // -4}. Nanos are held to the 32-bit range while the other parts span 64 bits, and the rows sit
  // on both limits.
  const std::vector<std::pair<std::string, dbtype::Duration>> good = {
      {"", {}},
      {"14M0D16S0N", {14, 0, 16, 0}},
      {"14M", {14, 0, 0, 0}},
      {"16S", {0, 0, 16, 0}},
      {"+3D-4N", {0, 3, 0, -4}},
      {"-9223372036854775808M9223372036854775807S", {INT64_MIN, 0, INT64_MAX, 0}},
      {"2147483647N", {0, 0, 0, 2147483647}},
      {"-2147483648N", {0, 0, 0, -2147483648LL}},
  };
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    base::Result<dbtype::Duration> got = parseDuration(text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  // Two kinds of failure are told apart. Text of the wrong shape is quoted whole, but a number out
  // of range is reported by part, with only that part quoted: "1M-9223372036854775809D" blames the
  // days and leaves out "1M". The numbers lie one past the accepted limits, apart from the seconds
  // row, which is far beyond.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"5D2M", "invalid duration value: 5D2M"},
      {"P1M", "invalid duration value: P1M"},
      {"1M ", "invalid duration value: 1M "},
      {"1.5S", "invalid duration value: 1.5S"},
      {"M", "invalid duration value: M"},
      {"9223372036854775808M", "invalid months value: 9223372036854775808M"},
      {"1M-9223372036854775809D", "invalid days value: -9223372036854775809D"},
      {"99999999999999999999S", "invalid seconds value: 99999999999999999999S"},
      {"2147483648N", "invalid nanos value: 2147483648N"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    base::Result<dbtype::Duration> got = parseDuration(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), error);
  }
}

// What goes out comes back as the same value.
TEST(RoundTripTest, TextFormsParseBack) {
  // Leans towards the edges: the 64-bit limits, the year 1, a +18:00 offset, and -09:30, where
  // hours and minutes share one minus sign. Date-times are built from a plain offset because a
  // named zone is not carried in the text and could not be restored.
  const std::vector<dbtype::Value> values = {
      dbtype::Duration{14, 0, 16, 0},
      dbtype::Duration{INT64_MIN, INT64_MAX, -1, -999'999'999},
      dbtype::Date(Utc(absl::CivilSecond(1, 1, 1))),
      dbtype::Time(AtOffset(absl::CivilSecond(0, 1, 1, 13, 5, 0), 10, 18 * 3600)),
      dbtype::LocalTime(Utc(absl::CivilSecond(0, 1, 1, 0, 0, 1))),
      dbtype::LocalDateTime(Utc(absl::CivilSecond(1969, 7, 20, 20, 17, 40), 250'000'000)),
      AtOffset(absl::CivilSecond(1955, 11, 5, 6, 0, 0), 123'456'789, -(9 * 3600 + 30 * 60)),
  };
  for (const dbtype::Value& v : values) {
    SCOPED_TRACE(v.String());
    base::Result<std::optional<QuorelAnyValue>> out = zarvoValueToAnyValue(v);
    ASSERT_TRUE(out && out->has_value());
    // The first star unwraps the result and the second the optional; the assertion above makes
    // both valid.
    base::Result<dbtype::Value> back = anyValueToZarvoValue(**out);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, v) << back->String();
  }
}

}  // namespace
}  // namespace agent::services::exec
