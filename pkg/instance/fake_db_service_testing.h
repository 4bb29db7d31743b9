/*
 * Stands in for a database by looking up the query text in a table filled by the test. The four
 * read methods go through one private lookup, which records the call and then gives the scripted
 * records or error; the single-record reads add a check on the number of records. The database
 * name and parameters are recorded but play no part in choosing the answer. The table and the call
 * list share one mutex, so the code under test may read from several threads.
 */
#pragma once

// FakeDBService: a DBService for unit tests that answers each query text from a table and
// counts and records the calls. A query missing from the table fails with
// "fake: no answer for query: <text>".
//
//   FakeDBService fake;
//   fake.Answer(kVersionQuery, {Row({"name", "versions"}, {"Zarvo Kernel", List{"5.26.0"}})});
//   fake.Fail(kDatabasesQuery, base::Errorf("boom"));

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "pkg/instance/db_service.h"

namespace agent::instance {

// One record with these keys and values.
inline zarvo::RecordPtr Row(std::vector<std::string> keys,
                            std::vector<zarvo::dbtype::Value> values) {
  // Keys and values are matched by position, so both lists should have the same length and order;
  // nothing here checks it.
  auto record = std::make_shared<zarvo::db::Record>();
  record->Keys = zarvo::db::KeyList(std::move(keys));
  record->Values = std::move(values);
  return record;
}

class FakeDBService : public DBService {
 public:
  struct Call {
    std::string Method;  // "ReadMultiple", "ReadSingle", "WithMemoReadMultiple", ...
    std::string Db;
    std::string Query;
    zarvo::dbtype::Map Params;
  };

  // Replaces whatever was set for the same text before, a failure included. The text must equal
  // the query exactly, down to its white space.
  void Answer(std::string query, std::vector<zarvo::RecordPtr> records) {
    base::MutexLock lock(&mu_);
    answers_[std::move(query)] = std::move(records);
  }
  // Uses the same table slot as Answer, so the later of the two calls decides.
  void Fail(std::string query, base::Error err) {
    base::MutexLock lock(&mu_);
    answers_[std::move(query)] = std::move(err);
  }

  // Gives a copy, so the caller can inspect it while further calls are being recorded.
  std::vector<Call> Calls() const {
    base::MutexLock lock(&mu_);
    return calls_;
  }
  // Counts the query over all four methods and all databases; use Calls to tell them apart.
  int Count(std::string_view query) const {
    base::MutexLock lock(&mu_);
    int n = 0;
    for (const Call& c : calls_) n += c.Query == query ? 1 : 0;
    return n;
  }

  base::Result<std::vector<zarvo::RecordPtr>> ReadMultiple(
      const base::Context&, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params) override {
    return multiple("ReadMultiple", db, query, params);
  }
  base::Result<zarvo::RecordPtr> ReadSingle(const base::Context&, std::string_view db,
                                            std::string_view query,
                                            const zarvo::dbtype::Map& params) override {
    return single("ReadSingle", db, query, params);
  }
  // Nothing is memoised here: each call is recorded and looked up again, so a changed answer shows
  // at once.
  base::Result<std::vector<zarvo::RecordPtr>> WithMemoReadMultiple(
      const base::Context&, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params) override {
    return multiple("WithMemoReadMultiple", db, query, params);
  }
  base::Result<zarvo::RecordPtr> WithMemoReadSingle(const base::Context&, std::string_view db,
                                                    std::string_view query,
                                                    const zarvo::dbtype::Map& params) override {
    return single("WithMemoReadSingle", db, query, params);
  }

 private:
  using Entry = std::variant<std::vector<zarvo::RecordPtr>, base::Error>;

  // Takes mu_ itself, so callers must not hold it.
  base::Result<std::vector<zarvo::RecordPtr>> multiple(std::string_view method, std::string_view db,
                                                       std::string_view query,
                                                       const zarvo::dbtype::Map& params) {
    base::MutexLock lock(&mu_);
    // Recorded before the lookup, so calls that fail or have no answer count as well.
    calls_.push_back(Call{std::string(method), std::string(db), std::string(query), params});
    // std::less<> on the map lets the string_view be looked up without building a string.
    auto it = answers_.find(query);
    if (it == answers_.end()) return base::Errorf("fake: no answer for query: %s", query);
    if (const auto* err = std::get_if<base::Error>(&it->second)) return *err;
    // Copies the list of pointers; the records themselves are shared between calls.
    return std::get<std::vector<zarvo::RecordPtr>>(it->second);
  }

  // Goes through multiple for the lock, the recording and the lookup, then requires exactly one
  // record. A scripted empty list therefore succeeds in ReadMultiple but fails in ReadSingle.
  base::Result<zarvo::RecordPtr> single(std::string_view method, std::string_view db,
                                        std::string_view query, const zarvo::dbtype::Map& params) {
    auto records = multiple(method, db, query, params);
    if (!records) return records.error();
    if (records->empty()) return base::Errorf("expected a single record, got none");
    if (records->size() > 1) return base::Errorf("expected a single record, got many");
    return records->front();
  }

  // Mutable so that the const readers Calls and Count can lock it.
  mutable base::Mutex mu_;
  std::map<std::string, Entry, std::less<>> answers_ ABSL_GUARDED_BY(mu_);
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::instance
