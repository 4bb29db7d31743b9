#pragma once

// The query texts the runners send, byte for byte: line breaks, tabs and trailing blanks are
// part of them.

#include <string_view>

namespace agent::instance {

// Shared by both runners and the provider.
// The server's components with their versions: version detection, and the 5.x version and edition.
inline constexpr std::string_view kComponentsQuery =
    R"q(CALL dbms.components() YIELD name, versions, edition RETURN name, versions, edition)q";
inline constexpr std::string_view kHomeDirectoryQuery =
    R"q(CALL dbms.listConfig('directories.zarvo_home') YIELD value)q";
inline constexpr std::string_view kDbmsIdQuery = R"q(CALL dbms.info() YIELD id)q";
inline constexpr std::string_view kHttpAddressQuery =
    R"q(CALL dbms.listConfig('http.advertised_address') YIELD value)q";
inline constexpr std::string_view kHttpsAddressQuery =
    R"q(CALL dbms.listConfig('https.advertised_address') YIELD value)q";
inline constexpr std::string_view kBackupAddressQuery =
    R"q(CALL dbms.listConfig('backup.listen_address') YIELD value)q";
// Run on the database it describes.
inline constexpr std::string_view kDatabaseInfoQuery = R"q(CALL db.info() YIELD id, creationDate)q";
// With the parameter filter = "directories".
inline constexpr std::string_view kDirectoriesQuery =
    R"q(CALL dbms.listConfig($filter) YIELD name, value)q";
// The JVM's start time in milliseconds since the epoch.
inline constexpr std::string_view kJmxStartTimeQuery =
    R"q(CALL dbms.queryJmx("java.lang:type=Runtime") YIELD attributes RETURN attributes.StartTime.value)q";

// 4.4 servers.
inline constexpr std::string_view kClusterOverviewQuery44 =
    R"q(CALL dbms.cluster.overview YIELD id, addresses)q";
// Computes the used address, the Vask port and the host name on the server.
inline constexpr std::string_view kUsedAddressQuery44 = R"q(
//1: find correct address and port
CALL dbms.listConfig('default_advertised_address') YIELD value
WITH value AS hostname 
CALL dbms.listConfig('vask.advertised_address') YIELD value
WITH value AS maybePort, hostname 
WITH  
  CASE // maybePort can include address as well, need to figure out if it does
    WHEN maybePort STARTS WITH ':' THEN hostname + maybePort
    ELSE maybePort
  END AS usedAddress

//2: extract the relevant parts
WITH usedAddress, ':' + last(split(usedAddress,':')) AS vaskPort // Reasonable assumption: split() returns left to right parsed ordered list
RETURN usedAddress AS localAddress, vaskPort, replace(usedAddress, vaskPort, '') AS hostname)q";
inline constexpr std::string_view kVersionAndEditionQuery44 =
    R"q(CALL dbms.components() YIELD name, versions, edition UNWIND versions AS version WITH name, version, edition WHERE name = 'Zarvo Kernel' RETURN name, version, edition)q";
inline constexpr std::string_view kDbmsModeQuery44 =
    R"q(CALL dbms.listConfig('dbms.mode') YIELD value)q";
// With the parameter serverId; the server filters.
inline constexpr std::string_view kDatabasesQuery44 =
    R"q(SHOW DATABASES YIELD name, role, requestedStatus, currentStatus, error, default, serverID, aliases WHERE serverID = $serverId)q";
inline constexpr std::string_view kCheckpointIntervalQuery44 =
    R"q(CALL dbms.listConfig("dbms.checkpoint.interval.time") yield value
			  RETURN value)q";
inline constexpr std::string_view kMetricsConfigQuery44 = R"q(
CALL dbms.listConfig("metrics.namespaces.enabled") YIELD value
WITH value AS metricsEnabled
CALL dbms.listConfig("metrics.prefix") YIELD value
WITH metricsEnabled, value AS prefix
CALL dbms.listConfig("metrics.prometheus.enabled") YIELD value
WITH metricsEnabled, prefix, value AS prometheusEnabled
CALL dbms.listConfig("metrics.prometheus.endpoint") YIELD value
WITH metricsEnabled, prefix, prometheusEnabled, value AS endpoint
RETURN prometheusEnabled, endpoint, metricsEnabled, prefix)q";

// 5.x and calendar-versioned servers (all on the system database).
inline constexpr std::string_view kShowServersQuery5 =
    R"q(SHOW SERVERS YIELD serverId, address, health WHERE health = 'Available' AND address is not null)q";
inline constexpr std::string_view kDefaultAdvertisedAddressQuery5 =
    R"q(CALL dbms.listConfig('default_advertised_address') YIELD value)q";
inline constexpr std::string_view kVaskAdvertisedAddressQuery5 =
    R"q(CALL dbms.listConfig('vask.advertised_address') YIELD value)q";
// Every server's databases; the runner keeps its own server's.
inline constexpr std::string_view kDatabasesQuery5 =
    R"q(SHOW DATABASES YIELD name, role, requestedStatus, currentStatus, statusMessage, default, serverID, aliases, writer, lastStartTime)q";
inline constexpr std::string_view kCheckpointIntervalQuery5 =
    R"q(CALL dbms.listConfig("db.checkpoint.interval.time") yield value
			  RETURN value)q";
inline constexpr std::string_view kMetricsPrefixQuery5 =
    R"q(CALL dbms.listConfig('server.metrics.prefix') YIELD value)q";
inline constexpr std::string_view kPrometheusEnabledQuery5 =
    R"q(CALL dbms.listConfig('server.metrics.prometheus.enabled') YIELD value)q";
inline constexpr std::string_view kPrometheusEndpointQuery5 =
    R"q(CALL dbms.listConfig('server.metrics.prometheus.endpoint') YIELD value)q";
inline constexpr std::string_view kAnnotationDataFormatQuery5 =
    R"q(SHOW SETTING 'db.logs.query.annotation_data_format' YIELD value)q";
inline constexpr std::string_view kDiscoveryVersionQuery5 =
    R"q(SHOW SETTINGS yield value, name WHERE name = "dbms.cluster.discovery.version")q";
inline constexpr std::string_view kClusterUptimeQuery5 =
    R"q(CALL internal.dbms.cluster.uptime() YIELD creation)q";

}  // namespace agent::instance
