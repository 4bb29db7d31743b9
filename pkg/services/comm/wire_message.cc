#include "pkg/services/comm/wire_message.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/slice.h>

#include <climits>
#include <string_view>

#include "base/fmt.h"
#include "pkg/proto/utf8_check.h"

namespace agent::services::comm {

base::Result<grpc::ByteBuffer> EncodeForWire(const AgentMessage& msg) {
  const size_t size = msg.ByteSizeLong();
  if (size > INT_MAX) {
    return base::Errorf("unable to encode %s: %d bytes", msg.GetDescriptor()->full_name(), size);
  }
  grpc_slice raw = grpc_slice_malloc(size);
  {
    // The library reports each bad text while it encodes; the sender logs the failure itself.
    google::protobuf::LogSilencer quiet;
    msg.SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(raw));
  }
  // Taken over only now: a short slice keeps its bytes inside the handle, which is copied.
  const grpc::Slice slice(raw, grpc::Slice::STEAL_REF);
  const std::string_view encoded(reinterpret_cast<const char*>(slice.begin()), slice.size());
  if (base::Error err = proto::CheckUtf8Encoding(msg.GetDescriptor(), encoded)) return err;
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace agent::services::comm
