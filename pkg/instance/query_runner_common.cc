/*
 * Reads the settings that do not depend on the server version and turns the records into plain
 * values. Single settings share one path: one record from "system" whose first value must be text.
 * Directory settings arrive as many rows and are resolved only once the whole set is known, while
 * a store id and creation date come from the database concerned. The first failure ends an
 * operation and is returned as its result. The start-time conversion at the end does not touch the
 * cache; storing the value is left to the caller.
 */
#include "pkg/instance/query_runner_common.h"

#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/time.h"
#include "base/time_text.h"
#include "pkg/instance/patterns.h"
#include "pkg/instance/queries.h"
#include "pkg/instance/record_values.h"
#include "pkg/instance/resolve_path.h"
#include "pkg/instance/value_casts.h"

namespace agent::instance {

namespace rec = record_internal;

// The pointer is const and shares ownership, so the reference given out by db() stays valid as
// long as the runner.
QueryRunnerCommon::QueryRunnerCommon(std::shared_ptr<DBService> db) : db_(std::move(db)) {}

// Zero marks "none read", so the next start-time request has to ask the server again.
void QueryRunnerCommon::ClearQueryRunnerCache() { setInstanceStartedAt(0); }

base::Result<std::string> QueryRunnerCommon::readSetting(const base::Context& ctx,
                                                         std::string_view query,
                                                         std::string_view format) {
  base::Result<zarvo::RecordPtr> record = db_->ReadSingle(ctx, "system", query, {});
  // A failed read is passed on unwrapped; `format` is used only for a value of the wrong type.
  if (!record) return record.error();
  return rec::Text(*record, 1, format);
}

base::Result<std::string> QueryRunnerCommon::QueryForHomeDirectory(const base::Context& ctx) {
  return readSetting(ctx, kHomeDirectoryQuery, "invalid homeInfo: %v");
}

base::Result<std::string> QueryRunnerCommon::QueryForDbmsId(const base::Context& ctx) {
  return readSetting(ctx, kDbmsIdQuery, "invalid dbmsId: %v");
}

base::Result<std::string> QueryRunnerCommon::QueryForHttpPort(const base::Context& ctx) {
  // The setting is a whole address, so it is cut down to its port form, colon included, before it
  // is returned.
  base::Result<std::string> address = readSetting(ctx, kHttpAddressQuery, "invalid httpPort: %v");
  if (!address) return address.error();
  return advertisedPort(*address);
}

base::Result<std::string> QueryRunnerCommon::QueryForHttpsPort(const base::Context& ctx) {
  base::Result<std::string> address = readSetting(ctx, kHttpsAddressQuery, "invalid httpsPort: %v");
  if (!address) return address.error();
  return advertisedPort(*address);
}

base::Result<std::string> QueryRunnerCommon::QueryForBackupAddress(const base::Context& ctx) {
  // This address goes back uncut, unlike the HTTP and HTTPS settings.
  return readSetting(ctx, kBackupAddressQuery, "invalid backupPort: %v");
}

base::Result<std::pair<std::string, std::string>> QueryRunnerCommon::QueryForDatabaseIdAndCreatedAt(
    const base::Context& ctx, const std::string& database) {
  // Runs on `database` itself and not on "system", because db.info() describes the database it is
  // run in.
  base::Result<zarvo::RecordPtr> record =
      db_->WithMemoReadSingle(ctx, database, kDatabaseInfoQuery, {});
  if (!record) return record.error();
  base::Result<std::string> storeId = rec::Text(*record, 1, "invalid storeID: %v");
  if (!storeId) return storeId.error();
  base::Result<std::string> createdAt = rec::Text(*record, 2, "invalid createdAtString: %v");
  if (!createdAt) return createdAt.error();
  return std::make_pair(std::move(*storeId), std::move(*createdAt));
}

base::Error QueryRunnerCommon::fillStoreIdAndCreatedAt(const base::Context& ctx,
                                                       DatabaseInfo* info) {
  // The name selects the database to query, so the caller must have set it in `info` beforehand.
  base::Result<std::pair<std::string, std::string>> idAndDate =
      QueryForDatabaseIdAndCreatedAt(ctx, info->Name);
  if (!idAndDate) return base::Errorf("unable to retrieve db info: %w", idAndDate.error());
  base::Result<base::Time> createdAt = base::ParseRFC3339(idAndDate->second);
  if (!createdAt) return base::Errorf("invalid creation date: %w", createdAt.error());
  // Both fields are written only after the date has parsed, so a failure leaves `info` as it was.
  info->StoreId = idAndDate->first;
  info->CreatedAt = base::UnixSeconds(*createdAt);
  return nullptr;
}

base::Result<std::map<std::string, std::string>> QueryRunnerCommon::QueryDirectories(
    const base::Context& ctx, const std::string& instanceName) {
  const zarvo::dbtype::Map params = {{"filter", "directories"}};
  base::Result<std::vector<zarvo::RecordPtr>> records =
      db_->ReadMultiple(ctx, "system", kDirectoriesQuery, params);
  if (!records) {
    return base::Errorf("unable to query directory configuration for instance %s: %w", instanceName,
                        records.error());
  }
  // A setting that no row supplies stays empty, and its key still appears in the returned map.
  std::string home, data, transactionsRoot, logs, metrics;
  for (const zarvo::RecordPtr& record : *records) {
    // Checks the size before the two positions, which count from 1, are read.
    if (base::Error err = rec::Need(record, 2)) return err;
    // Both casts come before the name is matched, so a value that is not text fails the whole call
    // even in a row that would be skipped.
    base::Result<std::string> name = casts::String(rec::At(record, 1));
    if (!name) return name.error();
    base::Result<std::string> value = casts::String(rec::At(record, 2));
    if (!value) return value.error();
    std::string prefix, directories, key;
    // RE2 fills its arguments in group order, so the first two groups need variables although only
    // `key` is used.
    if (!re2::RE2::PartialMatch(*name, directoriesRegex(), &prefix, &directories, &key)) {
      continue;
    }
    // If a key occurs in several rows, the last one wins; a key not listed here is ignored.
    if (key == "data") {
      data = std::move(*value);
    } else if (key == "logs") {
      logs = std::move(*value);
    } else if (key == "metrics") {
      metrics = std::move(*value);
    } else if (key == "zarvo_home") {
      home = std::move(*value);
    } else if (key == "transaction.logs.root") {
      transactionsRoot = std::move(*value);
    }
  }
  // Resolved after the loop because the home directory may come in a later row than the paths that
  // depend on it.
  std::string resolvedData = resolvePath(data, home);
  // Needs the resolved data directory, and has to come before that string is moved into the map
  // below.
  std::string transactions = resolvePath(transactionsRoot, resolvedData);
  return std::map<std::string, std::string>{
      {"home", home},
      {"data", std::move(resolvedData)},
      {"transactions", std::move(transactions)},
      {"logs", resolvePath(logs, home)},
      {"metrics", resolvePath(metrics, home)},
  };
}

std::string advertisedPort(std::string_view address) {
  // Searches from the end, as an IPv6 host such as "[::1]:7474" has colons of its own before the
  // one that starts the port.
  const size_t colon = address.rfind(':');
  const std::string_view last =
      colon == std::string_view::npos ? address : address.substr(colon + 1);
  return base::Sprintf(":%s", last);
}

base::Result<int64_t> startedAtFromJmx(const zarvo::RecordPtr& record) {
  if (base::Error err = rec::Need(record, 1)) return err;
  const zarvo::dbtype::Value& v = rec::At(record, 1);
  const int64_t* millis = v.As<int64_t>();
  // Any type but an integer gives a null pointer, so this check must come before the division
  // reads through it.
  if (millis == nullptr) return base::Errorf("invalid startedAt: %v", v);
  // Truncating division, as the milliseconds are dropped; a start before the epoch is no
  // real case.
  return *millis / 1000;
}

}  // namespace agent::instance
