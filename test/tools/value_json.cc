/*
 * Builds JSON trees from driver values and result summaries. A value is dispatched on the
 * alternative it holds, and lists and maps call back into ValueToJson for their elements, so
 * nesting follows the depth of the data. The property maps of nodes and relationships take the
 * same route through mapToJson. The graph helpers return the bare inner object: the top-level case
 * wraps it in its "$node" or "$relationship" key, while a path places it in its arrays unwrapped.
 */
#include "test/tools/value_json.h"

#include <cmath>
#include <type_traits>

#include "absl/strings/escaping.h"
#include "absl/time/time.h"

namespace agent::test::tools {

namespace dbtype = zarvo::dbtype;
using json = nlohmann::json;

namespace {

// Starts from json::object() because a default json is null: an empty map must print as {}, not as
// null.
json mapToJson(const dbtype::Map& map) {
  json out = json::object();
  for (const auto& entry : map) out[entry.first] = ValueToJson(entry.second);
  return out;
}

json nodeToJson(const dbtype::Node& n) {
  return {{"id", n.Id},
          {"elementId", n.ElementId},
          {"labels", n.Labels},
          {"props", mapToJson(n.Props)}};
}

json relationshipToJson(const dbtype::Relationship& r) {
  return {{"id", r.Id},           {"elementId", r.ElementId},
          {"startId", r.StartId}, {"startElementId", r.StartElementId},
          {"endId", r.EndId},     {"endElementId", r.EndElementId},
          {"type", r.Type},       {"props", mapToJson(r.Props)}};
}

// JSON has no literal for NaN or the infinities, and nlohmann would dump them as null, which a
// reader could not tell from a real null. Finite values stay JSON floats, so 2.0 prints as 2.0 and
// does not turn into the integer 2.
json floatToJson(double d) {
  if (std::isnan(d)) return {{"$float", "NaN"}};
  if (std::isinf(d)) return {{"$float", d > 0 ? "+Inf" : "-Inf"}};
  return d;
}

// ISO 8601 with the offset in force at the instant.
std::string isoDateTime(const dbtype::ZonedTime& t) {
  // A value with only an offset gets a fixed zone made from it. Otherwise its own zone supplies
  // the offset for that instant, so Berlin gives +01:00 in January and +02:00 in July.
  const absl::TimeZone zone = t.HasOffsetZone() ? absl::FixedTimeZone(t.OffsetSeconds()) : t.Zone();
  // %E*S prints just the fraction digits needed: half a second gives 00.5 and a whole second gives
  // 00. %Ez writes the offset with a colon, as in +01:00.
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E*S%Ez", t.Instant(), zone);
}

}  // namespace

json ValueToJson(const dbtype::Value& value) {
  // The json return type is spelled out because the branches return a null pointer, scalars and
  // braced lists, which deduction could not bring together.
  return value.Visit([](const auto& v) -> json {
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::monostate>) {
      return nullptr;
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                         std::is_same_v<T, std::string>) {
      // The type match is exact, so integers stay apart from doubles, which go through floatToJson
      // below.
      return v;
    } else if constexpr (std::is_same_v<T, double>) {
      return floatToJson(v);
    } else if constexpr (std::is_same_v<T, dbtype::Bytes>) {
      // Base64Escape wants text, so the bytes are first copied into a string. Zero bytes survive,
      // as the iterator pair sets the length: 0, 1, 255 becomes "AAH/".
      return {{"$bytes", absl::Base64Escape(std::string(v.begin(), v.end()))}};
    } else if constexpr (std::is_same_v<T, dbtype::List>) {
      // An explicit array keeps an empty list as [] instead of null.
      json out = json::array();
      for (const dbtype::Value& e : v) out.push_back(ValueToJson(e));
      return out;
    } else if constexpr (std::is_same_v<T, dbtype::Map>) {
      return mapToJson(v);
    } else if constexpr (std::is_same_v<T, dbtype::Node>) {
      return {{"$node", nodeToJson(v)}};
    } else if constexpr (std::is_same_v<T, dbtype::Relationship>) {
      return {{"$relationship", relationshipToJson(v)}};
    } else if constexpr (std::is_same_v<T, dbtype::Path>) {
      json nodes = json::array();
      for (const dbtype::Node& n : v.Nodes) nodes.push_back(nodeToJson(n));
      json rels = json::array();
      for (const dbtype::Relationship& r : v.Relationships) rels.push_back(relationshipToJson(r));
      return {{"$path", {{"nodes", nodes}, {"relationships", rels}}}};
    } else if constexpr (std::is_same_v<T, dbtype::Point2D>) {
      // Coordinates go through floatToJson too, so a NaN coordinate becomes a nested {"$float":
      // "NaN"}.
      return {
          {"$point", {{"srid", v.SpatialRefId}, {"x", floatToJson(v.X)}, {"y", floatToJson(v.Y)}}}};
    } else if constexpr (std::is_same_v<T, dbtype::Point3D>) {
      return {{"$point",
               {{"srid", v.SpatialRefId},
                {"x", floatToJson(v.X)},
                {"y", floatToJson(v.Y)},
                {"z", floatToJson(v.Z)}}}};
    } else if constexpr (std::is_same_v<T, dbtype::Date>) {
      return {{"$date", v.String()}};
    } else if constexpr (std::is_same_v<T, dbtype::Time>) {
      return {{"$time", v.String()}};
    } else if constexpr (std::is_same_v<T, dbtype::LocalTime>) {
      return {{"$localTime", v.String()}};
    } else if constexpr (std::is_same_v<T, dbtype::LocalDateTime>) {
      return {{"$localDateTime", v.String()}};
    } else if constexpr (std::is_same_v<T, dbtype::ZonedTime>) {
      json out = {{"$dateTime", isoDateTime(v)}};
      // The text carries just the offset, from which a zone name cannot be recovered, so named
      // zones add a second key beside "$dateTime".
      if (!v.HasOffsetZone()) out["zone"] = v.ZoneName();
      return out;
    } else if constexpr (std::is_same_v<T, dbtype::Duration>) {
      return {{"$duration", v.String()}};
    } else {
      // A new alternative in Value stops the build here until it gets a branch, instead of being
      // printed as "$invalid".
      static_assert(std::is_same_v<T, dbtype::InvalidValue>);
      return {{"$invalid", v.String()}};
    }
  });
}

json SummaryToJson(const zarvo::ResultSummary& summary) {
  const zarvo::Counters& c = summary.Counters();
  json counters = {{"nodesCreated", c.NodesCreated()},
                   {"nodesDeleted", c.NodesDeleted()},
                   {"relationshipsCreated", c.RelationshipsCreated()},
                   {"relationshipsDeleted", c.RelationshipsDeleted()},
                   {"propertiesSet", c.PropertiesSet()},
                   {"labelsAdded", c.LabelsAdded()},
                   {"labelsRemoved", c.LabelsRemoved()},
                   {"indexesAdded", c.IndexesAdded()},
                   {"indexesRemoved", c.IndexesRemoved()},
                   {"constraintsAdded", c.ConstraintsAdded()},
                   {"constraintsRemoved", c.ConstraintsRemoved()},
                   {"systemUpdates", c.SystemUpdates()},
                   {"containsUpdates", c.ContainsUpdates()},
                   {"containsSystemUpdates", c.ContainsSystemUpdates()}};
  const zarvo::ServerInfo& server = summary.Server();
  const zarvo::ProtocolVersion version = server.ProtocolVersion();
  std::shared_ptr<const zarvo::DatabaseInfo> database = summary.Database();
  // The database pointer may be null, which prints as JSON null; both arms are wrapped in json to
  // give the conditional one type. The protocol version is joined as text, so 5 and 8 give "5.8".
  return {{"summary",
           {{"counters", counters},
            {"queryType", summary.StatementType().String()},
            {"database", database ? json(database->Name()) : json(nullptr)},
            {"server",
             {{"address", server.Address()},
              {"agent", server.Agent()},
              {"protocolVersion",
               std::to_string(version.Major) + "." + std::to_string(version.Minor)}}},
            {"resultAvailableAfterMs", summary.ResultAvailableAfter().Milliseconds()},
            {"resultConsumedAfterMs", summary.ResultConsumedAfter().Milliseconds()}}}};
}

}  // namespace agent::test::tools
