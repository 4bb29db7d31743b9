#pragma once

// What the process logger hands to its writers: one Record per log call, with the level, the
// time, the named fields in the order they were added and the message. Writers render it
// (console form, JSON lines) and may be combined.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace agent::helpers {

// Severity, lowest first. A record below the process-wide minimum level is never built.
enum class Level : int8_t { kTrace, kDebug, kInfo, kWarn, kError, kFatal };

// The level's name in records: "trace", "debug", "info", "warn", "error", "fatal".
std::string_view LevelName(Level level);

// How a field value is stored, which decides how writers show it.
enum class ValueKind : uint8_t {
  kString,  // raw text; writers quote or escape it
  kNumber,  // a JSON number
  kJson,    // any other JSON value (true, false, null, arrays, objects) as JSON text
};

// Named values in the order added, packed into one buffer so that a reused Fields costs no
// allocation once warm.
class Fields {
 public:
  struct Field {
    std::string_view name;
    ValueKind kind;
    std::string_view value;
  };

  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  // The i-th field; the views stay valid until the next change.
  Field operator[](size_t i) const {
    const Ref& r = refs_[i];
    const std::string_view buf(buf_);
    return {buf.substr(r.name_off, r.name_len), r.kind, buf.substr(r.value_off, r.value_len)};
  }

  void Clear() {
    buf_.clear();
    refs_.clear();
  }
  // Adds a field whose value `append(std::string*)` appends to the buffer it is given.
  template <class AppendValue>
  void AddWith(std::string_view name, ValueKind kind, AppendValue&& append) {
    Ref r;
    r.name_off = buf_.size();
    buf_.append(name);
    r.name_len = name.size();
    r.value_off = buf_.size();
    append(&buf_);
    r.value_len = buf_.size() - r.value_off;
    r.kind = kind;
    refs_.push_back(r);
  }
  void Add(std::string_view name, ValueKind kind, std::string_view value) {
    AddWith(name, kind, [value](std::string* out) { out->append(value); });
  }
  // Adds every field of `other`, in order.
  void Append(const Fields& other);
  // Bytes held by the buffer (lets a cache drop oversized records).
  size_t capacity() const { return buf_.capacity(); }

 private:
  struct Ref {
    size_t name_off, name_len, value_off, value_len;
    ValueKind kind;
  };
  std::string buf_;
  std::vector<Ref> refs_;
};

// One log record.
struct Record {
  Level level = Level::kInfo;
  base::Time time;
  Fields fields;
  std::string message;
};

// A destination of records. Write may be called from many tasks at once; each writer
// serialises its own output.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one record; an error is reported by the logger on standard error.
  virtual base::Error Write(const Record& record) = 0;
  // Pushes out anything buffered (a fatal record does this before the process ends).
  virtual void Flush() {}
};

// A writer that passes every record, in order, to each of `writers`; the failure of one does
// not keep the record from the others, and the errors are joined.
std::shared_ptr<Writer> NewMultiWriter(std::vector<std::shared_ptr<Writer>> writers);

}  // namespace agent::helpers
