/*
 * Answers each instance query from a script of preset values instead of a database. The scripted
 * operations pass through the private answer helper, which counts the call, returns a failure set
 * for that operation's name, and otherwise copies one field of the script. The source hands out
 * one shared runner, so a test that keeps the pointer can change answers while the code under test
 * uses them. Runner and source each guard their own state with their own mutex.
 */
#pragma once

// FakeQueryRunner and FakeQueryRunnerSource: a scripted runner for tests of code that uses an
// instance's answers without caring how they are queried (the reporter, the collectors).
//
//   auto runner = std::make_shared<FakeQueryRunner>();
//   runner->Update([](FakeQueryRunner::Script& s) { s.dbmsId = "dbms-7"; });
//   runner->Fail("QueryForDbmsMode", base::Errorf("mode unknown"));
//   auto source = std::make_shared<FakeQueryRunnerSource>(runner);
//   auto inst = instance::New(..., {instance::WithQueryRunnerSource(source)});
//
// Every operation counts its calls; a failure set with Fail stays until Succeed.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "pkg/instance/instance.h"
#include "pkg/instance/query_runner.h"

namespace agent::instance {

// Operations are keyed by method name as a string in Fail, Succeed and Calls. A misspelt name
// raises no error: the failure simply has no effect and the count stays 0.
class FakeQueryRunner : public QueryRunner {
 public:
  // The answers.
  struct Script {
    // The defaults describe a working single server, so a test sets only the values it cares
    // about. `dirs`, `members` and `databases` start empty.
    std::string version = "5.26.0";
    std::string edition = "ostrevan";
    std::map<std::string, std::string> dirs;
    std::string mode = "SINGLE";
    UsedAddress used = {.Address = "localhost:7687", .VaskPort = ":7687", .Hostname = "localhost"};
    std::string dbmsId = "dbms-vask-7";
    std::string httpPort = ":7474";
    std::string httpsPort = ":7473";
    std::string backupAddress = "127.0.0.1:6362";
    std::vector<Member> members;
    std::vector<DatabaseInfo> databases;
    int64_t startedAt = 1700000000;
    // 15 minutes in nanoseconds.
    int64_t checkpointNs = 900'000'000'000;
    MetricsConfig metrics = {
        .Endpoint = "http://localhost:2004/metrics", .NamespacesEnabled = true, .Prefix = "zarvo"};
  };

  template <class F>
  void Update(F&& f) {
    // Held while `f` runs, so several fields change as one step. `f` must not call the runner's
    // other methods, which take the same lock.
    base::MutexLock l(&mu_);
    f(script_);
  }
  // Makes the operation `op` (its name, "QueryForDbmsMode") fail with err.
  void Fail(const std::string& op, base::Error err) {
    base::MutexLock l(&mu_);
    failures_[op] = std::move(err);
  }
  // Does nothing when no failure was set. The script is untouched by Fail, so the earlier answer
  // comes back.
  void Succeed(const std::string& op) {
    base::MutexLock l(&mu_);
    failures_.erase(op);
  }
  int Calls(const std::string& op) {
    base::MutexLock l(&mu_);
    auto it = calls_.find(op);
    // find rather than operator[], so that asking about an operation adds no entry for it.
    return it == calls_.end() ? 0 : it->second;
  }
  // The server id QueryForDatabases was last given.
  std::string LastServerId() {
    base::MutexLock l(&mu_);
    return lastServerId_;
  }

  // The literal 0 picks the int overload of answer, as no member pointer type can be deduced from
  // it.
  void ClearQueryRunnerCache() override { (void)answer("ClearQueryRunnerCache", 0); }
  base::Result<AnnotationDataFormat> GetAnnotationDataFormat(const base::Context&) override {
    // Fails without going through answer, so this call is not counted and Fail or Succeed cannot
    // change it. The same holds for the two other operations that are not scripted.
    return base::Errorf("fake: GetAnnotationDataFormat is not scripted");
  }
  base::Result<int64_t> GetInstanceStartedAt(const base::Context&) override {
    return answer("GetInstanceStartedAt", &Script::startedAt);
  }
  base::Result<std::map<std::string, std::string>> QueryDirectories(const base::Context&,
                                                                    const std::string&) override {
    return answer("QueryDirectories", &Script::dirs);
  }
  base::Result<std::string> QueryForBackupAddress(const base::Context&) override {
    return answer("QueryForBackupAddress", &Script::backupAddress);
  }
  base::Result<int64_t> QueryForCheckpointIntervalTime(const base::Context&) override {
    return answer("QueryForCheckpointIntervalTime", &Script::checkpointNs);
  }
  base::Result<std::pair<std::string, std::string>> QueryForDatabaseIdAndCreatedAt(
      const base::Context&, const std::string&) override {
    return base::Errorf("fake: QueryForDatabaseIdAndCreatedAt is not scripted");
  }
  base::Result<std::vector<DatabaseInfo>> QueryForDatabases(const base::Context&,
                                                            const std::string& serverId) override {
    {
      // The inner block releases the lock before answer takes it again. The id is stored even when
      // the query is set to fail.
      base::MutexLock l(&mu_);
      lastServerId_ = serverId;
    }
    return answer("QueryForDatabases", &Script::databases);
  }
  base::Result<std::string> QueryForDbmsId(const base::Context&) override {
    return answer("QueryForDbmsId", &Script::dbmsId);
  }
  base::Result<std::string> QueryForDbmsMode(const base::Context&) override {
    return answer("QueryForDbmsMode", &Script::mode);
  }
  base::Result<std::string> QueryForHomeDirectory(const base::Context&) override {
    return base::Errorf("fake: QueryForHomeDirectory is not scripted");
  }
  base::Result<std::string> QueryForHttpPort(const base::Context&) override {
    return answer("QueryForHttpPort", &Script::httpPort);
  }
  base::Result<std::string> QueryForHttpsPort(const base::Context&) override {
    return answer("QueryForHttpsPort", &Script::httpsPort);
  }
  base::Result<MetricsConfig> QueryForMetricsConfig(const base::Context&,
                                                    const std::string&) override {
    return answer("QueryForMetricsConfig", &Script::metrics);
  }
  base::Result<UsedAddress> QueryForUsedAddressVaskPortHostname(const base::Context&,
                                                                const std::string&) override {
    return answer("QueryForUsedAddressVaskPortHostname", &Script::used);
  }
  base::Result<std::pair<std::string, std::string>> QueryForVersionAndEdition(
      const base::Context&) override {
    // Version and edition count as one call and fail together, because only the version goes
    // through answer. The lock for the edition is taken after answer has released its own.
    base::Result<std::string> version = answer("QueryForVersionAndEdition", &Script::version);
    if (!version) return version.error();
    base::MutexLock l(&mu_);
    return std::pair{*version, script_.edition};
  }
  base::Result<std::vector<Member>> QueryKnownMembers(const base::Context&,
                                                      const std::string&) override {
    return answer("QueryKnownMembers", &Script::members);
  }

 private:
  // `field` is a pointer to a Script member, which also fixes the result type: &Script::startedAt
  // gives a Result<int64_t>. The value is copied under the lock, so a later Update does not change
  // what the caller holds.
  template <class T>
  base::Result<T> answer(const std::string& op, T Script::*field) {
    base::MutexLock l(&mu_);
    // Counted before the failure check, so failed calls show up in Calls too.
    ++calls_[op];
    if (auto it = failures_.find(op); it != failures_.end()) return it->second;
    return script_.*field;
  }
  // For operations without a result: it only counts, and does not consult failures_.
  base::Error answer(const std::string& op, int) {
    base::MutexLock l(&mu_);
    ++calls_[op];
    return nullptr;
  }

  base::Mutex mu_;
  Script script_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, base::Error> failures_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, int> calls_ ABSL_GUARDED_BY(mu_);
  std::string lastServerId_ ABSL_GUARDED_BY(mu_);
};

// Hands out one FakeQueryRunner, or fails as told.
class FakeQueryRunnerSource : public QueryRunnerSource {
 public:
  explicit FakeQueryRunnerSource(std::shared_ptr<FakeQueryRunner> runner)
      : runner_(std::move(runner)) {}

  // GetQueryRunner fails with err until called again with null.
  void FailGet(base::Error err) {
    base::MutexLock l(&mu_);
    getError_ = std::move(err);
  }
  // Takes a Result, so a test can script a version or an error. Independent of FailGet, which
  // affects GetQueryRunner alone.
  void SetMajorVersion(base::Result<ZarvoMajorVersion> major) {
    base::MutexLock l(&mu_);
    major_ = std::move(major);
  }
  int GetCalls() {
    base::MutexLock l(&mu_);
    return getCalls_;
  }

  base::Result<std::shared_ptr<QueryRunner>> GetQueryRunner(const base::Context&) override {
    base::MutexLock l(&mu_);
    // Failed attempts count too.
    ++getCalls_;
    if (getError_) return getError_;
    return std::shared_ptr<QueryRunner>(runner_);
  }
  base::Result<ZarvoMajorVersion> MajorVersion(const base::Context&) override {
    base::MutexLock l(&mu_);
    return major_;
  }
  // Passed on to the runner, so the test reads the count from the runner's
  // Calls("ClearQueryRunnerCache").
  void ClearQueryRunnerCache() override { runner_->ClearQueryRunnerCache(); }

 private:
  // Set once and const, so it is read without the lock.
  const std::shared_ptr<FakeQueryRunner> runner_;
  base::Mutex mu_;
  base::Error getError_ ABSL_GUARDED_BY(mu_);
  // Version 5 unless the test says otherwise, in line with the script's default "5.26.0".
  base::Result<ZarvoMajorVersion> major_ ABSL_GUARDED_BY(mu_) = ZarvoMajorVersion::kV5;
  int getCalls_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace agent::instance
