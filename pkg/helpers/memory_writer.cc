/*
 * Keeps copies of log records so that tests can query them or wait for one. Write appends under
 * the mutex and wakes the waiters; the queries take the same mutex and return copies, which later
 * writes do not change.
 */
#include "pkg/helpers/memory_writer.h"

#include <algorithm>
#include <chrono>

namespace agent::helpers {

std::optional<std::string> KeptRecord::Field(std::string_view name) const {
  // Searches from the back so that a name added twice yields its last value.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

base::Error MemoryWriter::Write(const Record& record) {
  // The copy is made before locking, which keeps the allocations for it out of the locked section.
  KeptRecord kept;
  kept.level = record.level;
  kept.message = record.message;
  for (size_t i = 0; i < record.fields.size(); ++i) {
    const Fields::Field f = record.fields[i];
    kept.fields.emplace_back(std::string(f.name), std::string(f.value));
  }
  base::MutexLock l(&mu_);
  records_.push_back(std::move(kept));
  added_.SignalAll();
  return nullptr;
}

std::vector<KeptRecord> MemoryWriter::Records() {
  base::MutexLock l(&mu_);
  return records_;
}

std::vector<KeptRecord> MemoryWriter::WithMessage(std::string_view message) {
  base::MutexLock l(&mu_);
  std::vector<KeptRecord> out;
  for (const KeptRecord& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

bool MemoryWriter::WaitFor(std::string_view message, base::Duration timeout) {
  // One fixed deadline on a steady clock: wake-ups for other messages do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  base::MutexLock l(&mu_);
  for (;;) {
    if (std::any_of(records_.begin(), records_.end(),
                    [&](const KeptRecord& r) { return r.message == message; })) {
      return true;
    }
    if (!added_.WaitUntil(&mu_, deadline)) {
      // Looks once more, since the record may have arrived just as the wait timed out.
      return std::any_of(records_.begin(), records_.end(),
                         [&](const KeptRecord& r) { return r.message == message; });
    }
  }
}

void MemoryWriter::Clear() {
  base::MutexLock l(&mu_);
  records_.clear();
}

}  // namespace agent::helpers
