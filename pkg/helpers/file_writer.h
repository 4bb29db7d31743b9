#pragma once

// The log file: records as JSON lines (see log_json.h) in a file that rotates by size.
//
// The file is opened at the first record: an existing one is appended to, a new one is
// created with mode 0600. When an existing file plus the first record would reach the maximum
// size, or a record would take the open file past it, the file is renamed to its backup name
// and a new one started with the old file's mode. A record larger than the maximum is not
// written (Write reports an error). Backups are never deleted.
//
// Backup name: <name without extension>-<UTC rotation time as 2006-01-02T15-04-05.000><ext>,
// in the same folder ("agent.log" -> "agent-2024-05-01T08-00-00.000.log"). A backup name that
// is taken is never overwritten: the time in the name moves on by a millisecond instead.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "pkg/helpers/log_record.h"

namespace agent::helpers {

struct RotatingFileOptions {
  std::string path;                             // the file; its folder must exist
  int64_t max_size = 100 * 1024 * 1024;         // bytes
  std::shared_ptr<base::Clock> clock;           // rotation times; null: the system clock
  absl::TimeZone zone = absl::LocalTimeZone();  // the zone of the records' "time"
};

class RotatingFileWriter final : public Writer {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  base::Error Write(const Record& record) override;
  // Writes raw bytes (one whole record, line feed included) under the rotation rules.
  base::Error WriteBytes(std::string_view bytes);

 private:
  base::Error OpenExistingOrNew(int64_t first_write) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Error Rotate() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Error CreateNew(uint32_t mode) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Time Now();

  const RotatingFileOptions options_;
  base::Mutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_) = -1;
  int64_t size_ ABSL_GUARDED_BY(mu_) = 0;
};

// The file writer that the value of CONFIG_LOG_FILE asks for, or null. Blank (empty or white
// space only): null, silently. Otherwise the value is split into folder and file name; the
// folder is made absolute (relative to the working folder) and created with its missing
// parents, mode 0744. When either step fails a warning naming the "path" goes to the process
// logger and the result is null. `defaults` supplies everything but the path.
std::shared_ptr<Writer> NewFileWriterFor(std::string_view value, RotatingFileOptions defaults = {});

// NewFileWriterFor(the environment variable CONFIG_LOG_FILE).
std::shared_ptr<Writer> newFileWriter();

}  // namespace agent::helpers
