#include "pkg/proto/utf8_check.h"

#include <absl/container/flat_hash_map.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

// The check walks the message's wire encoding, guided by its descriptor, instead of reading
// the message through reflection: reflection costs several times the encoding itself (and
// reading a map through it copies the map inside the message), while the walk over the
// encoded bytes touches only lengths, tags and the texts (see bench/bench_proto_check.cc).
// The library has no validating walk of its own; its parser would build a second message.

namespace agent::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

bool HoldsText(const FieldDescriptor* f) {
  return f->type() == FieldDescriptor::TYPE_STRING || f->type() == FieldDescriptor::TYPE_MESSAGE;
}

struct Plan;

// A field that can hold text, and for a message field the plan of its type once known.
struct Slot {
  const FieldDescriptor* field = nullptr;
  Plan* child = nullptr;
};

// The fields of one message type that can hold text (strings and messages), by number.
struct Plan {
  static constexpr uint64_t kDense = 256;  // numbers below this are found in `slots`
  const Descriptor* type = nullptr;
  std::vector<Slot> slots;
};

// Plans are made once per type and thread (so they need no lock) and kept for the thread's
// life; descriptors live as long as the program.
Plan* PlanFor(const Descriptor* d) {
  thread_local absl::flat_hash_map<const Descriptor*, std::unique_ptr<Plan>> plans;
  std::unique_ptr<Plan>& plan = plans[d];
  if (plan) return plan.get();
  plan = std::make_unique<Plan>();
  plan->type = d;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const auto n = static_cast<uint64_t>(f->number());
    if (n >= Plan::kDense || !HoldsText(f)) continue;
    if (plan->slots.size() <= n) plan->slots.resize(n + 1);
    plan->slots[n].field = f;
  }
  return plan.get();
}

// The slot of a field number, or null when the field cannot hold text or is not known.
// Numbers past the dense table (none in this schema) use a scratch slot.
Slot* Find(Plan* plan, uint64_t number, Slot* scratch) {
  if (number < plan->slots.size()) {
    Slot* slot = &plan->slots[number];
    return slot->field ? slot : nullptr;
  }
  if (number < Plan::kDense || number > static_cast<uint64_t>(FieldDescriptor::kMaxNumber)) {
    return nullptr;
  }
  const FieldDescriptor* f = plan->type->FindFieldByNumber(static_cast<int>(number));
  if (f == nullptr || !HoldsText(f)) return nullptr;
  *scratch = Slot{f, nullptr};
  return scratch;
}

bool ReadVarint(std::string_view* in, uint64_t* v) {
  uint64_t result = 0;
  for (int shift = 0; shift < 64 && !in->empty(); shift += 7) {
    const auto b = static_cast<uint8_t>(in->front());
    in->remove_prefix(1);
    result |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      *v = result;
      return true;
    }
  }
  return false;
}

bool Skip(std::string_view* in, size_t n) {
  if (in->size() < n) return false;
  in->remove_prefix(n);
  return true;
}

// One field of the encoding: its number, wire type and, when length-delimited, its bytes.
struct Field {
  uint64_t number = 0;
  int wire_type = 0;
  std::string_view bytes;
};

// Reads the next field off in. Groups (only ever in data kept for unknown numbers) are
// skipped whole; an end of group is returned as a field of its own. False on bytes that are
// not a well-formed encoding.
bool NextField(std::string_view* in, Field* field, int depth = 0) {
  uint64_t tag;
  if (!ReadVarint(in, &tag)) return false;
  field->number = tag >> 3;
  field->wire_type = static_cast<int>(tag & 7);
  uint64_t v;
  switch (field->wire_type) {
    case kVarint:
      return ReadVarint(in, &v);
    case kFixed64:
      return Skip(in, 8);
    case kFixed32:
      return Skip(in, 4);
    case kLengthDelimited:
      if (!ReadVarint(in, &v) || v > in->size()) return false;
      field->bytes = in->substr(0, v);
      in->remove_prefix(v);
      return true;
    case kStartGroup: {
      if (depth > 100) return false;
      Field inner;
      while (NextField(in, &inner, depth + 1)) {
        if (inner.wire_type == kEndGroup) return inner.number == field->number;
      }
      return false;
    }
    case kEndGroup:  // the caller decides whether a group was open
      return true;
    default:
      return false;
  }
}

// Where the walk stopped: segments from the bad field outwards.
struct Failure {
  std::vector<std::string> path;
  bool malformed = false;
};

// The position of the field that starts at `at` among the fields numbered `number` in the
// encoding of one message.
int Occurrence(std::string_view message, const char* at, uint64_t number) {
  int count = 0;
  Field f;
  while (message.data() < at && NextField(&message, &f)) {
    if (f.number == number) ++count;
  }
  return count;
}

bool Walk(std::string_view message, Plan* plan, int depth, Failure* failure) {
  std::string_view in = message;
  while (!in.empty()) {
    const char* start = in.data();
    Field field;
    if (!NextField(&in, &field) || field.wire_type == kEndGroup) {
      failure->malformed = true;
      return false;
    }
    if (field.wire_type != kLengthDelimited) continue;
    Slot scratch;
    Slot* slot = Find(plan, field.number, &scratch);
    if (slot == nullptr) continue;
    const FieldDescriptor* f = slot->field;
    bool ok;
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      ok = base::ValidUtf8(field.bytes);
    } else if (depth >= 100) {  // the library's own decoder refuses deeper nesting too
      failure->malformed = true;
      ok = false;
    } else {
      if (slot->child == nullptr) slot->child = PlanFor(f->message_type());
      ok = Walk(field.bytes, slot->child, depth + 1, failure);
    }
    if (!ok) {
      // A map entry's position means nothing; its key or value names itself.
      std::string segment = f->name();
      if (f->is_repeated() && !f->is_map()) {
        segment += "[" + std::to_string(Occurrence(message, start, field.number)) + "]";
      }
      failure->path.push_back(std::move(segment));
      return false;
    }
  }
  return true;
}

}  // namespace

base::Error CheckUtf8(const google::protobuf::Message& msg) {
  std::string encoded;
  // The library reports each bad text on stderr while it encodes; the caller reports the
  // failure through its own log instead.
  google::protobuf::LogSilencer quiet;
  if (!msg.SerializeToString(&encoded)) {
    return base::New("unable to encode " + msg.GetDescriptor()->full_name());
  }
  return CheckUtf8Encoding(msg.GetDescriptor(), encoded);
}

base::Error CheckUtf8Encoding(const Descriptor* type, std::string_view encoded) {
  Failure failure;
  if (Walk(encoded, PlanFor(type), 0, &failure)) return nullptr;
  std::string where;
  for (auto it = failure.path.rbegin(); it != failure.path.rend(); ++it) {
    if (!where.empty()) where += '.';
    where += *it;
  }
  if (failure.malformed) {
    return base::New("unable to read the encoding of " + type->full_name() +
                     (where.empty() ? "" : " at " + where));
  }
  return base::New("string field " + where + " contains invalid UTF-8");
}

}  // namespace agent::proto
