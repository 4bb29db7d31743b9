#pragma once

// The decoded forms of the server's answers that are not records or failures: the metadata of
// one SUCCESS, and IGNORED. A hydrator keeps one of each and hands the same object out for
// every such message, so a caller copies what it keeps before the next message is decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fmt_value.h"
#include "driver/db/summary.h"
#include "driver/dbtype/value.h"
#include "driver/internal/db/requests.h"

namespace zarvo::internal::vask {

// Prints a routing table field by field as "%#v" shows a record; the table itself is plain
// data of the connection contract.
struct routingTableFmt {
  const internal::db::RoutingTable* rt;
  auto FmtFields() const {
    return base::Fields("TimeToLive", rt->TimeToLive, "DatabaseName", rt->DatabaseName, "Routers",
                        rt->Routers, "Readers", rt->Readers, "Writers", rt->Writers);
  }
  static constexpr std::string_view kFmtTypeName = "db.RoutingTable";
};

struct success {
  std::vector<std::string> fields;  // the result's field names
  int64_t tfirst = -1;              // ms until the first record was available; -1: not sent
  int64_t qid = -1;                 // the server's query id; -1: not sent
  std::string bookmark;
  std::string connectionId;  // the id the server gave the connection
  std::string server;        // the server's agent text
  std::string db;            // the database name
  bool hasMore = false;      // more records wait to be pulled
  int64_t tlast = -1;        // ms to consume the result; -1: not sent
  zarvo::db::StatementType qtype = zarvo::db::StatementType::kUnknown;
  // The update statistics: integers, except "contains-updates" and "contains-system-updates",
  // which are booleans. Empty when the server sent none.
  dbtype::Map counters;
  std::optional<zarvo::db::Plan> plan;
  std::optional<zarvo::db::ProfiledPlan> profile;
  std::optional<std::vector<zarvo::db::Notification>> notifications;  // absent when not sent
  std::optional<std::vector<zarvo::db::GqlStatusObject>> statuses;
  std::optional<internal::db::RoutingTable> routingTable;
  // The server's hints ("connection.recv_timeout_seconds", "telemetry.enabled", ...).
  dbtype::Map configurationHints;
  std::vector<std::string> patches;  // the protocol patches the server agreed to ("utc")

  // The summary fields that come from the metadata: counters and update flags, bookmark,
  // statement type, TLast, plan, profile, notifications, GQL statuses and database. The
  // connection fills the rest. The summary owns copies of all of it.
  zarvo::db::Summary summary() const;

  // The record in "%#v" form, then for each of plan, profile and routing table that is present
  // " \nplan: %#v", " \nprofile: %#v" or " \nrouting table: %#v"; for logs and diagnostics.
  std::string String() const;

  auto FmtFields() const {
    return base::Fields(
        "fields", fields, "tfirst", tfirst, "qid", qid, "bookmark", bookmark, "connectionId",
        connectionId, "server", server, "db", db, "hasMore", hasMore, "tlast", tlast, "qtype",
        static_cast<int>(qtype), "counters", counters, "plan", plan, "profile", profile,
        "notifications", notifications, "statuses", statuses, "routingTable",
        routingTable ? std::optional<routingTableFmt>(routingTableFmt{&*routingTable})
                     : std::nullopt,
        "configurationHints", configurationHints, "patches", patches);
  }
  static constexpr std::string_view kFmtTypeName = "vask.success";
};

// The server ignored a request (after an earlier failure).
struct ignored {};

}  // namespace zarvo::internal::vask
