#pragma once

// Remembers, per user identity, the database the server last named as that user's home
// database, so that a session opened without a database can route at once on a guess. The
// pool enables the guesses while every open connection's server routes on its own side.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "driver/internal/auth/token.h"

namespace zarvo::internal::homedb {

class Cache {
 public:
  // A cache for at most `maxSize` identities; overflowing it removes a batch of the least
  // recently used ones.
  static base::Result<std::shared_ptr<Cache>> NewCache(int maxSize);

  // The home database remembered for `key`.
  std::pair<std::string, bool> Get(const std::string& key);
  void Set(const std::string& key, const std::string& database);
  // The identity of a session: the impersonated user when set, else its own token (none: the
  // driver's credentials).
  static base::Result<std::string> ComputeKey(const std::string& impersonatedUser,
                                              const auth::Token* sessionToken);
  void SetEnabled(bool enabled);
  bool IsEnabled();

 private:
  struct cacheEntry {
    std::string database;
    base::Time lastUsed;
  };

  Cache(int maxSize, int pruneFactor) : maxSize_(maxSize), pruneFactor_(pruneFactor) {}

  const int maxSize_;
  const int pruneFactor_;
  base::Mutex mu_;
  std::unordered_map<std::string, cacheEntry> cache_ ABSL_GUARDED_BY(mu_);
  bool enabled_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace zarvo::internal::homedb
