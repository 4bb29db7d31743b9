#include "pkg/instance/raw_query_log_message.h"

#include <array>

#include "base/fmt.h"

namespace agent::instance {
namespace {

using Msg = RawQueryLogMessage;

// A key and the one field it fills.
struct Key {
  std::string_view name;
  std::string Msg::*text = nullptr;
  int64_t Msg::*number = nullptr;
  std::optional<std::string> Msg::*raw = nullptr;
};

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

JsonTarget EventTarget(RawQueryLogMessage& msg, std::string_view key) {
  for (const Key& k : kEventKeys) {
    if (!KeyEqualsFold(k.name, key)) continue;
    if (k.text != nullptr) return &(msg.*k.text);
    if (k.number != nullptr) return &(msg.*k.number);
    return &(msg.*k.raw);
  }
  return {};
}

}  // namespace

base::Result<RawQueryLogMessage> QueryLogEventReader::Read(std::string_view line) {
  RawQueryLogMessage msg;
  if (base::Error err =
          reader_.Read(line, [&msg](std::string_view key) { return EventTarget(msg, key); })) {
    return base::Errorf("invalid query-log event: %w", err);
  }
  return msg;
}

base::Result<JsonAnnotationData> QueryLogEventReader::ReadJsonAnnotationData(std::string_view raw) {
  JsonAnnotationData data;
  const auto target = [&data](std::string_view key) -> JsonTarget {
    if (KeyEqualsFold(key, "app")) return &data.App;
    if (KeyEqualsFold(key, "type")) return &data.Type;
    return {};
  };
  if (base::Error err = reader_.Read(raw, target)) {
    return base::Errorf("invalid annotation data: %w", err);
  }
  return data;
}

}  // namespace agent::instance
