#pragma once

// One query-log event as an instance writes it: one JSON object per line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pkg/instance/annotation_data.h"
#include "pkg/instance/json_object_reader.h"

namespace agent::instance {

// Every key is optional: a missing key leaves its field empty or zero. The flat annotation
// keys "annotationData.app" and "annotationData.type" fill the inherited App and Type, so the
// event itself answers GetApp and GetType with them. The event's own Type below hides the
// inherited one: the flat value is FlatJsonAnnotationData::Type.
struct RawQueryLogMessage : FlatJsonAnnotationData {
  std::string Time;            // "time", as the instance writes it
  std::string Level;           // "level"
  int64_t AllocatedBytes = 0;  // "allocatedBytes"
  // "annotationData": the value's JSON text byte for byte (null gives the text null); absent
  // when the key is missing.
  std::optional<std::string> RawAnnotationData;
  // Not read from the line: set from the event by the instance's annotation-data format.
  std::shared_ptr<const AnnotationData> ParsedAnnotationData;
  std::string Database;       // "database"
  int64_t ElapsedTimeMs = 0;  // "elapsedTimeMs"
  std::string Event;          // "event"; start marks the start of a query
  std::string ExecutingUser;  // "executingUser"
  std::string ID;             // "id"
  int64_t PageFaults = 0;     // "pageFaults"
  int64_t PageHits = 0;       // "pageHits"
  int64_t Planning = 0;       // "planning"
  std::string Query;          // "query"
  std::string FailureReason;  // "failureReason"
  std::string Runtime;        // "runtime"
  std::string Source;         // "source": the client connection's details, tab-separated
  int64_t TransactionID = 0;  // "transactionId"
  std::string Type;           // "type"; query records carry query
  int64_t Waiting = 0;        // "waiting"
};

// Reads events and annotation data. Keys match with ASCII letters in either case; a repeated
// key leaves its last value; keys not listed are ignored, but the whole text must be valid
// JSON. Text fields take JSON strings, number fields whole numbers within the signed 64-bit
// range, and null leaves a field empty or zero; any other type fails the whole text. Keeps
// its parser between calls: one per task.
class QueryLogEventReader {
 public:
  // One event line. Errors read "invalid query-log event: " and what is wrong.
  base::Result<RawQueryLogMessage> Read(std::string_view line);

  // The JSON-object annotation form from an event's raw "annotationData" text (keys "app" and
  // "type"; null reads as neither). Errors read "invalid annotation data: " and what is wrong.
  base::Result<JsonAnnotationData> ReadJsonAnnotationData(std::string_view raw);

 private:
  JsonObjectReader reader_;
};

}  // namespace agent::instance
