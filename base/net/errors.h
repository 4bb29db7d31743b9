#pragma once

// The errors of network streams, listeners and dials.
//
// A failed socket operation is an OpError, "read tcp 127.0.0.1:40112->127.0.0.1:7687: read:
// connection reset by peer", which is a NetError: the marker that the driver's error
// classification recognises as a network failure. The peer closing the stream is the bare
// EndOfStream() ("EOF"), and ReadFull-style readers that stop part-way give
// UnexpectedEndOfStream() ("unexpected EOF"). An operation cut short by its context returns the
// context's own error (base::Canceled() or base::DeadlineExceeded()) unwrapped.

#include <string>

#include "base/error.h"

namespace base::net {

// A network failure: a failed dial, read, write or accept of a socket, or a failed name
// lookup. It tells whether it is a time-out (Timeout()) and whether retrying may succeed.
class NetError : public ErrorBase {
 public:
  virtual bool Temporary() const = 0;
};

// "EOF": the peer closed the stream. Compare by identity.
Error EndOfStream();
// "unexpected EOF": the stream ended inside a read that needed more bytes.
Error UnexpectedEndOfStream();
// "use of closed network connection": the stream or listener was closed on this side.
Error ErrClosed();

// An operating-system error number, with Go's lower-case text ("connection refused").
class ErrnoError final : public ErrorBase {
 public:
  explicit ErrnoError(int code) : Code(code) {}
  std::string Message() const override;
  bool Timeout() const override;
  bool Temporary() const;
  const int Code;
};

// "<syscall>: <errno text>", e.g. "connect: connection refused"; unwraps to the ErrnoError.
class SyscallError final : public ErrorBase {
 public:
  SyscallError(std::string syscall, int code);
  std::string Message() const override;
  Error Unwrap() const override { return err_; }
  bool Timeout() const override { return err_.Timeout(); }
  const std::string Syscall;

 private:
  Error err_;
};

// "<op> <net> <source>-><addr>: <err>" (source and addr left out when empty): a failed
// operation on a socket. Unwraps to Err.
class OpError final : public NetError {
 public:
  OpError(std::string op, std::string net, std::string source, std::string addr, Error err)
      : Op(std::move(op)),
        Net(std::move(net)),
        Source(std::move(source)),
        Addr(std::move(addr)),
        Err(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return Err; }
  bool Timeout() const override { return Err.Timeout(); }
  bool Temporary() const override;

  const std::string Op;      // "dial", "read", "write", "accept", "close", "listen"
  const std::string Net;     // "tcp", "unix"
  const std::string Source;  // local address, may be empty
  const std::string Addr;    // remote (or listening) address, may be empty
  const Error Err;
};

// "lookup <host>: <reason>": a host name could not be resolved.
class LookupError final : public NetError {
 public:
  LookupError(std::string host, std::string reason, bool temporary)
      : Host(std::move(host)), Reason(std::move(reason)), temporary_(temporary) {}
  std::string Message() const override { return "lookup " + Host + ": " + Reason; }
  bool Temporary() const override { return temporary_; }
  const std::string Host;
  const std::string Reason;

 private:
  bool temporary_;
};

}  // namespace base::net
