#include "pkg/helpers/console_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#include "base/fmt.h"
#include "base/fmt_strconv.h"
#include "pkg/helpers/log_json.h"

namespace agent::helpers {
namespace {

constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBoldRed = "\x1b[1;31m";
constexpr std::string_view kReset = "\x1b[0m";

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Blanks, quotes and control characters make a text value quoted.
bool NeedsQuote(std::string_view s) {
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '"' || IsControl(c)) return true;
  }
  return false;
}

void UpperFrom(std::string* out, size_t start) {
  for (size_t i = start; i < out->size(); ++i) {
    char& c = (*out)[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// The position of the first control byte at or after `from`, or s.size(). Every message passes
// here, so eight bytes are tested at a time: a word holds a byte below 0x20 or equal to 0x7f
// exactly when one of the two borrow tests sets a high bit.
size_t FindControl(std::string_view s, size_t from) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t del = w ^ (kOnes * 0x7f);
    if ((((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHigh) break;
  }
  for (; i < s.size(); ++i) {
    if (IsControl(static_cast<unsigned char>(s[i]))) return i;
  }
  return s.size();
}

bool HasControl(std::string_view s) { return FindControl(s, 0) != s.size(); }

// s with its control bytes as Go escapes ("\n", "\x1b"), so that no text can end the line or
// send the terminal a command.
void AppendEscaped(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;
  for (size_t i = FindControl(s, 0); i < s.size(); i = FindControl(s, run)) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out->append(s.substr(run, i - run));
    run = i + 1;
    out->push_back('\\');
    switch (c) {
      case '\a':
        out->push_back('a');
        break;
      case '\b':
        out->push_back('b');
        break;
      case '\f':
        out->push_back('f');
        break;
      case '\n':
        out->push_back('n');
        break;
      case '\r':
        out->push_back('r');
        break;
      case '\t':
        out->push_back('t');
        break;
      case '\v':
        out->push_back('v');
        break;
      default:
        out->push_back('x');
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xf]);
    }
  }
  out->append(s.substr(run));
}

// Go's quoted form of printable ASCII: only quotes and backslashes are escaped.
bool PrintableAscii(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

void AppendQuotedAscii(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"' && s[i] != '\\') continue;
    out->append(s.substr(run, i - run));
    out->push_back('\\');
    out->push_back(s[i]);
    run = i + 1;
  }
  out->append(s.substr(run));
  out->push_back('"');
}

// The value as shown: quoted when it needs it, upper-cased unless it is the error's. Outside
// printable ASCII the text is upper-cased before quoting, so the escapes stay valid ("\t").
void AppendValue(std::string* out, const Fields::Field& f, bool upper) {
  const size_t start = out->size();
  if (f.kind != ValueKind::kString && HasControl(f.value)) {
    // JSON text may hold raw line breaks between its tokens. As with quoting, the case changes
    // before the escapes are made.
    thread_local std::string text;
    text.assign(f.value);
    if (upper) UpperFrom(&text, 0);
    AppendEscaped(out, text);
    return;
  }
  if (f.kind != ValueKind::kString || !NeedsQuote(f.value)) {
    out->append(f.value);
  } else if (PrintableAscii(f.value)) {
    AppendQuotedAscii(out, f.value);  // no escape holds a letter
  } else if (upper) {
    thread_local std::string text;
    text.assign(f.value);
    UpperFrom(&text, 0);
    base::AppendQuote(*out, text, /*ascii_only=*/false);
    return;
  } else {
    base::AppendQuote(*out, f.value, /*ascii_only=*/false);
  }
  if (upper) UpperFrom(out, start);
}

void WriteAll(int fd, std::string_view data, base::Error* err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = base::Errorf("write to standard error: %s", std::strerror(errno));
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool ColorWanted(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return ::isatty(fd) == 1;
}

ConsoleWriter::ConsoleWriter(ConsoleOptions options)
    : out_(options.out),
      fd_(options.fd),
      color_(options.color.value_or(options.out == nullptr && ColorWanted(options.fd))),
      zone_(options.zone) {}

void ConsoleWriter::Format(const Record& record, std::string* out) const {
  const size_t start = out->size();
  const auto separate = [&] {
    if (out->size() > start) out->push_back(' ');
  };

  if (color_) out->append(kGrey);
  AppendRecordTime(out, record.time, zone_);
  if (color_) out->append(kReset);

  separate();
  out->append("| ");
  const std::string_view level = LevelName(record.level);
  const size_t level_start = out->size();
  out->append(level);
  UpperFrom(out, level_start);
  if (level.size() < 6) out->append(6 - level.size(), ' ');
  out->push_back('|');

  if (!record.message.empty()) {
    separate();
    AppendEscaped(out, record.message);
  }

  const Fields& fields = record.fields;
  if (fields.empty()) return;
  // Field order: "error" first, then by name; a name given twice shows its last value.
  thread_local std::vector<size_t> order;
  order.clear();
  for (size_t i = 0; i < fields.size(); ++i) order.push_back(i);
  // Records hold a handful of fields: a stable insertion sort, without a temporary buffer.
  for (size_t i = 1; i < order.size(); ++i) {
    const size_t moving = order[i];
    size_t j = i;
    for (; j > 0 && fields[moving].name < fields[order[j - 1]].name; --j) order[j] = order[j - 1];
    order[j] = moving;
  }
  size_t kept = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && fields[order[i]].name == fields[order[i + 1]].name) continue;
    order[kept++] = order[i];
  }
  order.resize(kept);
  const auto error_it =
      std::find_if(order.begin(), order.end(), [&](size_t i) { return fields[i].name == "error"; });
  if (error_it != order.end()) std::rotate(order.begin(), error_it, error_it + 1);

  for (const size_t i : order) {
    const Fields::Field f = fields[i];
    separate();
    if (f.name == "error") {
      if (color_) out->append(kCyan);
      out->append("error=");
      if (color_) out->append(kReset).append(kBoldRed);
      AppendValue(out, f, /*upper=*/false);
      if (color_) out->append(kReset);
    } else {
      AppendEscaped(out, f.name);
      out->push_back(':');
      AppendValue(out, f, /*upper=*/true);
    }
  }
}

base::Error ConsoleWriter::Write(const Record& record) {
  thread_local std::string line;
  line.clear();
  Format(record, &line);
  line.push_back('\n');
  base::Error err;
  base::MutexLock l(&mu_);
  if (out_ == nullptr) {
    WriteAll(fd_, line, &err);
  } else {
    out_->write(line.data(), static_cast<std::streamsize>(line.size()));
    if (!*out_) err = base::New("console stream failed");
  }
  return err;
}

void ConsoleWriter::Flush() {
  base::MutexLock l(&mu_);
  if (out_ != nullptr) out_->flush();
}

std::shared_ptr<Writer> newConsoleWriter() { return std::make_shared<ConsoleWriter>(); }

}  // namespace agent::helpers
