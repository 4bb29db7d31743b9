/*
 * Answers the runner's questions for 4.4 servers by sending fixed query texts through db() and
 * turning the returned columns into strings, numbers and structs. Columns are read by position,
 * counted from 1 in the order the query names them, so a change to a query's YIELD or RETURN list
 * must be matched here. The first column that cannot be read ends the call with an error, and no
 * partial result is returned. The start time is the one answer looked up in a cache before the
 * server is asked.
 */
#include "pkg/instance/query_runner_44.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/fmt.h"
#include "base/url.h"
#include "pkg/instance/durations.h"
#include "pkg/instance/metrics_endpoint.h"
#include "pkg/instance/queries.h"
#include "pkg/instance/record_values.h"
#include "pkg/instance/value_casts.h"

namespace agent::instance {

namespace rec = record_internal;

namespace {}  // namespace

// Builds one Member per record from its id and its address list. A member without a vask address
// is still returned, with no host names.
base::Result<std::vector<Member>> QueryRunner44::QueryKnownMembers(
    const base::Context& ctx, const std::string& instanceName) {
  base::Result<std::vector<zarvo::RecordPtr>> records =
      db().ReadMultiple(ctx, "system", kClusterOverviewQuery44, {});
  if (!records) {
    return base::Errorf("unable to query known members for instance '%s': %w", instanceName,
                        records.error());
  }
  std::vector<Member> members;
  members.reserve(records->size());
  for (const zarvo::RecordPtr& record : *records) {
    if (base::Error err = rec::Need(record, 2)) return err;
    base::Result<std::string> id = casts::String(rec::At(record, 1));
    if (!id) {
      return base::Errorf("invalid id info on member data for instance '%s': %w", instanceName,
                          id.error());
    }
    base::Result<std::vector<std::string>> addresses = casts::StringSlice(rec::At(record, 2));
    if (!addresses) {
      return base::Errorf("invalid addresses info on member data for instance '%s': %w",
                          instanceName, addresses.error());
    }
    Member member{.ID = std::move(*id), .Hostnames = {}};
    for (const std::string& address : *addresses) {
      // Parsing comes before the scheme test, so a malformed address fails the whole call even if
      // it would have been skipped for its scheme.
      base::Result<base::URL> url = base::ParseURL(address);
      if (!url) {
        return base::Errorf("invalid url ('%s') on member data for instance '%s': %w", address,
                            instanceName, url.error());
      }
      // The parser lower-cases the scheme, so this compares without letter case.
      if (url->scheme != "vask") continue;
      std::string host = url->Hostname();
      if (std::find(member.Hostnames.begin(), member.Hostnames.end(), host) ==
          member.Hostnames.end()) {
        member.Hostnames.push_back(std::move(host));
      }
    }
    members.push_back(std::move(member));
  }
  return members;
}

// The server has already split the address, so this only copies three columns. With a default
// address of "db1" and a vask address of ":2004", the query returns "db1:2004", ":2004" and "db1".
base::Result<UsedAddress> QueryRunner44::QueryForUsedAddressVaskPortHostname(
    const base::Context& ctx, const std::string& instanceName) {
  base::Result<zarvo::RecordPtr> record = db().ReadSingle(ctx, "", kUsedAddressQuery44, {});
  if (!record) {
    return base::Errorf("unable to determine address info for instance '%s': %w", instanceName,
                        record.error());
  }
  if (base::Error err = rec::Need(*record, 3)) return err;
  base::Result<std::string> address = casts::String(rec::At(*record, 1));
  if (!address) {
    return base::Errorf("invalid address info for instance '%s': %w", instanceName,
                        address.error());
  }
  base::Result<std::string> port = casts::String(rec::At(*record, 2));
  if (!port) {
    return base::Errorf("invalid vaskPort for instance '%s': %w", instanceName, port.error());
  }
  base::Result<std::string> hostname = casts::String(rec::At(*record, 3));
  if (!hostname) {
    return base::Errorf("invalid hostName for instance '%s': %w", instanceName, hostname.error());
  }
  return UsedAddress{.Address = std::move(*address),
                     .VaskPort = std::move(*port),
                     .Hostname = std::move(*hostname)};
}

base::Result<std::pair<std::string, std::string>> QueryRunner44::QueryForVersionAndEdition(
    const base::Context& ctx) {
  base::Result<zarvo::RecordPtr> record = db().ReadSingle(ctx, "", kVersionAndEditionQuery44, {});
  if (!record) return record.error();
  // Column 1 is the component name, which the query's WHERE clause already fixes, so reading
  // starts at column 2.
  base::Result<std::string> version = rec::Text(*record, 2, "invalid version: %v");
  if (!version) return version.error();
  base::Result<std::string> edition = rec::Text(*record, 3, "invalid edition: %v");
  if (!edition) return edition.error();
  return std::make_pair(std::move(*version), std::move(*edition));
}

base::Result<std::string> QueryRunner44::QueryForDbmsMode(const base::Context& ctx) {
  base::Result<zarvo::RecordPtr> record = db().ReadSingle(ctx, "", kDbmsModeQuery44, {});
  if (!record) return record.error();
  return rec::Text(*record, 1, "invalid dbmsMode: %v");
}

// Makes one DatabaseInfo per record. Failing to complete a single online database fails the whole
// list.
base::Result<std::vector<DatabaseInfo>> QueryRunner44::QueryForDatabases(
    const base::Context& ctx, const std::string& serverId) {
  const zarvo::dbtype::Map params = {{"serverId", serverId}};
  base::Result<std::vector<zarvo::RecordPtr>> records =
      db().ReadMultiple(ctx, "", kDatabasesQuery44, params);
  if (!records) return records.error();
  std::vector<DatabaseInfo> databases;
  databases.reserve(records->size());
  for (const zarvo::RecordPtr& record : *records) {
    // Column 8, the aliases, is the highest one read. Column 7 is the server id, which the query
    // has already filtered on, so it is skipped.
    if (base::Error err = rec::Need(record, 8)) return err;
    DatabaseInfo info;
    // Pairs each text column with the field it fills, so the five share one cast and one error
    // path. The numbers follow the query's YIELD order.
    for (const auto& [n, field] : {std::pair{1, &info.Name}, std::pair{2, &info.CurrentRole},
                                   std::pair{3, &info.RequestedStatus},
                                   std::pair{4, &info.CurrentStatus}, std::pair{5, &info.Errors}}) {
      base::Result<std::string> text = casts::String(rec::At(record, n));
      if (!text) return text.error();
      *field = std::move(*text);
    }
    base::Result<bool> isDefault = casts::Bool(rec::At(record, 6));
    if (!isDefault) return isDefault.error();
    info.Default = *isDefault;
    base::Result<std::vector<std::string>> aliases = casts::StringSlice(rec::At(record, 8));
    if (!aliases) return aliases.error();
    info.Aliases = std::move(*aliases);
    // This query has no writer column, so the role decides: "LEADER" and "standalone" give true,
    // "follower" gives false. Letter case is folded only for this test, and CurrentRole keeps the
    // server's spelling.
    const std::string role = base::AsciiStrToLower(info.CurrentRole);
    info.Writer = role == "leader" || role == "standalone";
    // Compared with exact letter case, unlike the role. It has to follow the loop above, which
    // sets the status and the name in the info passed on. For any other status CreatedAt stays at
    // its default of 0.
    if (info.CurrentStatus == "online") {
      if (base::Error err = fillStoreIdAndCreatedAt(ctx, &info)) return err;
    } else {
      info.StoreId = "N/A";
    }
    databases.push_back(std::move(info));
  }
  return databases;
}

// The setting arrives as a duration text, and translateToNanoSeconds supplies the returned number
// or the error.
base::Result<int64_t> QueryRunner44::QueryForCheckpointIntervalTime(const base::Context& ctx) {
  base::Result<zarvo::RecordPtr> record =
      db().ReadSingle(ctx, "system", kCheckpointIntervalQuery44, {});
  if (!record) return record.error();
  base::Result<std::string> text = rec::Text(*record, 1, "invalid check point interval value: %v");
  if (!text) return text.error();
  return translateToNanoSeconds(*text);
}

// Reads four settings from one record: the enabled flag, the endpoint, the namespaces flag and the
// prefix.
base::Result<MetricsConfig> QueryRunner44::QueryForMetricsConfig(const base::Context& ctx,
                                                                 const std::string& instanceName) {
  base::Result<zarvo::RecordPtr> record = db().ReadSingle(ctx, "", kMetricsConfigQuery44, {});
  if (!record) {
    return base::Errorf("unable to query instance configuration for '%s': %w", instanceName,
                        record.error());
  }
  if (base::Error err = rec::Need(*record, 4)) return err;
  base::Result<bool> prometheusEnabled = casts::Bool(rec::At(*record, 1));
  if (!prometheusEnabled) {
    return base::Errorf("invalid prometheus enabled info for '%s': %w", instanceName,
                        prometheusEnabled.error());
  }
  // Tested before the other columns are read, so an instance with Prometheus turned off gets this
  // error whatever its endpoint setting holds.
  if (!*prometheusEnabled) {
    return base::Errorf("prometheus endpoint not enabled for '%s'", instanceName);
  }
  base::Result<std::string> endpoint = casts::String(rec::At(*record, 2));
  if (!endpoint) {
    return base::Errorf("invalid endpoint info for '%s': %w", instanceName, endpoint.error());
  }
  // Must stay ahead of the Sprintf below, which pastes the endpoint into a URL unchanged.
  if (base::Error err = CheckMetricsEndpoint(*endpoint)) {
    return base::Errorf("invalid endpoint info for '%s': %w", instanceName, err);
  }
  base::Result<bool> namespacesEnabled = casts::Bool(rec::At(*record, 3));
  if (!namespacesEnabled) {
    return base::Errorf("invalid metrics namespace enabled config for '%s': %w", instanceName,
                        namespacesEnabled.error());
  }
  base::Result<std::string> prefix = casts::String(rec::At(*record, 4));
  if (!prefix) {
    return base::Errorf("invalid prefix config for '%s': %w", instanceName, prefix.error());
  }
  return MetricsConfig{.Endpoint = base::Sprintf("http://%s/metrics", *endpoint),
                       .NamespacesEnabled = *namespacesEnabled,
                       .Prefix = std::move(*prefix)};
}

// The format is a constant for this kind of server, so no query is sent and the context stays
// unnamed.
base::Result<AnnotationDataFormat> QueryRunner44::GetAnnotationDataFormat(const base::Context&) {
  return AnnotationDataFormat::kQuorel;
}

// Asks the server only while no start time is cached. A failed query stores nothing, so the next
// call tries again.
base::Result<int64_t> QueryRunner44::GetInstanceStartedAt(const base::Context& ctx) {
  // Zero stands for "not cached", so a start time of 0 would be queried again on each call.
  if (const int64_t cached = instanceStartedAt(); cached != 0) return cached;
  base::Result<int64_t> seconds = queryForInstanceStartedAt(ctx);
  if (!seconds) return seconds.error();
  setInstanceStartedAt(*seconds);
  return *seconds;
}

// Does the uncached read. It leaves storing the result to GetInstanceStartedAt, which returns the
// value as Unix seconds although the query reports milliseconds.
base::Result<int64_t> QueryRunner44::queryForInstanceStartedAt(const base::Context& ctx) {
  base::Result<zarvo::RecordPtr> record = db().ReadSingle(ctx, "system", kJmxStartTimeQuery, {});
  if (!record) return record.error();
  return startedAtFromJmx(*record);
}

}  // namespace agent::instance
