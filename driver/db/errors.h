#pragma once

// The public error kinds of the driver besides ZarvoError: a feature the server's protocol
// version lacks, a query parameter the protocol cannot carry, and a response the decoder
// rejected.

#include <string>

#include "base/error.h"

namespace zarvo::db {

class FeatureNotSupportedError final : public base::ErrorBase {
 public:
  FeatureNotSupportedError(std::string server, std::string feature, std::string reason)
      : Server(std::move(server)), Feature(std::move(feature)), Reason(std::move(reason)) {}
  // "Server <server> does not support: <feature> (<reason>)".
  std::string Message() const override;

  std::string Server;
  std::string Feature;
  std::string Reason;
};

class UnsupportedTypeError final : public base::ErrorBase {
 public:
  explicit UnsupportedTypeError(std::string type) : Type(std::move(type)) {}
  // "Usage of type '<type>' is not supported".
  std::string Message() const override;

  std::string Type;  // the name of the value's type
};

class ProtocolError final : public base::ErrorBase {
 public:
  ProtocolError(std::string message_type, std::string field, std::string err)
      : MessageType(std::move(message_type)), Field(std::move(field)), Err(std::move(err)) {}
  // With message type and field: "ProtocolError: field <field> of message <type> could not be
  // hydrated: <err>"; with the message type only: "ProtocolError: message <type> could not be
  // hydrated: <err>"; else "ProtocolError: <err>".
  std::string Message() const override;

  std::string MessageType;
  std::string Field;
  std::string Err;
};

}  // namespace zarvo::db
