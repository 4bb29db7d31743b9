#pragma once

// A ConnectionErrorListener for tests: records every call in order and answers server
// failures as told.

#include <string>
#include <vector>

#include "base/mutex.h"
#include "driver/internal/vask/connection_error_listener.h"

namespace zarvo::internal::vask::testing {

class RecordingErrorListener final : public ConnectionErrorListener {
 public:
  struct Call {
    std::string op;      // "OnDialError", "OnIoError" or "OnZarvoError"
    std::string server;  // the address, or the connection's ServerName()
    base::Error err;     // the error given (null for OnZarvoError)
    std::string code;    // the failure's code (OnZarvoError only)
  };

  void OnDialError(const base::Context&, const std::string& address,
                   const base::Error& err) override {
    Record({"OnDialError", address, err, ""});
  }
  void OnIoError(const base::Context&, db::Connection& conn, const base::Error& err) override {
    Record({"OnIoError", conn.ServerName(), err, ""});
  }
  base::Error OnZarvoError(const base::Context&, db::Connection& conn,
                           const zarvo::db::ZarvoError& failure) override {
    Record({"OnZarvoError", conn.ServerName(), nullptr, failure.Code()});
    base::MutexLock l(&mu_);
    if (mark_retriable_) failure.MarkRetriable();
    return zarvo_answer_;
  }

  // What OnZarvoError returns from now on, and whether it marks the failure retriable.
  void AnswerZarvoErrors(base::Error answer, bool mark_retriable) {
    base::MutexLock l(&mu_);
    zarvo_answer_ = std::move(answer);
    mark_retriable_ = mark_retriable;
  }

  std::vector<Call> Calls() {
    base::MutexLock l(&mu_);
    return calls_;
  }

 private:
  void Record(Call c) {
    base::MutexLock l(&mu_);
    calls_.push_back(std::move(c));
  }

  base::Mutex mu_;
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
  base::Error zarvo_answer_ ABSL_GUARDED_BY(mu_);
  bool mark_retriable_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace zarvo::internal::vask::testing
