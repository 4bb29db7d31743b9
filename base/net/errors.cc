/*
 * Builds the network error values and their texts. An errno value sits in an ErrnoError, a
 * SyscallError puts the call's name in front of it, and an OpError adds operation, network and
 * addresses, so a message reads from the outside in. The end-of-stream and closed errors are
 * shared values, each built on first use.
 */
#include "base/net/errors.h"

#include <cerrno>
#include <cstring>

#include "absl/strings/ascii.h"

namespace base::net {
namespace {

class TextError final : public ErrorBase {
 public:
  // Keeps only the pointer, so the text must outlive the error; the callers here pass string
  // literals.
  explicit TextError(const char* text) : text_(text) {}
  std::string Message() const override { return text_; }

 private:
  const char* text_;
};

// Closing is not a time-out and not temporary, but it is a network failure.
class ClosedError final : public NetError {
 public:
  std::string Message() const override { return "use of closed network connection"; }
  bool Temporary() const override { return false; }
};

}  // namespace

Error EndOfStream() {
  // Initialised once even when threads race, and never deleted, so it stays usable while the
  // program shuts down.
  static const Error* const err = new Error(MakeError<TextError>("EOF"));
  return *err;
}

Error UnexpectedEndOfStream() {
  static const Error* const err = new Error(MakeError<TextError>("unexpected EOF"));
  return *err;
}

Error ErrClosed() {
  static const Error* const err = new Error(MakeError<ClosedError>());
  return *err;
}

std::string ErrnoError::Message() const {
  // The C library's text with a lower-case first letter, as Go writes these texts.
  char buf[256];
  // The GNU strerror_r may return a static text and leave buf untouched, so the returned pointer
  // is what gets copied.
  std::string text = strerror_r(Code, buf, sizeof(buf));
  if (!text.empty()) text[0] = absl::ascii_tolower(static_cast<unsigned char>(text[0]));
  return text;
}

bool ErrnoError::Timeout() const {
  return Code == EAGAIN || Code == EWOULDBLOCK || Code == ETIMEDOUT;
}

bool ErrnoError::Temporary() const {
  return Code == EINTR || Code == EMFILE || Code == ENFILE || Code == ECONNRESET ||
         Code == ECONNABORTED || Timeout();
}

SyscallError::SyscallError(std::string syscall, int code)
    : Syscall(std::move(syscall)), err_(MakeError<ErrnoError>(code)) {}

std::string SyscallError::Message() const { return Syscall + ": " + err_.Message(); }

std::string OpError::Message() const {
  std::string s = Op;
  if (!Net.empty()) s += " " + Net;
  if (!Source.empty()) s += " " + Source;
  // With a source the two addresses read "a->b"; without one, the address simply follows the
  // network.
  if (!Addr.empty()) s += (Source.empty() ? " " : "->") + Addr;
  return s + ": " + Err.Message();
}

bool OpError::Temporary() const {
  // An errno inside decides by its own rules: ECONNRESET is temporary, ECONNREFUSED is not.
  // Without one, only a time-out counts.
  if (const ErrnoError* e = As<ErrnoError>(Err)) return e->Temporary();
  return Err.Timeout();
}

}  // namespace base::net
