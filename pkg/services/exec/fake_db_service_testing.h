#pragma once

// FakeDBService: the streamed operations for unit tests of remote execution. Each query text
// is answered from a table with field names and records, or an error; the processors see them
// as a real run would (fields first, then each record; a processor's error ends the run and is
// returned). Calls are recorded.
//
//   FakeDBService fake;
//   fake.Answer("RETURN 1 AS n", {"n"}, {Row({"n"}, {1})});
//   fake.Fail("RETURN boom", base::Errorf("unable to execute statement: boom"));

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "pkg/services/exec/db_service.h"

namespace agent::services::exec {

class FakeDBService : public DBService {
 public:
  struct Call {
    std::string Method;  // "ReadStreamed" or "WriteStreamed"
    std::string Db;
    std::string Query;
    zarvo::dbtype::Map Params;
  };

  void Answer(std::string query, std::vector<std::string> keys,
              std::vector<zarvo::RecordPtr> records,
              std::shared_ptr<const zarvo::ResultSummary> summary = nullptr) {
    base::MutexLock lock(&mu_);
    answers_[std::move(query)] = Entry{std::move(keys), std::move(records), std::move(summary), {}};
  }
  void Fail(std::string query, base::Error err) {
    base::MutexLock lock(&mu_);
    answers_[std::move(query)] = Entry{{}, {}, nullptr, std::move(err)};
  }
  std::vector<Call> Calls() const {
    base::MutexLock lock(&mu_);
    return calls_;
  }

  base::Result<std::shared_ptr<const zarvo::ResultSummary>> ReadStreamed(
      const base::Context&, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params, const KeysProcessor& keysProcessor,
      const RecordProcessor& recordProcessor) override {
    return run("ReadStreamed", db, query, params, keysProcessor, recordProcessor);
  }
  base::Result<std::shared_ptr<const zarvo::ResultSummary>> WriteStreamed(
      const base::Context&, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params, const KeysProcessor& keysProcessor,
      const RecordProcessor& recordProcessor) override {
    return run("WriteStreamed", db, query, params, keysProcessor, recordProcessor);
  }

 private:
  struct Entry {
    std::vector<std::string> keys;
    std::vector<zarvo::RecordPtr> records;
    std::shared_ptr<const zarvo::ResultSummary> summary;
    base::Error err;
  };

  base::Result<std::shared_ptr<const zarvo::ResultSummary>> run(
      std::string_view method, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params, const KeysProcessor& keysProcessor,
      const RecordProcessor& recordProcessor) {
    Entry entry;
    {
      base::MutexLock lock(&mu_);
      calls_.push_back(Call{std::string(method), std::string(db), std::string(query), params});
      auto it = answers_.find(query);
      if (it == answers_.end()) return base::Errorf("fake: no answer for query: %s", query);
      entry = it->second;
    }
    if (entry.err) return entry.err;
    // The processors run without the lock: they may call back into the test.
    if (keysProcessor) {
      if (base::Error err = keysProcessor(entry.keys)) {
        return base::Errorf("unable to execute statement: %w", err);
      }
    }
    for (const zarvo::RecordPtr& record : entry.records) {
      if (!recordProcessor) break;
      if (base::Error err = recordProcessor(record)) {
        return base::Errorf("unable to execute statement: %w", err);
      }
    }
    return entry.summary;
  }

  mutable base::Mutex mu_;
  std::map<std::string, Entry, std::less<>> answers_ ABSL_GUARDED_BY(mu_);
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::services::exec
