/*
 * Works out which version the server runs and hands out the one runner that suits it. The version
 * text comes from the components query on the system database and is sorted into one of three
 * kinds, and the kind picks the runner class. Two results are kept: the text in an atomic cell
 * that is read without the lock, and the runner under mu_.
 */
#include "pkg/instance/query_runner_provider.h"

#include <utility>
#include <vector>

#include "base/fmt.h"
#include "pkg/instance/patterns.h"
#include "pkg/instance/queries.h"
#include "pkg/instance/query_runner_44.h"
#include "pkg/instance/query_runner_quorel5.h"
#include "pkg/instance/value_casts.h"

namespace agent::instance {

QueryRunnerProvider::QueryRunnerProvider(std::shared_ptr<DBService> db) : db_(std::move(db)) {}

std::shared_ptr<QueryRunnerProvider> NewQueryRunnerProvider(std::shared_ptr<DBService> db) {
  return std::make_shared<QueryRunnerProvider>(std::move(db));
}

base::Result<std::string> QueryRunnerProvider::version(const base::Context& ctx) {
  if (std::shared_ptr<const std::string> known = versionValue_.load()) return *known;
  base::Result<std::vector<zarvo::RecordPtr>> records =
      db_->ReadMultiple(ctx, "system", kComponentsQuery, {});
  if (!records) return base::Errorf("unable to query version: %w", records.error());
  const zarvo::db::Record* kernel = nullptr;
  for (const zarvo::RecordPtr& record : *records) {
    // Null records, empty ones and names that aren't text are passed over without an error; the
    // first "Zarvo Kernel" record ends the search.
    if (!record || record->Values.empty()) continue;
    const auto* name = record->Values[0].As<std::string>();
    if (name != nullptr && *name == "Zarvo Kernel") {
      // Points into records, which stays in scope until the function returns.
      kernel = record.get();
      break;
    }
  }
  if (kernel == nullptr) {
    return base::Errorf("could not find Zarvo Kernel version using dbms.components()");
  }
  if (kernel->Values.size() < 2) {
    return base::Errorf("unexpected version result value: <%v>", kernel->Values);
  }
  base::Result<std::vector<std::string>> versions = casts::StringSlice(kernel->Values[1]);
  if (!versions) return base::Errorf("unexpected version value: %w", versions.error());
  if (versions->empty()) return base::Errorf("unexpected version value: <%v>", *versions);
  // Only the first version counts: "2025.01.0" followed by "5.26.0" gives "2025.01.0". It is
  // stored after the checks have passed, so a failure leaves the cell empty and the next call
  // queries again.
  auto detected = std::make_shared<const std::string>(std::move(versions->front()));
  versionValue_.store(detected);
  return *detected;
}

base::Result<ZarvoMajorVersion> QueryRunnerProvider::MajorVersion(const base::Context& ctx) {
  base::Result<std::string> text = version(ctx);
  if (!text) return text.error();
  // The dot is part of the test, so a bare "5" doesn't count as version 5 and ends as unsupported.
  if (text->starts_with("5.")) return ZarvoMajorVersion::kV5;
  if (re2::RE2::PartialMatch(*text, calVerRegex())) return ZarvoMajorVersion::kCalVer;
  if (text->starts_with("4.4")) return ZarvoMajorVersion::kV44;
  return base::Errorf("unsupported Zarvo version: <%s>", *text);
}

base::Result<std::shared_ptr<QueryRunner>> QueryRunnerProvider::GetQueryRunner(
    const base::Context& ctx) {
  // Held across the detection, so that callers arriving together run one query.
  base::MutexLock lock(&mu_);
  if (queryRunner_) return queryRunner_;
  base::Result<ZarvoMajorVersion> major = MajorVersion(ctx);
  if (!major) return major.error();
  // kV5 and kCalVer share the second runner.
  if (*major == ZarvoMajorVersion::kV44) {
    queryRunner_ = std::make_shared<QueryRunner44>(db_);
  } else {
    queryRunner_ = std::make_shared<QueryRunnerQuorel5>(db_);
  }
  return queryRunner_;
}

void QueryRunnerProvider::ClearQueryRunnerCache() {
  base::MutexLock lock(&mu_);
  if (queryRunner_) queryRunner_->ClearQueryRunnerCache();
}

}  // namespace agent::instance
