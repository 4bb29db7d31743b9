#pragma once

// The errors the encoder and decoder record. Each is a kind of its own so that callers can
// tell a value too large to encode from a truncated or undecodable message.

#include <string>
#include <utility>

#include "base/error.h"

namespace zarvo::internal::tuplex {

// A value too large for the encoding.
class OverflowError final : public base::ErrorBase {
 public:
  explicit OverflowError(std::string m) : msg(std::move(m)) {}
  std::string Message() const override { return msg; }

  const std::string msg;
};

// A read past the end of the message.
class IoError final : public base::ErrorBase {
 public:
  std::string Message() const override { return "IO error"; }
};

// Input that cannot be decoded.
class UnpackError final : public base::ErrorBase {
 public:
  explicit UnpackError(std::string m) : msg(std::move(m)) {}
  std::string Message() const override { return msg; }

  const std::string msg;
};

}  // namespace zarvo::internal::tuplex
