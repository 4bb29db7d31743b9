#pragma once

// Remembers, per user identity, the database the server last named as that user's home
// database, so that a session opened without a database can route at once on a guess. The
// pool enables the guesses while every open connection's server routes on its own side.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "driver/internal/auth/token.h"

namespace zarvo::internal::homedb {

class Cache {
 public:
  // A cache for at most `maxSize` identities; overflowing it removes a batch of the least
  // recently used ones (about 1% of size times ln size, at least one). A size of 0 or below is
  // a usage error. `clock` gives the times that order the entries by use.
  static base::Result<std::shared_ptr<Cache>> NewCache(
      int maxSize, std::shared_ptr<base::Clock> clock = base::RealClock());

  // The home database remembered for `key`; never found while the cache is disabled. A hit
  // counts as a use.
  std::pair<std::string, bool> Get(const std::string& key);
  // Remembers `database` for `key`, also while the cache is disabled.
  void Set(const std::string& key, const std::string& database);
  // The identity of a session: the impersonated user when set, else its own token (none: the
  // driver's credentials). Tokens of unknown schemes become a compact JSON text of the scheme
  // and the whole token; a value JSON cannot hold (NaN, infinities) is an error. A key may
  // hold credentials: it lives only in memory and is never logged.
  static base::Result<std::string> ComputeKey(const std::string& impersonatedUser,
                                              const auth::Token* sessionToken);
  void SetEnabled(bool enabled);
  bool IsEnabled();

 private:
  struct cacheEntry {
    std::string database;
    base::Time lastUsed;
  };

  Cache(int maxSize, int pruneFactor, std::shared_ptr<base::Clock> clock);
  // Removes the pruneFactor_ entries used longest ago once the map holds more than maxSize_.
  void prune() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const int maxSize_;
  const int pruneFactor_;
  const std::shared_ptr<base::Clock> clock_;
  // One exclusive lock: every access is a few map operations, and Get changes the entry it
  // reads.
  base::Mutex mu_;
  std::unordered_map<std::string, cacheEntry> cache_ ABSL_GUARDED_BY(mu_);
  bool enabled_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace zarvo::internal::homedb
