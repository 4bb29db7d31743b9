/*
 * Carries a record from the level call to the writer. Logger::Begin takes a Record, reused where
 * possible, and copies the preset fields in; the Event adds its own fields; finishing stamps the
 * time, writes and gives the record back. The process logger is an ordinary Logger whose writer
 * forwards to whichever one is currently installed, so SetProcessWriter also affects loggers
 * derived earlier.
 */
#include "pkg/helpers/logger.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/fmt_strconv.h"
#include "base/mutex.h"
#include "pkg/helpers/console_writer.h"
#include "pkg/helpers/log_json.h"

namespace agent::helpers {

namespace log_internal {

std::atomic<int8_t> min_level{static_cast<int8_t>(Level::kTrace)};

void AppendInt(std::string* out, int64_t v) {
  // The longest 64-bit values take 20 characters, so the conversion cannot run out of room.
  // to_chars adds no terminator; r.ptr marks the end.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void AppendUint(std::string* out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void AppendFloat(std::string* out, double v) {
  // JSON's number form: plain digits, exponent form only for very small or large values.
  const double abs = v < 0 ? -v : v;
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  const size_t start = out->size();
  base::AppendFloat(*out, v, exp ? 'e' : 'f', -1, 64);
  if (exp) {
    // "1e-07" -> "1e-7", as JSON encoders write small exponents.
    const size_t n = out->size();
    // Only a two-digit negative exponent with a leading zero is shortened; 1e-10 and 1e+21 stay as
    // they are. The length check keeps the look-back within the text just added.
    if (n - start >= 4 && (*out)[n - 4] == 'e' && (*out)[n - 3] == '-' && (*out)[n - 2] == '0') {
      out->erase(n - 2, 1);
    }
  }
}

void AppendStringArray(std::string* out, std::span<const std::string> values) {
  out->push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendJSONString(out, values[i]);
  }
  out->push_back(']');
}

}  // namespace log_internal

void SetMinLevel(Level level) {
  // Relaxed order is enough, as no other data is published through the level.
  log_internal::min_level.store(static_cast<int8_t>(level), std::memory_order_relaxed);
}

Level MinLevel() {
  return static_cast<Level>(log_internal::min_level.load(std::memory_order_relaxed));
}

namespace {

// Records are reused per thread: one spare each, dropped when it grew unusually large.
constexpr size_t kMaxSpareBytes = 64 * 1024;
thread_local std::unique_ptr<Record> t_spare;

Record* AcquireRecord() {
  // Ownership passes to the Event, which returns the record through ReleaseRecord, so the spare
  // slot is empty while a record is being built.
  if (t_spare) return t_spare.release();
  return new Record;
}

void ReleaseRecord(Record* record) {
  // The slot can be taken already when two records were under construction on one thread, for
  // example when an argument of one log call logs something itself.
  if (t_spare || record->fields.capacity() > kMaxSpareBytes ||
      record->message.capacity() > kMaxSpareBytes) {
    delete record;
    return;
  }
  // Clearing keeps the buffers' capacity, which is what makes reuse worthwhile.
  record->fields.Clear();
  record->message.clear();
  t_spare.reset(record);
}

// The process logger's writer: a switchable indirection, so loggers derived from the process
// logger follow when it is re-pointed.
class ProcessWriter final : public Writer {
 public:
  base::Error Write(const Record& record) override {
    // Holds its own reference and writes outside the lock: a swap meanwhile cannot destroy the
    // writer in use, and a slow write does not block other threads here.
    const std::shared_ptr<Writer> w = Current();
    return w ? w->Write(record) : nullptr;
  }
  void Flush() override {
    if (const std::shared_ptr<Writer> w = Current()) w->Flush();
  }
  std::shared_ptr<Writer> Swap(std::shared_ptr<Writer> next) {
    base::MutexLock l(&mu_);
    // After the exchange, next holds the previous writer, which the caller may want to restore.
    std::swap(current_, next);
    return next;
  }

 private:
  std::shared_ptr<Writer> Current() {
    base::MutexLock l(&mu_);
    return current_;
  }

  base::Mutex mu_;
  std::shared_ptr<Writer> current_ ABSL_GUARDED_BY(mu_) = newConsoleWriter();
};

ProcessWriter& TheProcessWriter() {
  // Never destroyed: tasks may log during static destruction.
  static ProcessWriter* const writer = new ProcessWriter;
  return *writer;
}

void ReportWriteError(const base::Error& err) {
  std::fprintf(stderr, "log: unable to write a record: %s\n", err.Message().c_str());
}

}  // namespace

Event::Event(const Logger* logger, Record* record) : logger_(logger), record_(record) {
  fields_ = &record->fields;
}

std::string& Event::MessageBuffer() {
  record_->message.clear();
  return record_->message;
}

void Event::Finish(std::string_view message) {
  record_->message.assign(message);
  FinishBuffered();
}

void Event::FinishBuffered() {
  Record* const record = record_;
  // Detached first, so the Event's destructor does not release the same record a second time.
  record_ = nullptr;
  fields_ = nullptr;
  // The time is that of finishing the record, not of the level call that began it.
  record->time =
      logger_->clock_ ? logger_->clock_->Now() : base::Time(std::chrono::system_clock::now());
  const std::shared_ptr<Writer>& writer = logger_->writer_;
  if (writer) {
    if (base::Error err = writer->Write(*record)) ReportWriteError(err);
  }
  // _Exit runs no destructors or exit handlers, so whatever is buffered must be pushed out before
  // it: this logger's writer, the process writer, which may be a different one, and then the C
  // streams.
  if (record->level == Level::kFatal) {
    if (writer) writer->Flush();
    TheProcessWriter().Flush();
    std::fflush(nullptr);
    std::_Exit(1);
  }
  ReleaseRecord(record);
}

void Event::Discard() {
  ReleaseRecord(record_);
  record_ = nullptr;
  fields_ = nullptr;
}

Logger::Logger(std::shared_ptr<Writer> writer, std::shared_ptr<base::Clock> clock)
    : writer_(std::move(writer)), clock_(std::move(clock)) {}

Event Logger::Begin(Level level) const {
  // A fatal record is built even without a writer, because finishing it is what ends the process.
  if (!writer_ && level != Level::kFatal) return Event();
  Record* record = AcquireRecord();
  record->level = level;
  // Copied before the Event adds anything, so preset fields come first in the record.
  if (preset_) record->fields.Append(*preset_);
  return Event(this, record);
}

LoggerBuilder::LoggerBuilder(const Logger& parent) : parent_(parent) {
  // Starts from a copy of the parent's presets, so chained With() calls accumulate fields and the
  // parent stays unchanged.
  if (parent.preset_) own_.Append(*parent.preset_);
  fields_ = &own_;
}

Logger LoggerBuilder::Build() const {
  Logger child = parent_;
  // The presets are copied into a shared constant, so copies of the child share them and the
  // builder can still be used afterwards.
  child.preset_ = own_.empty() ? nullptr : std::make_shared<const Fields>(own_);
  return child;
}

const Logger& Log() {
  // Owns nothing, so copying this pointer into derived loggers never ends the process writer's
  // life.
  static const Logger* const logger = new Logger(std::shared_ptr<Writer>(
      std::shared_ptr<Writer>(), &TheProcessWriter()));  // aliasing: never deleted
  return *logger;
}

std::shared_ptr<Writer> SetProcessWriter(std::shared_ptr<Writer> writer) {
  return TheProcessWriter().Swap(std::move(writer));
}

}  // namespace agent::helpers
