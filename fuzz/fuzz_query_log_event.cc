// Feeds arbitrary bytes to the query-log event reader as one line, and checks it against a
// second JSON parser (nlohmann) as the reference:
// - the reader accepts exactly the texts that are one JSON object (or null) with only
//   whitespace around it, whose read members have their expected types and whose nesting stays
//   within the reader's bound;
// - every field it fills holds the reference's value for the last member whose key matches
//   (ASCII letters in either case), and the raw annotation data is a piece of the input that
//   parses to the member's value;
// - reading the same bytes again, after other input, gives the same result.
// The same bytes are read as JSON annotation data under the same rules.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nlohmann/json.hpp"
#include "pkg/instance/json_object_reader.h"
#include "pkg/instance/raw_query_log_message.h"

namespace {

using agent::instance::FlatJsonAnnotationData;
using agent::instance::JsonAnnotationData;
using agent::instance::KeyEqualsFold;
using agent::instance::kMaxJsonDepth;
using agent::instance::QueryLogEventReader;
using agent::instance::RawQueryLogMessage;
using Json = nlohmann::ordered_json;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Nesting of objects and arrays below the top-level object (a member's scalar value: 0).
int Depth(const Json& v) {
  int inner = 0;
  if (v.is_structured()) {
    for (const Json& e : v) inner = std::max(inner, Depth(e));
    return inner + 1;
  }
  return 0;
}

enum class Kind { kText, kNumber, kRaw };

// The value a field must hold after reading `doc`: the last member whose key matches, with
// null meaning empty; nullopt when some match has the wrong type (the read must fail).
struct Expect {
  bool ok = true;
  std::string text;
  int64_t number = 0;
  std::optional<Json> raw;
};

Expect Expected(const Json& doc, std::string_view key, Kind kind) {
  Expect e;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!KeyEqualsFold(it.key(), key)) continue;
    const Json& v = it.value();
    switch (kind) {
      case Kind::kText:
        if (v.is_null()) {
          e.text.clear();
        } else if (v.is_string()) {
          e.text = v.get<std::string>();
        } else {
          e.ok = false;
        }
        break;
      case Kind::kNumber:
        if (v.is_null()) {
          e.number = 0;
        } else if (v.is_number_integer() && !v.is_number_unsigned()) {
          e.number = v.get<int64_t>();
        } else if (v.is_number_unsigned() &&
                   v.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
          e.number = static_cast<int64_t>(v.get<uint64_t>());
        } else {
          e.ok = false;
        }
        break;
      case Kind::kRaw:
        e.raw = v;
        break;
    }
  }
  return e;
}

// The reference's reading of a text: the value, and whether the top-level object repeats a
// key (in any letter case). The reference keeps one value per key, so the fields of such a
// text are not compared.
struct Reference {
  Json doc;
  bool repeated = false;
};

// The reference's reading; nullopt when the text is not JSON. A number too large for a double
// (1e400) is valid JSON that the reference cannot hold: such texts are marked unknown and only
// the reader's own consistency is checked.
struct Read {
  std::optional<Reference> ref;
  bool unknown = false;
};

Read ReadReference(std::string_view text) {
  Reference ref;
  std::vector<std::string> keys;
  const Json::parser_callback_t note_keys = [&](int depth, Json::parse_event_t event,
                                                Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) {
      const std::string key = parsed.get<std::string>();
      for (const std::string& k : keys) ref.repeated = ref.repeated || KeyEqualsFold(k, key);
      keys.push_back(key);
    }
    return true;
  };
  try {
    ref.doc = Json::parse(text.begin(), text.end(), note_keys);
  } catch (const Json::out_of_range&) {
    return {.unknown = true};
  } catch (const Json::exception&) {
    return {};
  }
  return {.ref = std::move(ref)};
}

bool SameEvent(const RawQueryLogMessage& a, const RawQueryLogMessage& b) {
  return a.Time == b.Time && a.Level == b.Level && a.AllocatedBytes == b.AllocatedBytes &&
         a.RawAnnotationData == b.RawAnnotationData &&
         a.FlatJsonAnnotationData::App == b.FlatJsonAnnotationData::App &&
         a.FlatJsonAnnotationData::Type == b.FlatJsonAnnotationData::Type &&
         a.Database == b.Database && a.ElapsedTimeMs == b.ElapsedTimeMs && a.Event == b.Event &&
         a.ExecutingUser == b.ExecutingUser && a.ID == b.ID && a.PageFaults == b.PageFaults &&
         a.PageHits == b.PageHits && a.Planning == b.Planning && a.Query == b.Query &&
         a.FailureReason == b.FailureReason && a.Runtime == b.Runtime && a.Source == b.Source &&
         a.TransactionID == b.TransactionID && a.Type == b.Type && a.Waiting == b.Waiting;
}

void CheckEvent(QueryLogEventReader& reader, std::string_view text, const Read& read) {
  const base::Result<RawQueryLogMessage> got = reader.Read(text);
  if (!got) Check(got.error().Message().starts_with("invalid query-log event: "));

  // The same bytes after a different, longer input read the same.
  (void)reader.Read(std::string(text.size() + 100, ' ') + "{}");
  const base::Result<RawQueryLogMessage> again = reader.Read(text);
  Check(again.has_value() == got.has_value());
  if (got) Check(SameEvent(*got, *again));
  if (!got) Check(again.error().Message() == got.error().Message());

  // A raw NUL byte is never valid JSON; the reference takes one as the end of its input.
  if (text.find('\0') != std::string_view::npos) {
    Check(!got);
    return;
  }
  if (read.unknown) return;
  const std::optional<Reference>& reference = read.ref;
  const Json* ref = reference ? &reference->doc : nullptr;
  if (ref == nullptr || !(ref->is_object() || ref->is_null())) {
    Check(!got);
    return;
  }
  if (ref->is_null()) {
    Check(got && SameEvent(*got, RawQueryLogMessage{}));
    return;
  }
  if (Depth(*ref) > kMaxJsonDepth + 1) {
    Check(!got);
    return;
  }
  if (reference->repeated) return;

  const struct {
    std::string_view key;
    Kind kind;
    std::string RawQueryLogMessage::*text;
    int64_t RawQueryLogMessage::*number;
  } fields[] = {
      {"time", Kind::kText, &RawQueryLogMessage::Time, nullptr},
      {"level", Kind::kText, &RawQueryLogMessage::Level, nullptr},
      {"allocatedBytes", Kind::kNumber, nullptr, &RawQueryLogMessage::AllocatedBytes},
      {"annotationData", Kind::kRaw, nullptr, nullptr},
      {"annotationData.app", Kind::kText, &FlatJsonAnnotationData::App, nullptr},
      {"annotationData.type", Kind::kText, &FlatJsonAnnotationData::Type, nullptr},
      {"database", Kind::kText, &RawQueryLogMessage::Database, nullptr},
      {"elapsedTimeMs", Kind::kNumber, nullptr, &RawQueryLogMessage::ElapsedTimeMs},
      {"event", Kind::kText, &RawQueryLogMessage::Event, nullptr},
      {"executingUser", Kind::kText, &RawQueryLogMessage::ExecutingUser, nullptr},
      {"id", Kind::kText, &RawQueryLogMessage::ID, nullptr},
      {"pageFaults", Kind::kNumber, nullptr, &RawQueryLogMessage::PageFaults},
      {"pageHits", Kind::kNumber, nullptr, &RawQueryLogMessage::PageHits},
      {"planning", Kind::kNumber, nullptr, &RawQueryLogMessage::Planning},
      {"query", Kind::kText, &RawQueryLogMessage::Query, nullptr},
      {"failureReason", Kind::kText, &RawQueryLogMessage::FailureReason, nullptr},
      {"runtime", Kind::kText, &RawQueryLogMessage::Runtime, nullptr},
      {"source", Kind::kText, &RawQueryLogMessage::Source, nullptr},
      {"transactionId", Kind::kNumber, nullptr, &RawQueryLogMessage::TransactionID},
      {"type", Kind::kText, &RawQueryLogMessage::Type, nullptr},
      {"waiting", Kind::kNumber, nullptr, &RawQueryLogMessage::Waiting},
  };
  bool ok = true;
  for (const auto& f : fields) ok = ok && Expected(*ref, f.key, f.kind).ok;
  Check(got.has_value() == ok);
  if (!got) return;
  for (const auto& f : fields) {
    const Expect e = Expected(*ref, f.key, f.kind);
    if (f.text != nullptr) Check(*got.*f.text == e.text);
    if (f.number != nullptr) Check(*got.*f.number == e.number);
    if (f.kind != Kind::kRaw) continue;
    Check(got->RawAnnotationData.has_value() == e.raw.has_value());
    if (!e.raw) continue;
    const std::string& raw = *got->RawAnnotationData;
    Check(text.find(raw) != std::string_view::npos);
    const Read parsed = ReadReference(raw);
    Check(parsed.ref.has_value() && parsed.ref->doc == *e.raw);
  }
}

void CheckAnnotation(QueryLogEventReader& reader, std::string_view text, const Read& read) {
  const base::Result<JsonAnnotationData> got = reader.ReadJsonAnnotationData(text);
  if (!got) Check(got.error().Message().starts_with("invalid annotation data: "));
  // A raw NUL byte is never valid JSON; the reference takes one as the end of its input.
  if (text.find('\0') != std::string_view::npos) {
    Check(!got);
    return;
  }
  if (read.unknown) return;
  const std::optional<Reference>& reference = read.ref;
  const Json* ref = reference ? &reference->doc : nullptr;
  if (ref == nullptr || !(ref->is_object() || ref->is_null())) {
    Check(!got);
    return;
  }
  if (ref->is_null()) {
    Check(got && got->App.empty() && got->Type.empty());
    return;
  }
  if (Depth(*ref) > kMaxJsonDepth + 1) {
    Check(!got);
    return;
  }
  if (reference->repeated) return;
  const Expect app = Expected(*ref, "app", Kind::kText);
  const Expect type = Expected(*ref, "type", Kind::kText);
  Check(got.has_value() == (app.ok && type.ok));
  if (got) Check(got->App == app.text && got->Type == type.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static QueryLogEventReader* reader = new QueryLogEventReader();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Read read = ReadReference(text);
  CheckEvent(*reader, text, read);
  CheckAnnotation(*reader, text, read);
  return 0;
}
