/*
 * Runs one Register stream and turns its end into a base::Error. Send, Receive and CloseSend each
 * try their stream operation and, when it fails, take the outcome from Status, which finishes the
 * call once and remembers the result.
 */
#include "pkg/registration/register_call.h"

#include "base/fmt.h"
#include "pkg/services/comm/status_error.h"

namespace agent::registration {

RegisterCall::RegisterCall(const std::shared_ptr<grpc::Channel>& channel, const base::Context& ctx)
    : ctx_(ctx), stub_(AgentService::NewStub(channel)) {
  cancel_on_end_ = base::AfterFunc(ctx_, [c = call_ctx_] { c->TryCancel(); });
  stream_ = stub_->Register(call_ctx_.get());
}

RegisterCall::~RegisterCall() {
  cancel_on_end_.Stop();
  if (!finished_) {
    // Must come before Status: Finish waits for the call to end, and the server may be holding it
    // open.
    call_ctx_->TryCancel();
    Status();
  }
}

base::Error RegisterCall::Send(const RegisterMessage& msg) {
  if (!finished_ && stream_->Write(msg)) return nullptr;
  base::Error err = Status();
  // A call that ended with OK has no error to give, so "EOF" keeps the failed write from looking
  // like success.
  return err ? err : base::New("EOF");
}

base::Error RegisterCall::Receive(AgentInitConfigMessage* msg) {
  if (!finished_ && stream_->Read(msg)) return nullptr;
  base::Error err = Status();
  return err ? err : base::New("EOF");
}

base::Error RegisterCall::CloseSend() {
  if (!finished_ && stream_->WritesDone()) return nullptr;
  base::Error err = Status();
  return err ? err : base::New("EOF");
}

base::Error RegisterCall::Status() {
  if (finished_) return final_;
  finished_ = true;
  const grpc::Status status = stream_->Finish();
  // final_ stays null, so later calls also report a clean end.
  if (status.ok()) return nullptr;
  // A call cancelled because its context ended says why the context ended.
  if (status.error_code() == grpc::StatusCode::CANCELLED && ctx_.IsDone()) {
    const base::Error why = ctx_.Err();
    final_ = base::MakeError<services::comm::StatusError>(grpc::Status(
        why.Timeout() ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
        why.Message()));
  } else {
    final_ = base::MakeError<services::comm::StatusError>(status);
  }
  return final_;
}

}  // namespace agent::registration
