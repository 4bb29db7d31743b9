#pragma once

// The two value conversions of remote query execution: driver values into the protocol's
// values (results going to the server) and the protocol's values into driver values (query
// parameters coming from it).
//
// Going out, every kind the driver builds has a form except InvalidValue (a value the driver
// could not build, such as a relationship without its nodes outside a path, or a zone the host
// does not know), which fails with "not a valid output type: dbtype.InvalidValue". Temporal
// values travel as text (temporal_text.h, duration.h); a zoned date-time keeps only the offset
// in force.
//
// Coming in, graph values, points and values with no member are refused: the server has no
// business sending them as parameters. "%T" in the texts prints the protocol's message name
// ("QuorelPoint2DValue"), or "<nil>" when no member is set; an empty simple value prints as
// "{}". Nesting is bounded by protobuf's own parse depth, so the recursion is too.

#include <optional>

#include "base/error.h"
#include "base/result.h"
#include "driver/db/record.h"
#include "driver/dbtype/value.h"
#include "pkg/proto/execution-message.pb.h"
#include "pkg/proto/quorel-types.pb.h"

namespace agent::services::exec {

using AnyValues = google::protobuf::RepeatedPtrField<QuorelAnyValue>;

// Appends one value per field of the record to *out, in field order; a null value is a
// QuorelAnyValue with no member. A value that fails gives "unable to convert item %d: %w" with
// its field index; *out then holds the values before it.
base::Error zarvoRecordToListValue(const zarvo::db::Record& record, AnyValues* out);

// The protocol's form of a driver value; none for the null value.
base::Result<std::optional<QuorelAnyValue>> zarvoValueToAnyValue(const zarvo::dbtype::Value& v);

// The driver value of a protocol value.
base::Result<zarvo::dbtype::Value> anyValueToZarvoValue(const QuorelAnyValue& v);
base::Result<zarvo::dbtype::Value> simpleValueToZarvoValue(const QuorelSimpleValue& v);

// The parameters of a request: each entry of the map through anyValueToZarvoValue, its error
// unchanged.
base::Result<zarvo::dbtype::Map> mapValueToZarvoMap(const QuorelMapValue& v);

}  // namespace agent::services::exec
