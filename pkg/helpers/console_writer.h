#pragma once

// The console form of log records, one line each, parts separated by one blank:
//
//   2024-05-01T10:00:00+02:00 | WARN  | unable to create log directory error="mkdir /x: ..."
//   path:/X
//
// time (RFC 3339, whole seconds, local offset), the level column ("| %-6s|" upper-cased),
// the message, then the field "error" as error=value, then the other fields sorted by name
// as name:VALUE. A text value holding blanks, quotes or control characters is quoted with Go
// escapes; numbers are shown as they are and other values in their JSON form; every value but
// the error's is upper-cased (ASCII letters). Control characters (below 0x20, and 0x7f) in the
// message, names and values are always written as Go escapes ("\n", "\x1b"), so a record is
// one line and cannot pass commands to a terminal. Colours: the time dark grey, "error=" cyan
// and the error's value bold red; by default only on a terminal, and never when NO_COLOR is
// set to a non-empty text.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "base/mutex.h"
#include "pkg/helpers/log_record.h"

namespace agent::helpers {

struct ConsoleOptions {
  // Where lines go; null: the descriptor `fd`, written unbuffered.
  std::ostream* out = nullptr;
  // Colour sequences; unset: ColorWanted(fd) when writing to `fd`, off for a stream.
  std::optional<bool> color;
  // The zone the time is shown in.
  absl::TimeZone zone = absl::LocalTimeZone();
  int fd = 2;  // standard error
};

// Whether lines written to `fd` are coloured: only when it is a terminal (redirected output
// stays free of escape sequences), and not when NO_COLOR is set to a non-empty text.
bool ColorWanted(int fd);

class ConsoleWriter final : public Writer {
 public:
  explicit ConsoleWriter(ConsoleOptions options = {});

  base::Error Write(const Record& record) override;
  void Flush() override;

  // Appends the record's line, without the line feed.
  void Format(const Record& record, std::string* out) const;

 private:
  std::ostream* const out_;
  const int fd_;
  const bool color_;
  const absl::TimeZone zone_;
  base::Mutex mu_;  // one line at a time
};

// The console writer on standard error, colours as ColorWanted says, local time.
std::shared_ptr<Writer> newConsoleWriter();

}  // namespace agent::helpers
