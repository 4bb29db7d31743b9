/*
 * Plays the server side of a Register call as a gRPC callback reactor, one per call, all reporting
 * to a shared owner. A stream alternates between one read and one write: an arriving message is
 * recorded, then answered from the script, and the next read starts only once that write is done.
 * Messages and counters live in the owner under its mutex, and changes that can satisfy a waiter
 * signal its condition variable. The owner must outlive its streams, which reach it through a
 * plain pointer until OnDone.
 */
#include "test/peers/register_peer.h"

#include <algorithm>
#include <utility>

namespace agent::test::peers {

// One Register call, alive from its start until gRPC reports it done (OnDone).
class RegisterPeer::Stream final
    : public grpc::ServerBidiReactor<RegisterMessage, AgentInitConfigMessage> {
 public:
  Stream(RegisterPeer* owner, grpc::CallbackServerContext* ctx) : owner_(owner) {
    if (std::shared_ptr<const grpc::AuthContext> auth = ctx->auth_context()) {
      for (const grpc::string_ref& cn : auth->FindPropertyValues("x509_common_name")) {
        client_cn_.assign(cn.data(), cn.size());
      }
    }
    base::MutexLock l(&owner_->mu_);
    id_ = ++owner_->streams_;
    ++owner_->open_;
    // A refused stream has already taken a number and counts as open until OnDone, so waiting for
    // no stream covers it too.
    if (owner_->require_client_cert_ && client_cn_.empty()) {
      ++owner_->refused_;
      FinishLocked(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "client certificate required"));
    } else {
      StartRead(&in_);
    }
    owner_->changed_.SignalAll();
  }

  void OnReadDone(bool ok) override {
    base::MutexLock l(&owner_->mu_);
    if (!ok) {
      FinishLocked(grpc::Status::OK);
      return;
    }
    owner_->messages_.push_back({in_, std::chrono::steady_clock::now(), id_, client_cn_});
    owner_->changed_.SignalAll();
    const auto& replies = owner_->replies_;
    if (replies.empty()) return;
    // With two replies, messages 1, 2 and 3 of a stream get indexes 0, 1 and min(2, 1) = 1.
    const std::optional<AgentInitConfigMessage>& reply =
        replies[std::min(answered_++, replies.size() - 1)];
    // OnCancel may have finished the call before this reaction got the mutex, and no write may
    // start after Finish.
    if (!reply || finished_) return;  // held: wait for the client to end the call
    out_ = *reply;
    StartWrite(&out_);
  }

  void OnWriteDone(bool ok) override {
    base::MutexLock l(&owner_->mu_);
    if (!ok) {
      FinishLocked(grpc::Status::CANCELLED);
    } else if (!finished_) {
      StartRead(&in_);
    }
  }

  void OnCancel() override {
    base::MutexLock l(&owner_->mu_);
    FinishLocked(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    {
      base::MutexLock l(&owner_->mu_);
      --owner_->open_;
      owner_->changed_.SignalAll();
    }
    // NewStream allocated the object and gRPC calls nothing on it after OnDone, so it frees
    // itself.
    delete this;
  }

 private:
  // gRPC allows one Finish per call, yet a failed read and a cancellation can both get here; the
  // first status wins.
  void FinishLocked(const grpc::Status& status) {
    owner_->mu_.AssertHeld();
    if (finished_) return;
    finished_ = true;
    Finish(status);
  }

  RegisterPeer* const owner_;
  std::string client_cn_;
  int id_ = 0;
  size_t answered_ = 0;
  bool finished_ = false;
  RegisterMessage in_;
  AgentInitConfigMessage out_;
};

RegisterPeer::RegisterPeer(std::vector<std::optional<AgentInitConfigMessage>> replies,
                           bool require_client_cert)
    : replies_(std::move(replies)), require_client_cert_(require_client_cert) {}

grpc::ServerBidiReactor<RegisterMessage, AgentInitConfigMessage>* RegisterPeer::NewStream(
    grpc::CallbackServerContext* ctx) {
  return new Stream(this, ctx);
}

std::vector<ReceivedRegisterMessage> RegisterPeer::Messages() {
  base::MutexLock l(&mu_);
  return messages_;
}

int RegisterPeer::StreamsRefused() {
  base::MutexLock l(&mu_);
  return refused_;
}

template <class Pred>
bool RegisterPeer::WaitUntil(base::Duration timeout, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  base::MutexLock l(&mu_);
  while (!pred()) {
    // The predicate is tested again after a timeout, so a change that lands right at the deadline
    // still counts.
    if (!changed_.WaitUntil(&mu_, deadline) && !pred()) return false;
  }
  return true;
}

bool RegisterPeer::WaitForMessages(size_t n, base::Duration timeout) {
  return WaitUntil(timeout, [&] {
    mu_.AssertHeld();
    return messages_.size() >= n;
  });
}

bool RegisterPeer::WaitForNoStream(base::Duration timeout) {
  return WaitUntil(timeout, [&] {
    mu_.AssertHeld();
    return open_ == 0;
  });
}

}  // namespace agent::test::peers
