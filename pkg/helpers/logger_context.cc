/*
 * Builds the process logger once and hands out a context that carries it. The first caller of
 * GetLoggerContext builds under a mutex and publishes the pointer; later callers read it without
 * locking. NewLoggerContext installs the console writer, the level and the panic hook before it
 * tries the file writer. LoggerFrom looks in a context first and falls back to the process logger.
 */
#include "pkg/helpers/logger_context.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/task.h"
#include "pkg/helpers/console_writer.h"
#include "pkg/helpers/file_writer.h"

namespace agent::helpers {
namespace {

constexpr base::ContextKey<Logger> kLoggerKey;

base::Mutex lock;
std::atomic<const base::Context*> loggerCtx{nullptr};

void LogPanic(const base::PanicInfo& info) {
  // Log() is asked when the panic happens, so the record goes to the process writer in place at
  // that moment.
  Event e = Log().Error();
  if (!info.task.empty()) e.Str("task", info.task);
  e.Str("stacktrace", info.stack)
      .Err(base::Errorf("panic: %v", info.value))
      .Msg("recovered from panic");
}

}  // namespace

const base::Context& GetLoggerContext() {
  if (const base::Context* ctx = loggerCtx.load(std::memory_order_acquire)) return *ctx;
  base::MutexLock l(&lock);
  // A thread that waited for the mutex finds the context built meanwhile; without this second look
  // it would build another.
  if (const base::Context* ctx = loggerCtx.load(std::memory_order_acquire)) return *ctx;
  // Lives until the process ends.
  const base::Context* ctx = new base::Context(NewLoggerContext());
  loggerCtx.store(ctx, std::memory_order_release);
  return *ctx;
}

base::Context NewLoggerContext() {
  const std::shared_ptr<Writer> console = newConsoleWriter();
  SetProcessWriter(console);
  SetMinLevel(Level::kTrace);
  base::SetPanicHook(LogPanic);
  // Warnings about the file go to the console alone.
  if (std::shared_ptr<Writer> file = newFileWriter()) {
    SetProcessWriter(NewMultiWriter({console, std::move(file)}));
  }
  return WithLogger(base::Background(), Log());
}

const Logger& LoggerFrom(const base::Context& ctx) {
  if (const Logger* logger = ctx.Value(kLoggerKey)) return *logger;
  return Log();
}

base::Context WithLogger(const base::Context& ctx, Logger logger) {
  return base::WithValue(ctx, kLoggerKey, std::move(logger));
}

}  // namespace agent::helpers
