#pragma once

// One Register stream, used from a single task through gRPC's blocking API. The call is
// cancelled when the given context ends, which makes a blocked Send or Receive return at once.

#include <grpcpp/grpcpp.h>

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "pkg/proto/agent.grpc.pb.h"

namespace agent::registration {

class RegisterCall {
 public:
  // Opens the stream on `channel`, bound to `ctx`.
  RegisterCall(const std::shared_ptr<grpc::Channel>& channel, const base::Context& ctx);
  // Cancels the call if it still runs and collects its final status.
  ~RegisterCall();
  RegisterCall(const RegisterCall&) = delete;
  RegisterCall& operator=(const RegisterCall&) = delete;

  // Sends one message. A broken stream gives its final status as the error.
  base::Error Send(const RegisterMessage& msg);
  // Receives one message. A stream that ended gives its final status as the error ("EOF" when
  // the server ended it cleanly).
  base::Error Receive(AgentInitConfigMessage* msg);
  // Half-closes the stream: no more messages from this side.
  base::Error CloseSend();

 private:
  // The call's final status as an error; waits for it (once).
  base::Error Status();

  const base::Context ctx_;
  // Shared with the cancelling callback, which may still run while this object goes away.
  const std::shared_ptr<grpc::ClientContext> call_ctx_ = std::make_shared<grpc::ClientContext>();
  std::unique_ptr<AgentService::Stub> stub_;
  std::unique_ptr<grpc::ClientReaderWriter<RegisterMessage, AgentInitConfigMessage>> stream_;
  base::AfterFuncHandle cancel_on_end_;
  bool finished_ = false;
  base::Error final_;
};

}  // namespace agent::registration
