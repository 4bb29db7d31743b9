/*
 * Keeps a bounded map from identity key to database name and drops a batch of the least recently
 * used entries when it overflows. Set stamps an entry with the clock's time and then prunes under
 * the same lock; Get refreshes the stamp on a hit, which is what makes the order one of use and
 * not of insertion. The enabled flag gates Get alone, so entries written while it is off become
 * visible once it is turned on.
 */
#include "driver/internal/homedb/cache.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "driver/internal/errorutil/kinds.h"

namespace zarvo::internal::homedb {

namespace {

// Room reserved up front; a larger cache grows its map as it fills.
constexpr int kMaxReserved = 1024;

// round(0.01 * size * ln size), halves away from zero, at least 1.
int pruneFactorFor(int maxSize) {
  // For example, size 100 gives 4.6 and so 5, size 1000 gives 69.1 and so 69, and size 10 gives
  // 0.23, which the lower bound lifts to 1. The bound matters because prune subtracts 1 from this
  // count.
  const double f = 0.01 * maxSize * std::log(static_cast<double>(maxSize));
  return static_cast<int>(std::max<long>(1, std::lround(f)));
}

}  // namespace

base::Result<std::shared_ptr<Cache>> Cache::NewCache(int maxSize,
                                                     std::shared_ptr<base::Clock> clock) {
  // Checked before pruneFactorFor runs, since the logarithm there needs a positive size.
  if (maxSize <= 0) {
    return base::MakeError<errorutil::UsageError>("Maximum cache size must be greater than 0");
  }
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Cache>(new Cache(maxSize, pruneFactorFor(maxSize), std::move(clock)));
}

Cache::Cache(int maxSize, int pruneFactor, std::shared_ptr<base::Clock> clock)
    : maxSize_(maxSize), pruneFactor_(pruneFactor), clock_(std::move(clock)) {
  base::MutexLock l(&mu_);
  // The extra slot is for the moment in Set when the new entry is in and prune has not run: size
  // 10 reserves 11.
  cache_.reserve(static_cast<size_t>(std::min(maxSize_, kMaxReserved)) + 1);
}

std::pair<std::string, bool> Cache::Get(const std::string& key) {
  // IsEnabled takes and releases mu_ itself, so it is called before the lock below and not under
  // it.
  if (!IsEnabled()) return {"", false};
  const base::Time now = clock_->Now();
  base::MutexLock l(&mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return {"", false};
  it->second.lastUsed = now;
  return {it->second.database, true};
}

void Cache::Set(const std::string& key, const std::string& database) {
  const base::Time now = clock_->Now();
  base::MutexLock l(&mu_);
  cache_.insert_or_assign(key, cacheEntry{database, now});
  prune();
}

void Cache::prune() {
  if (cache_.size() <= static_cast<size_t>(maxSize_)) return;
  using Item = std::pair<base::Time, const std::string*>;
  std::vector<Item> byUse;
  byUse.reserve(cache_.size());
  for (const auto& [key, entry] : cache_) byUse.emplace_back(entry.lastUsed, &key);
  // The map is not empty here and pruneFactor_ is at least 1, so n - 1 below cannot wrap around.
  const size_t n = std::min(byUse.size(), static_cast<size_t>(pruneFactor_));
  // Only the n oldest need to be in order; which of several equal times goes is not defined.
  std::nth_element(byUse.begin(), byUse.begin() + static_cast<std::ptrdiff_t>(n - 1), byUse.end(),
                   [](const Item& a, const Item& b) { return a.first < b.first; });
  // The pointers in byUse refer to keys inside the map's nodes, so the keys are copied before
  // erase destroys those nodes.
  std::vector<std::string> gone;
  gone.reserve(n);
  for (size_t i = 0; i < n; ++i) gone.push_back(*byUse[i].second);
  for (const std::string& key : gone) cache_.erase(key);
}

void Cache::SetEnabled(bool enabled) {
  base::MutexLock l(&mu_);
  enabled_ = enabled;
}

bool Cache::IsEnabled() {
  base::MutexLock l(&mu_);
  return enabled_;
}

}  // namespace zarvo::internal::homedb
