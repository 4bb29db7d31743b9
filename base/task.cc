/*
 * Runs work on threads held in one process-wide registry, and implements the WaitGroup counter.
 * Start stores each thread's handle under an id; the thread passes its work through Run, which
 * turns an escaping exception into a hook call, and then lists its id as finished. Later starts
 * join the listed threads, while JoinAll takes every handle but the caller's own. One mutex guards
 * the table, the finished list and both hooks, and is released before work, hooks or joins run,
 * since these may need it themselves.
 */
#include "base/task.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fmt.h"

namespace base {
namespace {

class Registry {
 public:
  static Registry& Get() {
    // Never destroyed: tasks may still finish during static destruction.
    static Registry* const registry = new Registry;
    return *registry;
  }

  Error Start(std::string name, absl::AnyInvocable<void()> fn) {
    ReapFinished();
    std::function<bool(const std::string&)> start_hook;
    {
      MutexLock l(&mu_);
      // Copied out so that the hook runs without mu_; a hook that starts a task or replaces itself
      // would otherwise lock mu_ twice.
      start_hook = start_hook_;
    }
    if (start_hook && !start_hook(name)) return StartError(name, EAGAIN);
    // Declared before the lock: work that never runs is destroyed after the lock is released,
    // since its captures may start or join tasks of their own.
    auto work = std::make_unique<absl::AnyInvocable<void()>>(std::move(fn));
    MutexLock l(&mu_);
    const uint64_t id = next_id_++;
    // The thread reports its end under mu_, which we hold until its handle is stored.
    try {
      // The closure holds a plain pointer on purpose: if the thread cannot be made, destroying the
      // closure frees nothing, and work still owns the callable until after the lock is released.
      tasks_[id] = std::thread([this, id, name, raw = work.get()] {
        std::unique_ptr<absl::AnyInvocable<void()>> own(raw);
        // Linux allows 16 bytes for a thread name including the final zero and rejects longer
        // ones, hence the cut to 15.
        if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        Run(name, *own);
        // Captures are destroyed before mu_ is taken, because their destructors may start tasks
        // and so need mu_ themselves.
        own.reset();
        MutexLock done(&mu_);
        finished_.push_back(id);
      });
    } catch (const std::system_error& e) {
      tasks_.erase(id);
      return StartError(name, e.code().value());
    } catch (const std::bad_alloc&) {
      tasks_.erase(id);
      return StartError(name, ENOMEM);
    }
    // release() only forgets the pointer and does not touch the callable, which the thread may
    // have deleted by now.
    work.release();  // the thread owns it now
    return nullptr;
  }

  void SetStartHook(std::function<bool(const std::string&)> hook) {
    MutexLock l(&mu_);
    start_hook_ = std::move(hook);
  }

  // Each round moves the handles out under mu_ and joins them unlocked, because an ending thread
  // needs mu_ to report its id. Rounds repeat because a joined task may have started another: the
  // child's handle was stored before Go returned to the parent, so the next round finds it.
  void JoinAll() {
    for (;;) {
      std::vector<std::thread> running;
      {
        MutexLock l(&mu_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
          if (it->second.get_id() == std::this_thread::get_id()) {
            ++it;  // never join ourselves
            continue;
          }
          running.push_back(std::move(it->second));
          it = tasks_.erase(it);
        }
        finished_.clear();
      }
      // At this point the table held at most the caller's own entry.
      if (running.empty()) return;
      for (std::thread& t : running) t.join();
    }
  }

  size_t Count() {
    MutexLock l(&mu_);
    return tasks_.size();
  }

  void SetHook(PanicHook hook) {
    MutexLock l(&mu_);
    hook_ = std::move(hook);
  }

 private:
  void ReapFinished() {
    std::vector<std::thread> done;
    {
      MutexLock l(&mu_);
      for (uint64_t id : finished_) {
        auto it = tasks_.find(id);
        if (it == tasks_.end()) continue;  // JoinAll took it
        done.push_back(std::move(it->second));
        tasks_.erase(it);
      }
      finished_.clear();
    }
    for (std::thread& t : done) t.join();  // at their very end already
  }

  static Error StartError(const std::string& name, int errnum) {
    return Errorf("unable to start task %s: %s", name, std::strerror(errnum));
  }

 public:
  // Runs fn; an escaping exception goes to the panic hook.
  void Run(const std::string& name, absl::AnyInvocable<void()>& fn) {
    PanicInfo info;
    try {
      fn();
      return;
    } catch (const std::exception& e) {
      info.value = e.what();
    } catch (...) {
      info.value = "unknown exception";
    }
    info.task = name;
    // Unwinding has already removed the frames that threw, so the trace shows the path that led to
    // Run.
    info.stack = StackTrace();
    PanicHook hook;
    {
      MutexLock l(&mu_);
      hook = hook_;
    }
    if (hook) {
      hook(info);
    } else {
      std::fprintf(stderr, "task %s: recovered from panic: %s\n%s", name.c_str(),
                   info.value.c_str(), info.stack.c_str());
    }
  }

 private:
  Mutex mu_;
  // Ids are not reused, so a stale entry in finished_ cannot name a newer thread.
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> tasks_ ABSL_GUARDED_BY(mu_);
  std::vector<uint64_t> finished_ ABSL_GUARDED_BY(mu_);
  PanicHook hook_ ABSL_GUARDED_BY(mu_);
  std::function<bool(const std::string&)> start_hook_ ABSL_GUARDED_BY(mu_);
};

// "binary(_ZN4base...+0x12) [0x...]" -> "binary(base::...+0x12) [0x...]".
std::string Demangle(const char* line) {
  std::string s(line);
  const size_t open = s.find('(');
  const size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol name, such as "app(+0x12)", has nothing between '(' and '+' and is
  // returned as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  const std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  // With a null buffer the result is allocated with malloc, hence std::free below. A name that
  // cannot be demangled leaves the line unchanged.
  char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return s;
  s.replace(open + 1, mangled.size(), plain);
  std::free(plain);
  return s;
}

}  // namespace

void SetPanicHook(PanicHook hook) { Registry::Get().SetHook(std::move(hook)); }

Error Go(absl::AnyInvocable<void()> fn) { return Registry::Get().Start("", std::move(fn)); }

Error Go(std::string name, absl::AnyInvocable<void()> fn) {
  return Registry::Get().Start(std::move(name), std::move(fn));
}

void RunRecovered(const std::string& name, absl::AnyInvocable<void()>& fn) {
  Registry::Get().Run(name, fn);
}

void SetTaskStartHookForTesting(std::function<bool(const std::string& name)> hook) {
  Registry::Get().SetStartHook(std::move(hook));
}

void JoinAllTasks() { Registry::Get().JoinAll(); }

size_t TrackedTasks() { return Registry::Get().Count(); }

std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // All the strings live in one malloc'd block, so a single free releases them. On failure the
  // result is null, and each frame becomes "?".
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // skip StackTrace itself
    out += symbols != nullptr ? Demangle(symbols[i]) : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

void WaitGroup::Add(int n) {
  MutexLock l(&mu_);
  count_ += n;
  // Checked after adding, so one Done too many ends the process instead of leaving a negative
  // count that would let waiters through.
  if (count_ < 0) {
    std::fprintf(stderr, "base::WaitGroup: negative counter\n");
    std::abort();
  }
  if (count_ == 0) cv_.SignalAll();
}

void WaitGroup::Wait() {
  MutexLock l(&mu_);
  while (count_ > 0) cv_.Wait(&mu_);
}

Error WaitGroup::Wait(const Context& ctx) {
  std::optional<internal::ContextWaker> waker;  // made only to wait; destroyed unlocked
  MutexLock l(&mu_);
  // Lets the end of ctx wake cv_; without it the loop below could sleep on after the deadline.
  if (count_ > 0) waker.emplace(ctx, &mu_, &cv_);
  while (count_ > 0 && !ctx.IsDone()) cv_.Wait(&mu_);
  // The count is tested first, so reaching zero counts as success even if ctx has ended as well.
  return count_ == 0 ? nullptr : ctx.Err();
}

}  // namespace base
