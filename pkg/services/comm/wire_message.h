#pragma once

// The bytes a message to the server travels as. The message is encoded once, straight into a
// buffer that gRPC writes as it is, and the UTF-8 check reads those same bytes: the server's
// decoder refuses a whole stream over one text that is not UTF-8, so such a message must
// never be written.

#include <grpcpp/support/byte_buffer.h>

#include "base/result.h"
#include "pkg/proto/agent.pb.h"

namespace agent::services::comm {

// Encodes msg for the wire. Fails when a text of msg is not UTF-8 (the error names the field,
// see proto::CheckUtf8) or when msg is too large to encode. Only reads msg.
base::Result<grpc::ByteBuffer> EncodeForWire(const AgentMessage& msg);

}  // namespace agent::services::comm
