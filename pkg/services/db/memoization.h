#pragma once

// Memoization: the database access service's memo of read results, kept for 5 minutes.
//
// Entries are keyed by GetKey (the BLAKE2b-256 digest of the database, the query and the
// parameters, as 32 raw bytes). Every lookup first purges the entries older than 5 minutes;
// nothing else removes them and the table has no size limit (the agent memoises one query per
// database). Records are shared read-only with every caller that hits their entry.
//
// Safe from any task; the lock is held for one purge-and-lookup or one store, never while a
// query runs. There is no single-flight: callers that miss together all run the query, and the
// last Remember wins.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "driver/dbtype/value.h"
#include "driver/zarvo/result.h"

namespace agent::services::db {

// How long an entry lives.
inline constexpr base::Duration kMemoTTL = 5 * base::kMinute;

// One entry: a record (single read) or a list (multiple read), never both.
struct MemoizedRecord {
  base::SteadyTime createdAt;
  zarvo::RecordPtr record;
  std::optional<std::vector<zarvo::RecordPtr>> records;
};

class Memoization {
 public:
  explicit Memoization(std::shared_ptr<base::Clock> clock);

  // The digest of db, query and then each parameter's name and value in ascending name order,
  // fed with no separator: ("a", "bc") and ("ab", "c") give the same key.
  static std::string GetKey(std::string_view db, std::string_view query,
                            const zarvo::dbtype::Map& params);
  // Stores an entry stamped now, replacing any under `key`.
  void Remember(const std::string& key, zarvo::RecordPtr record,
                std::optional<std::vector<zarvo::RecordPtr>> records);
  // The live entry's record; null when there is none (or the entry holds a list).
  zarvo::RecordPtr GetSingleOrNil(const std::string& key);
  // The live entry's list; none when there is none (or the entry holds a record).
  std::optional<std::vector<zarvo::RecordPtr>> GetMultipleOrNil(const std::string& key);

 private:
  std::optional<MemoizedRecord> getOrNil(const std::string& key);

  const std::shared_ptr<base::Clock> clock_;
  base::Mutex mutex_;
  std::unordered_map<std::string, MemoizedRecord> memo_ ABSL_GUARDED_BY(mutex_);
};

// An empty memo timed by `clock` (null: the system clock).
std::shared_ptr<Memoization> NewMemoization(std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace agent::services::db
