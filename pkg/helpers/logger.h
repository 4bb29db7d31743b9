#pragma once

// The process logger: structured, levelled records with named fields kept in the order they
// are added, written to the console and, when configured, to a rotating JSON-lines file.
//
//   helpers::Log().Warn().Str("path", dir).Err(err).Msg("unable to create log directory");
//   helpers::Log().Info().Msgf("Version: %s", manifest::BuildVersion());
//   helpers::Logger log = helpers::Log().With().Str("name", name).Build();  // preset fields
//   log.Debug().Msg("starting poller loop");
//
// Levels: Trace < Debug < Info < Warn < Error < Fatal. The minimum level is process-wide
// (SetMinLevel). A record below it costs one relaxed atomic load: the level call returns an
// inert Event whose methods do nothing, so no argument is formatted and nothing allocates.
// A Fatal record is written, every writer is flushed and the process ends with status 1,
// whichever thread logs it.
//
// Msgf formats with base::Sprintf (Go verbs: %s %d %v %q %w ...). Err(err) adds the field
// "error" holding the error's text (nothing for the null error). An Event refers to its
// Logger: use it within the statement that makes it.
//
// Records are built in a per-thread reused buffer, so steady logging allocates nothing
// beyond what the writers do.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fmt.h"
#include "pkg/helpers/log_record.h"

namespace agent::helpers {

// The process-wide minimum level (trace until the command line sets it).
void SetMinLevel(Level level);
Level MinLevel();

namespace log_internal {
extern std::atomic<int8_t> min_level;
void AppendInt(std::string* out, int64_t v);
void AppendUint(std::string* out, uint64_t v);
// A finite value as a JSON number (shortest form that reads back the same).
void AppendFloat(std::string* out, double v);
void AppendStringArray(std::string* out, std::span<const std::string> values);
}  // namespace log_internal

// The field-adding calls shared by Event and LoggerBuilder; each does nothing when the
// record is inert.
template <class Self>
class FieldAdder {
 public:
  // A text value.
  Self& Str(std::string_view name, std::string_view value) {
    if (fields_) fields_->Add(name, ValueKind::kString, value);
    return self();
  }
  Self& Int(std::string_view name, int64_t value) {
    if (fields_) {
      fields_->AddWith(name, ValueKind::kNumber,
                       [value](std::string* out) { log_internal::AppendInt(out, value); });
    }
    return self();
  }
  Self& Uint(std::string_view name, uint64_t value) {
    if (fields_) {
      fields_->AddWith(name, ValueKind::kNumber,
                       [value](std::string* out) { log_internal::AppendUint(out, value); });
    }
    return self();
  }
  // A number; NaN and the infinities, which JSON cannot hold, as the texts "NaN", "+Inf", "-Inf".
  Self& Float(std::string_view name, double value) {
    if (!fields_) return self();
    if (std::isfinite(value)) {
      fields_->AddWith(name, ValueKind::kNumber,
                       [value](std::string* out) { log_internal::AppendFloat(out, value); });
    } else {
      fields_->Add(name, ValueKind::kString, value != value ? "NaN" : value > 0 ? "+Inf" : "-Inf");
    }
    return self();
  }
  Self& Bool(std::string_view name, bool value) {
    if (fields_) fields_->Add(name, ValueKind::kJson, value ? "true" : "false");
    return self();
  }
  // A duration as text with unit letters ("250ms", "1m30s").
  Self& Dur(std::string_view name, base::Duration value) {
    if (fields_) fields_->Add(name, ValueKind::kString, value.String());
    return self();
  }
  // A list of texts (a JSON array).
  Self& Strs(std::string_view name, std::span<const std::string> values) {
    if (fields_) {
      fields_->AddWith(name, ValueKind::kJson, [values](std::string* out) {
        log_internal::AppendStringArray(out, values);
      });
    }
    return self();
  }
  // A value already in JSON form; the caller vouches that it is valid JSON.
  Self& RawJSON(std::string_view name, std::string_view json) {
    if (fields_) fields_->Add(name, ValueKind::kJson, json);
    return self();
  }
  // Any value as base::Sprintf's %v prints it, as text; formatted only when enabled.
  template <class T>
  Self& Stringer(std::string_view name, const T& value) {
    if (fields_) {
      fields_->AddWith(name, ValueKind::kString,
                       [&value](std::string* out) { base::Appendf(out, "%v", value); });
    }
    return self();
  }
  // The field "error" with the error's text; nothing for the null error.
  Self& Err(const base::Error& err) { return AnErr("error", err); }
  Self& AnErr(std::string_view name, const base::Error& err) {
    if (fields_ && err) fields_->Add(name, ValueKind::kString, err.Message());
    return self();
  }

 protected:
  Fields* fields_ = nullptr;  // null: inert

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

class Logger;

// One record being built. Ends with Msg, Msgf or Send; an Event dropped without them writes
// nothing.
class [[nodiscard]] Event : public FieldAdder<Event> {
 public:
  Event() = default;  // inert
  Event(Event&& other) noexcept
      : FieldAdder<Event>(other), logger_(other.logger_), record_(other.record_) {
    other.fields_ = nullptr;
    other.record_ = nullptr;
  }
  Event& operator=(Event&&) = delete;
  ~Event() {
    if (record_) Discard();
  }

  // Whether the record will be written (its level passes the minimum).
  bool Enabled() const { return record_ != nullptr; }

  void Msg(std::string_view message) {
    if (record_) Finish(message);
  }
  template <class... Args>
  void Msgf(std::string_view format, const Args&... args) {
    if (!record_) return;
    std::string& m = MessageBuffer();
    base::Appendf(&m, format, args...);
    FinishBuffered();
  }
  // Writes the record with an empty message.
  void Send() {
    if (record_) Finish({});
  }

 private:
  friend class Logger;
  Event(const Logger* logger, Record* record);
  std::string& MessageBuffer();
  void Finish(std::string_view message);
  void FinishBuffered();
  void Discard();

  const Logger* logger_ = nullptr;
  Record* record_ = nullptr;
};

// Builds a child logger whose records start with preset fields: Log().With().Str(...).Build().
class LoggerBuilder : public FieldAdder<LoggerBuilder> {
 public:
  LoggerBuilder(const LoggerBuilder&) = delete;
  LoggerBuilder& operator=(const LoggerBuilder&) = delete;
  Logger Build() const;

 private:
  friend class Logger;
  explicit LoggerBuilder(const Logger& parent);

  const Logger& parent_;
  Fields own_;
};

// A handle on a writer, a time source and preset fields; cheap to copy, safe to share.
class Logger {
 public:
  // Writes nowhere (a Fatal record still ends the process).
  Logger() = default;
  // Writes to `writer`, timing records with `clock` (null: the system clock).
  explicit Logger(std::shared_ptr<Writer> writer, std::shared_ptr<base::Clock> clock = nullptr);

  Event Trace() const { return At(Level::kTrace); }
  Event Debug() const { return At(Level::kDebug); }
  Event Info() const { return At(Level::kInfo); }
  Event Warn() const { return At(Level::kWarn); }
  Event Error() const { return At(Level::kError); }
  Event Fatal() const { return At(Level::kFatal); }
  Event At(Level level) const {
    if (static_cast<int8_t>(level) < log_internal::min_level.load(std::memory_order_relaxed)) {
      return Event();
    }
    return Begin(level);
  }

  LoggerBuilder With() const { return LoggerBuilder(*this); }

  const std::shared_ptr<Writer>& writer() const { return writer_; }

 private:
  friend class Event;
  friend class LoggerBuilder;
  Event Begin(Level level) const;

  std::shared_ptr<Writer> writer_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<const Fields> preset_;
};

// The process logger. Until NewLoggerContext sets up the configured writers it writes the
// console form to standard error.
const Logger& Log();

// Re-points the process logger, and every logger derived from it, to `writer` (null: writes
// nowhere); returns the writer it replaces. Tests capture records this way.
std::shared_ptr<Writer> SetProcessWriter(std::shared_ptr<Writer> writer);

}  // namespace agent::helpers
