#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "base/error.h"

namespace agent::registration {

// A failed call's status as an error: "rpc error: code = Unavailable desc = <message>".
class StatusError : public base::ErrorBase {
 public:
  StatusError(grpc::StatusCode code, std::string message)
      : code(code), message(std::move(message)) {}
  std::string Message() const override;
  bool Timeout() const override { return code == grpc::StatusCode::DEADLINE_EXCEEDED; }

  const grpc::StatusCode code;
  const std::string message;
};

base::Error NewStatusError(grpc::StatusCode code, std::string message);

}  // namespace agent::registration
