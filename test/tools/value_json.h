#pragma once

// The JSON forms vask-query prints: driver values (plain JSON where JSON has the kind, a
// one-key object naming the kind otherwise) and result summaries.

#include <string>

#include "driver/dbtype/value.h"
#include "driver/zarvo/summary.h"
#include "nlohmann/json.hpp"

namespace agent::test::tools {

// The value forms, also printed in vask-query's usage text.
inline constexpr char kValueForms[] = R"(Values:
  null, booleans, integers, texts, lists and maps   as JSON
  floats                                           as JSON numbers; NaN and infinities as
                                                   {"$float": "NaN" | "+Inf" | "-Inf"}
  bytes                                            {"$bytes": "<base64>"}
  node                                             {"$node": {"id", "elementId", "labels", "props"}}
  relationship                                     {"$relationship": {"id", "elementId", "startId",
                                                   "startElementId", "endId", "endElementId",
                                                   "type", "props"}}
  path                                             {"$path": {"nodes": [...], "relationships": [...]}}
                                                   (each element in the node or relationship form)
  point                                            {"$point": {"srid", "x", "y"[, "z"]}}
  date                                             {"$date": "2024-01-31"}
  time with offset                                 {"$time": "12:30:00.5+01:00"}
  local time                                       {"$localTime": "12:30:00"}
  local date-time                                  {"$localDateTime": "2024-01-31T12:30:00"}
  date-time with offset or zone                    {"$dateTime": "2024-01-31T12:30:00+01:00",
                                                   "zone": "Europe/Berlin" (named zones only)}
  duration                                         {"$duration": "P1M2DT3.000000004S"}
  a value the driver could not build               {"$invalid": "<why>"}
)";

nlohmann::json ValueToJson(const zarvo::dbtype::Value& value);

// {"summary": {"counters": {...}, "queryType", "database", "server": {"address", "agent",
// "protocolVersion"}, "resultAvailableAfterMs", "resultConsumedAfterMs"}}.
nlohmann::json SummaryToJson(const zarvo::ResultSummary& summary);

}  // namespace agent::test::tools
