/*
 * Keeps query results in a table under a digest of the database, query and parameters, each
 * stamped with the time it was stored. GetKey makes the digest without touching the table, and
 * callers pass it to Remember and to the two getters. Both getters go through getOrNil, which
 * drops expired entries before it looks the key up, so a found entry is live. One mutex guards the
 * table.
 */
#include "pkg/services/db/memoization.h"

#include <sodium.h>

#include <utility>

namespace agent::services::db {
namespace {

// A text form of a parameter value that is equal for equal values and differs for different
// ones: the value's kind, then length-prefixed content (Value::String alone prints the text "1"
// and the integer 1 alike).
void appendTextForm(const zarvo::dbtype::Value& v, std::string& out) {
  // The kind's number comes first, so the text "1" and the integer 1 differ even though both
  // continue with ":1:1".
  out += std::to_string(static_cast<int>(v.kind()));
  // The length marks where a text ends: the lists {"a", "bc"} and {"ab", "c"} hold ":1:a", ":2:bc"
  // and ":2:ab", ":1:c", which cannot run together alike.
  const auto sized = [&](std::string_view s) {
    out += ':';
    out += std::to_string(s.size());
    out += ':';
    out += s;
  };
  if (const auto* list = v.As<zarvo::dbtype::List>()) {
    out += '[' + std::to_string(list->size()) + ':';
    for (const zarvo::dbtype::Value& e : *list) appendTextForm(e, out);
    out += ']';
  } else if (const auto* map = v.As<zarvo::dbtype::Map>()) {
    out += '{' + std::to_string(map->size()) + ':';
    for (const auto& [k, e] : *map) {  // std::map: ascending key order
      sized(k);
      appendTextForm(e, out);
    }
    out += '}';
  } else if (const auto* text = v.As<std::string>()) {
    sized(*text);
  } else {
    sized(v.String());
  }
}

void feed(crypto_generichash_state& state, std::string_view bytes) {
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

}  // namespace

Memoization::Memoization(std::shared_ptr<base::Clock> clock)
    : clock_(clock ? std::move(clock) : base::RealClock()) {}

std::string Memoization::GetKey(std::string_view db, std::string_view query,
                                const zarvo::dbtype::Map& params) {
  crypto_generichash_state state;
  // No key is given, so the digest depends on the input alone.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
  feed(state, db);
  feed(state, query);
  // The map keeps its names in ascending byte order already.
  std::string form;
  for (const auto& [name, value] : params) {
    feed(state, name);
    form.clear();
    appendTextForm(value, form);
    feed(state, form);
  }
  std::string key(crypto_generichash_BYTES, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(key.data()), key.size());
  return key;
}

void Memoization::Remember(const std::string& key, zarvo::RecordPtr record,
                           std::optional<std::vector<zarvo::RecordPtr>> records) {
  // The entry is built before the lock is taken, which keeps the locked part down to the store.
  MemoizedRecord entry{clock_->Monotonic(), std::move(record), std::move(records)};
  base::MutexLock lock(&mutex_);
  memo_.insert_or_assign(key, std::move(entry));
}

zarvo::RecordPtr Memoization::GetSingleOrNil(const std::string& key) {
  std::optional<MemoizedRecord> entry = getOrNil(key);
  return entry ? entry->record : nullptr;
}

std::optional<std::vector<zarvo::RecordPtr>> Memoization::GetMultipleOrNil(const std::string& key) {
  std::optional<MemoizedRecord> entry = getOrNil(key);
  if (!entry) return std::nullopt;
  // The entry is this call's own copy, so moving the list out leaves the table's entry whole.
  return std::move(entry->records);
}

std::optional<MemoizedRecord> Memoization::getOrNil(const std::string& key) {
  const base::SteadyTime now = clock_->Monotonic();
  base::MutexLock lock(&mutex_);
  // An entry stored between reading the clock and taking the lock may be stamped later than now;
  // its age is then negative and it stays.
  std::erase_if(memo_, [&](const auto& entry) {
    return base::Duration(now - entry.second.createdAt) > kMemoTTL;
  });
  auto it = memo_.find(key);
  if (it == memo_.end()) return std::nullopt;
  // Returned by copy, because another task may replace or purge the entry once the lock is
  // released.
  return it->second;
}

std::shared_ptr<Memoization> NewMemoization(std::shared_ptr<base::Clock> clock) {
  return std::make_shared<Memoization>(std::move(clock));
}

}  // namespace agent::services::db
