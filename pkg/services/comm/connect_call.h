#pragma once

// One Connect stream to the management server. It is driven through gRPC's asynchronous API,
// with a completion-queue task of its own that completes each operation and wakes the task
// waiting for it, so that opening the stream tells success from failure (the blocking API
// hides a failed start until the first read). One Read and one Write (or WritesDone) may run
// at the same time on two tasks; each blocks until its operation completes, which cancelling
// the call (Cancel, or the end of the stream's context) makes prompt.
//
// Messages go out already encoded (see wire_message.h). A write that gRPC completes while it
// is being issued, as a buffered one does, is reaped on the writing task itself: a run of
// writes then costs no thread hand-over per message.

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <memory>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task.h"
#include "pkg/proto/agent.grpc.pb.h"

namespace agent::services::comm {

class ConnectCall {
 public:
  // Opens the stream on `channel` and returns once it is open or has failed. The call is
  // cancelled when `stream_ctx` ends; opening fails when `open_ctx` ends first (its error,
  // e.g. a deadline, is the result). Other failures are StatusErrors.
  static base::Result<std::unique_ptr<ConnectCall>> Open(
      const std::shared_ptr<grpc::Channel>& channel, const base::Context& stream_ctx,
      const base::Context& open_ctx);

  // Cancels the call when it is still running and waits for the completion task.
  ~ConnectCall();
  ConnectCall(const ConnectCall&) = delete;
  ConnectCall& operator=(const ConnectCall&) = delete;

  // Receives the next message; false when the stream is over (Finish tells how).
  bool Read(ServerMessage* msg);
  // Sends an encoded AgentMessage; false when the stream is broken. With `more` (further
  // messages follow at once) gRPC may keep the bytes to share frames with the next message,
  // and keeps them until a write without it (or WritesDone): gRPC never sends them by itself.
  bool Write(const grpc::ByteBuffer& msg, bool more);
  // Half-closes the stream (no more messages from this side).
  bool WritesDone();
  // The stream's final status; waits for it. Call once, after Read returned false.
  grpc::Status Finish();
  // Ends the call now; pending operations complete at once.
  void Cancel();

 private:
  // One kind of operation; gRPC allows at most one of each kind in flight.
  class Op {
   public:
    void Complete(bool ok);
    bool Wait();

   private:
    base::Mutex mu_;
    base::CondVar cv_;
    bool done_ ABSL_GUARDED_BY(mu_) = false;
    bool ok_ ABSL_GUARDED_BY(mu_) = false;
  };
  // Cancels the call from a context's callback; detached before the call goes away.
  struct Canceller {
    base::Mutex mu;
    grpc::ClientContext* call ABSL_GUARDED_BY(mu) = nullptr;
    void Cancel();
    void Detach();
  };

  ConnectCall() = default;

  grpc::CompletionQueue cq_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<grpc::ByteBuffer, ServerMessage>> stream_;
  std::shared_ptr<Canceller> canceller_ = std::make_shared<Canceller>();
  base::AfterFuncHandle cancel_on_end_;
  base::WaitGroup pump_;
  bool pumped_ = false;  // the pump task runs
  Op start_, read_, write_, finish_;
};

}  // namespace agent::services::comm
