/*
 * Answers questions about one server instance by running queries, chiefly on the system database,
 * and turning the records into plain structs. The usual path is to read, check that the record
 * holds enough values, cast each value by its position counted from 1, and return the first error
 * met, so the caller gets a whole result or none. The start time differs: it is kept after the
 * first success, and it has two sources, a cluster query and JMX, the second being the fallback
 * for the first.
 */
#include "pkg/instance/query_runner_quorel5.h"

#include <utility>

#include "absl/time/time.h"
#include "base/fmt.h"
#include "base/url.h"
#include "pkg/helpers/logger.h"
#include "pkg/instance/durations.h"
#include "pkg/instance/metrics_endpoint.h"
#include "pkg/instance/queries.h"
#include "pkg/instance/record_values.h"
#include "pkg/instance/value_casts.h"

namespace agent::instance {

namespace rec = record_internal;

namespace {

// The unix seconds of a date-time value; none for any other kind.
const zarvo::dbtype::ZonedTime* DateTime(const zarvo::dbtype::Value& v) {
  // Gives a pointer into v and not a copy, so the value has to outlive its use. Null means that v
  // holds another kind; callers test for that before they pass the result to UnixSeconds.
  return v.As<zarvo::dbtype::ZonedTime>();
}

// The result is in whole seconds, so 10:00:00.5 counts as 10:00:00.
int64_t UnixSeconds(const zarvo::dbtype::ZonedTime& t) { return absl::ToUnixSeconds(t.Instant()); }

}  // namespace

base::Result<std::vector<Member>> QueryRunnerQuorel5::QueryKnownMembers(
    const base::Context& ctx, const std::string& instanceName) {
  base::Result<std::vector<zarvo::RecordPtr>> records =
      db().ReadMultiple(ctx, "system", kShowServersQuery5, {});
  if (!records) {
    return base::Errorf("unable to query known members for instance '%s': %w", instanceName,
                        records.error());
  }
  std::vector<Member> members;
  members.reserve(records->size());
  for (const zarvo::RecordPtr& record : *records) {
    // Value 1 is the id and value 2 the address. One short or malformed record ends the method
    // with an error, so the list covers each server reported or isn't returned.
    if (base::Error err = rec::Need(record, 2)) return err;
    base::Result<std::string> id = casts::String(rec::At(record, 1));
    if (!id) {
      return base::Errorf("invalid id info on member data for instance '%s': %w", instanceName,
                          id.error());
    }
    base::Result<std::string> address = casts::String(rec::At(record, 2));
    if (!address) {
      return base::Errorf("invalid addresses info on member data for instance '%s': %w",
                          instanceName, address.error());
    }
    // The server lists a bare host:port; a scheme makes it parse as an authority.
    if (address->find("://") == std::string::npos) *address = base::Sprintf("vask://%s", *address);
    base::Result<base::URL> url = base::ParseURL(*address);
    if (!url) {
      return base::Errorf("invalid url ('%s') on member data for instance '%s': %w", *address,
                          instanceName, url.error());
    }
    members.push_back(Member{.ID = std::move(*id), .Hostnames = {url->Hostname()}});
  }
  return members;
}

// Puts the address together from two settings, because the second may hold just a port. The host
// then comes from the first, the default address. Both are read in any case, so a failure of
// either ends the method.
base::Result<UsedAddress> QueryRunnerQuorel5::QueryForUsedAddressVaskPortHostname(
    const base::Context& ctx, const std::string& instanceName) {
  base::Result<zarvo::RecordPtr> record =
      db().ReadSingle(ctx, "system", kDefaultAdvertisedAddressQuery5, {});
  if (!record) {
    return base::Errorf("unable to determine address info for instance '%s': %w", instanceName,
                        record.error());
  }
  if (base::Error err = rec::Need(*record, 1)) return err;
  base::Result<std::string> defaultAddress = casts::String(rec::At(*record, 1));
  if (!defaultAddress) return defaultAddress.error();

  record = db().ReadSingle(ctx, "system", kVaskAdvertisedAddressQuery5, {});
  if (!record) {
    return base::Errorf("unable to determine port info for instance '%s': %w", instanceName,
                        record.error());
  }
  if (base::Error err = rec::Need(*record, 1)) return err;
  base::Result<std::string> vaskAddress = casts::String(rec::At(*record, 1));
  if (!vaskAddress) return vaskAddress.error();

  // With "core1" as the default address, ":7687" becomes "core1:7687", while "edge:7688" brings
  // its own host and is used as it is.
  std::string used = vaskAddress->starts_with(":")
                         ? base::Sprintf("%s%s", *defaultAddress, *vaskAddress)
                         : std::move(*vaskAddress);
  std::string port = advertisedPort(used);
  // Every occurrence of the port text goes, as the 4.4 server's replace() does.
  std::string hostname;
  // Copies the text between the matches. With ":7687" as the port text, "core1:7687" leaves
  // "core1". After a match the search goes on behind it, by the length of the port text; when
  // there is no further match the rest is copied and the loop ends.
  for (size_t at = 0; at < used.size();) {
    const size_t found = used.find(port, at);
    if (found == std::string::npos) {
      hostname.append(used, at);
      break;
    }
    hostname.append(used, at, found - at);
    at = found + port.size();
  }
  // used is moved only here, after port and hostname have both been worked out from it.
  return UsedAddress{
      .Address = std::move(used), .VaskPort = std::move(port), .Hostname = std::move(hostname)};
}

base::Result<std::pair<std::string, std::string>> QueryRunnerQuorel5::QueryForVersionAndEdition(
    const base::Context& ctx) {
  base::Result<std::vector<zarvo::RecordPtr>> records =
      db().ReadMultiple(ctx, "system", kComponentsQuery, {});
  if (!records) return records.error();
  for (const zarvo::RecordPtr& record : *records) {
    if (rec::Size(record) < 1) continue;
    const auto* name = rec::At(record, 1).As<std::string>();
    // The first kernel record decides. If it is malformed the method returns an error and doesn't
    // try a later one.
    if (name == nullptr || *name != "Zarvo Kernel") continue;
    if (base::Error err = rec::Need(record, 2)) return err;
    base::Result<std::vector<std::string>> versions = casts::StringSlice(rec::At(record, 2));
    if (!versions) return base::Errorf("failed to convert versions: %w", versions.error());
    // Exactly one version is accepted here, whereas the provider's detection takes the first of
    // several.
    if (versions->size() != 1) return base::Errorf("invalid version: %v", rec::At(record, 2));
    base::Result<std::string> edition = rec::Text(record, 3, "invalid edition: %v");
    if (!edition) return edition.error();
    return std::make_pair(std::move(versions->front()), std::move(*edition));
  }
  return base::Errorf("zarvo kernel not found among components");
}

base::Result<std::string> QueryRunnerQuorel5::QueryForDbmsMode(const base::Context&) {
  // The mode is fixed for this runner, so no query is made and the context goes unused.
  return std::string("CLUSTER");
}

base::Result<std::vector<DatabaseInfo>> QueryRunnerQuorel5::QueryForDatabases(
    const base::Context& ctx, const std::string& serverId) {
  base::Result<std::vector<zarvo::RecordPtr>> records =
      db().ReadMultiple(ctx, "system", kDatabasesQuery5, {});
  if (!records) return records.error();
  std::vector<DatabaseInfo> databases;
  for (const zarvo::RecordPtr& record : *records) {
    // The demands grow with what is read: seven values to learn the row's server id, nine once the
    // row is known to belong to serverId, and ten only for an online database. A row of another
    // server is skipped before its remaining values are looked at.
    if (base::Error err = rec::Need(record, 7)) return err;
    base::Result<std::string> rowServerId = casts::String(rec::At(record, 7));
    if (!rowServerId) return rowServerId.error();
    if (*rowServerId != serverId) continue;
    if (base::Error err = rec::Need(record, 9)) return err;

    DatabaseInfo info;
    base::Result<std::string> name = casts::String(rec::At(record, 1));
    if (!name) return name.error();
    info.Name = std::move(*name);
    // A composite database has no role of its own.
    if (rec::At(record, 2).IsNull()) {
      info.CurrentRole = "composite";
    } else {
      base::Result<std::string> role = casts::String(rec::At(record, 2));
      if (!role) return role.error();
      info.CurrentRole = std::move(*role);
    }
    // Pairs each position with the field it fills, so one loop does the three casts. The pointers
    // lead into info, which belongs to this round alone.
    for (const auto& [n, field] : {std::pair{3, &info.RequestedStatus},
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
    base::Result<bool> writer = casts::Bool(rec::At(record, 9));
    if (!writer) return writer.error();
    info.Writer = *writer;

    // The store id and the start time are looked up for online databases only. With another status
    // StoreId becomes "N/A" and StartedAt isn't set here. The name is already in info when the
    // helper receives it.
    if (info.CurrentStatus == "online") {
      if (base::Error err = fillStoreIdAndCreatedAt(ctx, &info)) return err;
      if (base::Error err = rec::Need(record, 10)) return err;
      // Refers into the record, which records keeps alive for the whole loop, so startedAt may
      // point into it as well.
      const zarvo::dbtype::Value& lastStart = rec::At(record, 10);
      const zarvo::dbtype::ZonedTime* startedAt = DateTime(lastStart);
      if (startedAt == nullptr) {
        return base::Errorf("invalid lastStartTime for database '%s': %v", info.Name, lastStart);
      }
      info.StartedAt = UnixSeconds(*startedAt);
    } else {
      info.StoreId = "N/A";
    }
    databases.push_back(std::move(info));
  }
  return databases;
}

base::Result<int64_t> QueryRunnerQuorel5::QueryForCheckpointIntervalTime(const base::Context& ctx) {
  base::Result<zarvo::RecordPtr> record =
      db().ReadSingle(ctx, "system", kCheckpointIntervalQuery5, {});
  if (!record) return record.error();
  base::Result<std::string> text = rec::Text(*record, 1, "invalid check point interval value: %v");
  if (!text) return text.error();
  // The setting arrives as text. A failed conversion goes to the caller unchanged.
  return translateToNanoSeconds(*text);
}

// Needs three settings, read one after the other: the prefix, whether Prometheus is enabled, and
// the endpoint. The first failure ends the method, and its message names the instance and the
// setting concerned.
base::Result<MetricsConfig> QueryRunnerQuorel5::QueryForMetricsConfig(
    const base::Context& ctx, const std::string& instanceName) {
  base::Result<zarvo::RecordPtr> record = db().ReadSingle(ctx, "system", kMetricsPrefixQuery5, {});
  if (!record) {
    return base::Errorf("unable to query metrics.prefix for '%s': %w", instanceName,
                        record.error());
  }
  if (base::Error err = rec::Need(*record, 1)) return err;
  base::Result<std::string> prefix = casts::String(rec::At(*record, 1));
  if (!prefix) {
    return base::Errorf("invalid prefix config for '%s': %w", instanceName, prefix.error());
  }

  record = db().ReadSingle(ctx, "system", kPrometheusEnabledQuery5, {});
  if (!record) {
    return base::Errorf("unable to query prometheus.enabled for '%s': %w", instanceName,
                        record.error());
  }
  if (base::Error err = rec::Need(*record, 1)) return err;
  base::Result<bool> enabled = casts::Bool(rec::At(*record, 1));
  if (!enabled) {
    return base::Errorf("invalid prometheus enabled info for '%s': %w", instanceName,
                        enabled.error());
  }
  // A disabled endpoint is an error and not an empty config. It is tested before the endpoint is
  // read, so the caller learns the actual reason.
  if (!*enabled) return base::Errorf("prometheus endpoint not enabled for '%s'", instanceName);

  record = db().ReadSingle(ctx, "system", kPrometheusEndpointQuery5, {});
  if (!record) {
    return base::Errorf("unable to query prometheus.endpoint for '%s': %w", instanceName,
                        record.error());
  }
  if (base::Error err = rec::Need(*record, 1)) return err;
  base::Result<std::string> endpoint = casts::String(rec::At(*record, 1));
  if (!endpoint) {
    return base::Errorf("invalid endpoint info for '%s': %w", instanceName, endpoint.error());
  }
  if (base::Error err = CheckMetricsEndpoint(*endpoint)) {
    return base::Errorf("invalid endpoint info for '%s': %w", instanceName, err);
  }
  // These servers always report their metrics with namespaces.
  return MetricsConfig{.Endpoint = base::Sprintf("http://%s/metrics", *endpoint),
                       .NamespacesEnabled = true,
                       .Prefix = std::move(*prefix)};
}

base::Result<AnnotationDataFormat> QueryRunnerQuorel5::GetAnnotationDataFormat(
    const base::Context& ctx) {
  base::Result<zarvo::RecordPtr> record =
      db().ReadSingle(ctx, "system", kAnnotationDataFormatQuery5, {});
  // Servers without the setting write the text form.
  if (!record) return AnnotationDataFormat::kQuorel;
  // A read that succeeds is held to more than one that fails: an empty record or a value that
  // isn't text gives an error and doesn't fall back to kQuorel.
  if (base::Error err = rec::Need(*record, 1)) return err;
  const auto* text = rec::At(*record, 1).As<std::string>();
  if (text == nullptr) return base::Errorf("failed to interpret annotation data format setting");
  return ParseAnnotationDataFormat(*text);
}

base::Result<int64_t> QueryRunnerQuorel5::GetInstanceStartedAt(const base::Context& ctx) {
  // Zero means that no start time is stored yet. A stored one is returned without any query, the
  // discovery check included.
  if (const int64_t cached = instanceStartedAt(); cached != 0) return cached;
  const bool discoveryV2 = isInstanceRunningDiscoveryV2(ctx);
  helpers::Log().Info().Msgf("getting uptime - isInstanceRunningDiscoveryV2=%t", discoveryV2);
  if (discoveryV2) {
    base::Result<int64_t> seconds = queryForClusterUptime(ctx);
    if (seconds) {
      setInstanceStartedAt(*seconds);
      return *seconds;
    }
    // Logged and not returned, because the JMX read below can still give an answer. Only the
    // failure of that read reaches the caller.
    helpers::Log().Error().Msgf("getting uptime using V2 failed, falling back to JMX: %s",
                                seconds.error().Message());
  }
  base::Result<int64_t> seconds = queryForInstanceStartedAtJmx(ctx);
  if (!seconds) {
    return base::Errorf("failed to get instance uptime using JMX (is JMX enabled?): %w",
                        seconds.error());
  }
  // Both sources store their result only after a success, so a call that fails leaves nothing
  // behind and the next one starts again from the discovery check.
  setInstanceStartedAt(*seconds);
  return *seconds;
}

bool QueryRunnerQuorel5::isInstanceRunningDiscoveryV2(const base::Context& ctx) {
  base::Result<zarvo::RecordPtr> record =
      db().ReadSingle(ctx, "system", kDiscoveryVersionQuery5, {});
  // A setting that can't be read isn't an error for the caller: false just sends
  // GetInstanceStartedAt straight to JMX.
  if (!record || rec::Size(*record) < 1) return false;
  base::Result<std::string> version = casts::String(rec::At(*record, 1));
  if (!version) {
    helpers::Log().Warn().Msgf("failed to parse dbms.cluster.discovery.version: %s",
                               version.error().Message());
    return false;
  }
  // Any text other than exactly "V1_ONLY" counts as V2, an unknown one included.
  return *version != "V1_ONLY";
}

base::Result<int64_t> QueryRunnerQuorel5::queryForClusterUptime(const base::Context& ctx) {
  base::Result<zarvo::RecordPtr> record = db().ReadSingle(ctx, "system", kClusterUptimeQuery5, {});
  if (!record) return record.error();
  if (rec::Size(*record) < 1) return base::Errorf("failed to parse uptime info");
  const zarvo::dbtype::ZonedTime* creation = DateTime(rec::At(*record, 1));
  // An empty record and a value that isn't a date-time give the same message, which
  // GetInstanceStartedAt writes to the log before it turns to JMX.
  if (creation == nullptr) return base::Errorf("failed to parse uptime info");
  return UnixSeconds(*creation);
}

// Leaves the meaning of the record to startedAtFromJmx. GetInstanceStartedAt does the storing and
// adds the hint about JMX to an error from here.
base::Result<int64_t> QueryRunnerQuorel5::queryForInstanceStartedAtJmx(const base::Context& ctx) {
  base::Result<zarvo::RecordPtr> record = db().ReadSingle(ctx, "system", kJmxStartTimeQuery, {});
  if (!record) return record.error();
  return startedAtFromJmx(*record);
}

}  // namespace agent::instance
