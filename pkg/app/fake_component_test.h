#pragma once

// Fake components for the application's tests: each records its starts and stops (with the
// stop's context) into a log shared by all, and may fail either.

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pkg/app/component.h"

namespace agent::app::testing {

// What the fakes did, in order: "start a", "stop b", ...
class CallLog {
 public:
  void Add(std::string entry, const base::Context& ctx) {
    base::MutexLock l(&mu_);
    entries_.push_back(std::move(entry));
    contexts_.push_back({.done = ctx.IsDone(), .deadline = ctx.Deadline().has_value()});
    changed_.SignalAll();
  }
  std::vector<std::string> Entries() {
    base::MutexLock l(&mu_);
    return entries_;
  }
  // The state of each call's context at the time of the call.
  struct ContextState {
    bool done;
    bool deadline;
  };
  std::vector<ContextState> Contexts() {
    base::MutexLock l(&mu_);
    return contexts_;
  }
  // Waits (real time, at most 10 s) until n entries are logged.
  bool WaitFor(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    base::MutexLock l(&mu_);
    while (entries_.size() < n) {
      if (!changed_.WaitUntil(&mu_, deadline)) return entries_.size() >= n;
    }
    return true;
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  std::vector<std::string> entries_ ABSL_GUARDED_BY(mu_);
  std::vector<ContextState> contexts_ ABSL_GUARDED_BY(mu_);
};

class FakeComponent final : public component {
 public:
  FakeComponent(std::string name, std::shared_ptr<CallLog> log, base::Error startErr = nullptr,
                base::Error stopErr = nullptr)
      : name_(std::move(name)),
        log_(std::move(log)),
        startErr_(std::move(startErr)),
        stopErr_(std::move(stopErr)) {}

  base::Error Start(const base::Context& ctx) override {
    log_->Add("start " + name_, ctx);
    return startErr_;
  }
  base::Error Stop(const base::Context& ctx) override {
    log_->Add("stop " + name_, ctx);
    return stopErr_;
  }

 private:
  const std::string name_;
  const std::shared_ptr<CallLog> log_;
  const base::Error startErr_;
  const base::Error stopErr_;
};

}  // namespace agent::app::testing
