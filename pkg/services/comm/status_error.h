#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace agent::services::comm {

// A failed gRPC call's status as an error: "rpc error: code = Unavailable desc = <message>".
class StatusError : public base::ErrorBase {
 public:
  explicit StatusError(const grpc::Status& status)
      : code(status.error_code()), message(status.error_message()) {}
  std::string Message() const override;
  bool Timeout() const override { return code == grpc::StatusCode::DEADLINE_EXCEEDED; }

  const grpc::StatusCode code;
  const std::string message;
};

// The name of a status code ("OK", "Canceled", "Unavailable", ...).
std::string_view CodeName(grpc::StatusCode code);

}  // namespace agent::services::comm
