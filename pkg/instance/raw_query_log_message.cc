/*
 * Turns one line of JSON into a record by pairing a table of key names with an array of pointers
 * into that record. Both go to the shared reader, and an entry's position is what ties a name to
 * its field, so names and targets must stay in the same order. The key tables are built once,
 * while the targets are made anew on each call because they point into that call's result.
 * Annotation data takes the same path with a table of two keys.
 */
#include "pkg/instance/raw_query_log_message.h"

#include <array>
#include <vector>

#include "base/fmt.h"

namespace agent::instance {
namespace {

using Msg = RawQueryLogMessage;

// A key and the one field it fills.
struct Key {
  std::string_view name;
  // An entry sets exactly one of these three pointers; EventTargets tests text, then number, and
  // takes raw when both are null.
  std::string Msg::*text = nullptr;
  int64_t Msg::*number = nullptr;
  std::optional<std::string> Msg::*raw = nullptr;
};

// A pointer to a base-class member converts to a pointer to a member of Msg, so the inherited App
// and Type fit the same column. The size must equal the number of rows: with too few, the rest
// would have an empty name and three null pointers.
const std::array<Key, 21> kEventKeys = {{
    {.name = "time", .text = &Msg::Time},
    {.name = "level", .text = &Msg::Level},
    {.name = "allocatedBytes", .number = &Msg::AllocatedBytes},
    {.name = "annotationData", .raw = &Msg::RawAnnotationData},
    {.name = "annotationData.app", .text = &FlatJsonAnnotationData::App},
    {.name = "annotationData.type", .text = &FlatJsonAnnotationData::Type},
    {.name = "database", .text = &Msg::Database},
    {.name = "elapsedTimeMs", .number = &Msg::ElapsedTimeMs},
    {.name = "event", .text = &Msg::Event},
    {.name = "executingUser", .text = &Msg::ExecutingUser},
    {.name = "id", .text = &Msg::ID},
    {.name = "pageFaults", .number = &Msg::PageFaults},
    {.name = "pageHits", .number = &Msg::PageHits},
    {.name = "planning", .number = &Msg::Planning},
    {.name = "query", .text = &Msg::Query},
    {.name = "failureReason", .text = &Msg::FailureReason},
    {.name = "runtime", .text = &Msg::Runtime},
    {.name = "source", .text = &Msg::Source},
    {.name = "transactionId", .number = &Msg::TransactionID},
    {.name = "type", .text = &Msg::Type},
    {.name = "waiting", .number = &Msg::Waiting},
}};

const KeyTable& EventKeyTable() {
  // Built on first use and never deleted, so references to it stay valid until the process ends.
  static const KeyTable* const table = [] {
    std::vector<std::string_view> names;
    for (const Key& k : kEventKeys) names.push_back(k.name);
    return new KeyTable(names);
  }();
  return *table;
}

// Where each of kEventKeys goes in `msg`.
std::array<JsonTarget, kEventKeys.size()> EventTargets(RawQueryLogMessage& msg) {
  std::array<JsonTarget, kEventKeys.size()> targets;
  for (size_t i = 0; i < kEventKeys.size(); ++i) {
    const Key& k = kEventKeys[i];
    if (k.text != nullptr) {
      targets[i] = &(msg.*k.text);
    } else if (k.number != nullptr) {
      targets[i] = &(msg.*k.number);
    } else {
      targets[i] = &(msg.*k.raw);
    }
  }
  return targets;
}

const KeyTable& AnnotationKeyTable() {
  // Same order as the targets in ReadJsonAnnotationData: app first, then type.
  static constexpr std::string_view kNames[] = {"app", "type"};
  static const KeyTable* const table = new KeyTable(kNames);
  return *table;
}

}  // namespace

base::Result<RawQueryLogMessage> QueryLogEventReader::Read(std::string_view line) {
  // Filled where it stands: a record is large enough for a move to show in the hot path.
  base::Result<RawQueryLogMessage> out(std::in_place);
  // The targets point into *out, so it must stay in place until the reader returns. After an error
  // it may be partly filled and is dropped.
  if (base::Error err = reader_.Read(line, EventKeyTable(), EventTargets(*out))) {
    return base::Errorf("invalid query-log event: %w", err);
  }
  return out;
}

base::Result<JsonAnnotationData> QueryLogEventReader::ReadJsonAnnotationData(std::string_view raw) {
  JsonAnnotationData data;
  const JsonTarget targets[] = {&data.App, &data.Type};
  if (base::Error err = reader_.Read(raw, AnnotationKeyTable(), targets)) {
    return base::Errorf("invalid annotation data: %w", err);
  }
  return data;
}

}  // namespace agent::instance
