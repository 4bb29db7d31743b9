#pragma once

// The JSON form of log records, one object per line: {"level":..., the fields in the order
// added, "time":..., "message":...}. Texts are escaped as JSON requires; bytes that are not
// UTF-8 become U+FFFD.

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "pkg/helpers/log_record.h"

namespace agent::helpers {

// s as a JSON string, quotes included. Control characters (below 0x20, and 0x7f) are escaped,
// so the text never breaks the record's line.
void AppendJSONString(std::string* out, std::string_view s);

// A value already in JSON form (a number, list or object), with any control byte replaced by a
// blank.
void AppendJSONValue(std::string* out, std::string_view json);

// The record as one JSON object (no line feed); "time" is RFC 3339 with whole seconds in
// `zone`.
void AppendJSONRecord(std::string* out, const Record& record, const absl::TimeZone& zone);

// The time as the records show it: RFC 3339, whole seconds, the zone's offset ("Z" for UTC).
// Remembers the last second it formatted per thread, so a burst of records formats once.
void AppendRecordTime(std::string* out, base::Time t, const absl::TimeZone& zone);

}  // namespace agent::helpers
