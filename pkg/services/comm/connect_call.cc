#include "pkg/services/comm/connect_call.h"

#include <grpcpp/generic/generic_stub.h>

#include <string>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "base/task.h"
#include "pkg/services/comm/status_error.h"

namespace agent::services::comm {

void ConnectCall::Op::Complete(bool ok) {
  base::MutexLock l(&mu_);
  done_ = true;
  ok_ = ok;
  cv_.SignalAll();
}

bool ConnectCall::Op::Wait() {
  base::MutexLock l(&mu_);
  while (!done_) cv_.Wait(&mu_);
  done_ = false;
  return ok_;
}

void ConnectCall::Canceller::Cancel() {
  base::MutexLock l(&mu);
  if (call != nullptr) call->TryCancel();
}

void ConnectCall::Canceller::Detach() {
  base::MutexLock l(&mu);
  call = nullptr;
}

base::Result<std::unique_ptr<ConnectCall>> ConnectCall::Open(
    const std::shared_ptr<grpc::Channel>& channel, const base::Context& stream_ctx,
    const base::Context& open_ctx) {
  std::unique_ptr<ConnectCall> call(new ConnectCall());
  {
    base::MutexLock l(&call->canceller_->mu);
    call->canceller_->call = &call->ctx_;
  }
  // A generic stub on the same method: it writes encoded messages and reads typed ones.
  static const std::string kMethod =
      std::string("/") + AgentService::service_full_name() + "/Connect";
  call->stream_ = grpc::TemplatedGenericStub<grpc::ByteBuffer, ServerMessage>(channel).PrepareCall(
      &call->ctx_, kMethod, &call->cq_);
  call->pump_.Add();
  ConnectCall* self = call.get();
  if (base::Error err = base::Go("grpc-stream", [self] {
        const absl::Cleanup done = [self] { self->pump_.Done(); };
        void* tag = nullptr;
        bool ok = false;
        while (self->cq_.Next(&tag, &ok)) static_cast<Op*>(tag)->Complete(ok);
      })) {
    call->pump_.Done();  // nothing was started on the queue; the destructor drains it
    return err;
  }
  call->pumped_ = true;

  // While opening, the end of open_ctx (which ends with stream_ctx too) cancels the call.
  std::shared_ptr<Canceller> canceller = call->canceller_;
  base::AfterFuncHandle open_guard =
      base::AfterFunc(open_ctx, [canceller] { canceller->Cancel(); });
  call->stream_->StartCall(&call->start_);
  const bool started = call->start_.Wait();
  const bool guard_ran = !open_guard.Stop();
  if (!started || guard_ran) {
    if (stream_ctx.IsDone()) return stream_ctx.Err();
    if (open_ctx.IsDone()) return open_ctx.Err();
    return base::MakeError<StatusError>(call->Finish());
  }
  call->cancel_on_end_ = base::AfterFunc(stream_ctx, [canceller] { canceller->Cancel(); });
  return call;
}

ConnectCall::~ConnectCall() {
  cancel_on_end_.Stop();
  canceller_->Cancel();
  canceller_->Detach();
  cq_.Shutdown();
  pump_.Wait();
  if (pumped_) return;
  // Without a pump (its start failed) the queue is drained here; it holds no operation.
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) static_cast<Op*>(tag)->Complete(ok);
}

bool ConnectCall::Read(ServerMessage* msg) {
  stream_->Read(msg, &read_);
  return read_.Wait();
}

bool ConnectCall::Write(const grpc::ByteBuffer& msg, bool more) {
  grpc::WriteOptions options;
  if (more) options.set_buffer_hint();
  // A completion made on this thread while the write is issued is handed back here instead of
  // waking the pump; any other event is taken only if already queued. Whatever comes is
  // completed like the pump would, and the write is otherwise left to the pump.
  void* tag = nullptr;
  bool ok = false;
  if (cq_.DoThenAsyncNext([&] { stream_->Write(msg, options, &write_); }, &tag, &ok,
                          gpr_inf_past(GPR_CLOCK_MONOTONIC)) == grpc::CompletionQueue::GOT_EVENT) {
    static_cast<Op*>(tag)->Complete(ok);
  }
  return write_.Wait();
}

bool ConnectCall::WritesDone() {
  stream_->WritesDone(&write_);
  return write_.Wait();
}

grpc::Status ConnectCall::Finish() {
  grpc::Status status;
  stream_->Finish(&status, &finish_);
  finish_.Wait();
  return status;
}

void ConnectCall::Cancel() { canceller_->Cancel(); }

}  // namespace agent::services::comm
