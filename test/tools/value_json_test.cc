/*
 * Checks ValueToJson against exact output text, one table row per case. Each row holds a driver
 * value and the compact dump expected for it, and a single loop at the end converts and compares
 * them all. The dump has no spaces and sorts object keys, so the expected strings must be written
 * the same way.
 */
#include "test/tools/value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"

namespace agent::test::tools {
namespace {

namespace dbtype = zarvo::dbtype;

// The half second (500'000'000 ns) makes the fraction show up as 00.5 in the time forms built from
// this value.
dbtype::ZonedTime At(absl::TimeZone zone) {
  return dbtype::ZonedTime::FromClock(absl::CivilSecond(2024, 1, 31, 12, 30, 0), 500'000'000, zone);
}

TEST(ValueJsonTest, EveryKindHasItsForm) {
  absl::TimeZone berlin;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  const dbtype::Node node{7, "4:x:7", {"Person"}, {{"name", "Ann"}}};
  // Props is left unset, so the expected text shows an empty map as "props":{}.
  dbtype::Relationship rel;
  rel.Id = 9;
  rel.ElementId = "5:x:9";
  rel.StartId = 7;
  rel.StartElementId = "4:x:7";
  rel.EndId = 8;
  rel.EndElementId = "4:x:8";
  rel.Type = "KNOWS";
  struct Case {
    std::string name;
    dbtype::Value value;
    std::string want;
  };
  // The map row is given b before a and expects a first, which shows the sorting. Whole-number
  // coordinates keep their ".0". The offset row has zero nanoseconds and -3600 seconds, so it ends
  // in 00-01:00 with no fraction and no "zone" key.
  const std::vector<Case> cases = {
      {"null", dbtype::Value(), "null"},
      {"bool", true, "true"},
      {"int", int64_t{-42}, "-42"},
      {"float", 1.5, "1.5"},
      {"nan", std::nan(""), R"({"$float":"NaN"})"},
      {"-inf", -std::numeric_limits<double>::infinity(), R"({"$float":"-Inf"})"},
      {"text", "héllo", R"("héllo")"},
      {"bytes", dbtype::Bytes{0, 1, 255}, R"({"$bytes":"AAH/"})"},
      {"list", dbtype::List{1, "a", nullptr}, R"([1,"a",null])"},
      {"map", dbtype::Map{{"b", 2}, {"a", 1}}, R"({"a":1,"b":2})"},
      {"node", node,
       R"({"$node":{"elementId":"4:x:7","id":7,"labels":["Person"],"props":{"name":"Ann"}}})"},
      {"relationship", rel,
       R"({"$relationship":{"elementId":"5:x:9","endElementId":"4:x:8","endId":8,"id":9,)"
       R"("props":{},"startElementId":"4:x:7","startId":7,"type":"KNOWS"}})"},
      {"path", dbtype::Path{{node}, {}},
       R"({"$path":{"nodes":[{"elementId":"4:x:7","id":7,"labels":["Person"],)"
       R"("props":{"name":"Ann"}}],"relationships":[]}})"},
      {"point 2d", dbtype::Point2D{1.5, -2, 7203}, R"({"$point":{"srid":7203,"x":1.5,"y":-2.0}})"},
      {"point 3d", dbtype::Point3D{1, 2, 3, 9157},
       R"({"$point":{"srid":9157,"x":1.0,"y":2.0,"z":3.0}})"},
      {"date", dbtype::Date(At(absl::UTCTimeZone())), R"({"$date":"2024-01-31"})"},
      {"local time", dbtype::LocalTime(At(absl::UTCTimeZone())), R"({"$localTime":"12:30:00.5"})"},
      {"local date-time", dbtype::LocalDateTime(At(absl::UTCTimeZone())),
       R"({"$localDateTime":"2024-01-31T12:30:00.5"})"},
      {"zoned", At(berlin),
       R"({"$dateTime":"2024-01-31T12:30:00.5+01:00","zone":"Europe/Berlin"})"},
      {"offset",
       dbtype::ZonedTime::FromClockAtOffset(absl::CivilSecond(2024, 1, 31, 12, 30, 0), 0, -3600),
       R"({"$dateTime":"2024-01-31T12:30:00-01:00"})"},
      {"duration", dbtype::Duration{1, 2, 3, 4}, R"({"$duration":"P1M2DT3.000000004S"})"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValueToJson(c.value).dump(), c.want);
  }
}

}  // namespace
}  // namespace agent::test::tools
