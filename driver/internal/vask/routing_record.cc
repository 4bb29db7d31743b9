/*
 * Reads the answer of a routing procedure from a connection and turns it into a routing table.
 * routingTableOfResult does the reading and passes the record to parseRoutingTableRecord, which
 * checks each value's type before using it and gives up at the first mismatch.
 */
#include "driver/internal/vask/routing_record.h"

#include <string>
#include <utility>
#include <vector>

namespace zarvo::internal::vask {

std::optional<internal::db::RoutingTable> parseRoutingTableRecord(const zarvo::db::Record& rec) {
  // Values after the second are ignored.
  if (rec.Values.size() < 2) return std::nullopt;
  const int64_t* ttl = rec.Values[0].As<int64_t>();
  const dbtype::List* servers = rec.Values[1].As<dbtype::List>();
  if (ttl == nullptr || servers == nullptr) return std::nullopt;
  internal::db::RoutingTable rt;
  rt.TimeToLive = *ttl;
  for (const dbtype::Value& server : *servers) {
    const dbtype::Map* m = server.As<dbtype::Map>();
    if (m == nullptr) return std::nullopt;
    const auto role_it = m->find("role");
    const auto addresses_it = m->find("addresses");
    if (role_it == m->end() || addresses_it == m->end()) return std::nullopt;
    const std::string* role = role_it->second.As<std::string>();
    const dbtype::List* list = addresses_it->second.As<dbtype::List>();
    if (role == nullptr || list == nullptr) return std::nullopt;
    std::vector<std::string> addresses;
    addresses.reserve(list->size());
    for (const dbtype::Value& a : *list) {
      const std::string* text = a.As<std::string>();
      if (text == nullptr) return std::nullopt;
      addresses.push_back(*text);
    }
    // The role is looked at only after the entry's addresses were checked, so a malformed entry
    // spoils the table even when its role is one that is passed over.
    if (*role == "READ") {
      rt.Readers = std::move(addresses);
    } else if (*role == "ROUTE") {
      rt.Routers = std::move(addresses);
    } else if (*role == "WRITE") {
      rt.Writers = std::move(addresses);
    }
  }
  return rt;
}

base::Result<internal::db::RoutingTable> routingTableOfResult(
    const base::Context& ctx, internal::db::Connection& conn,
    const internal::db::StreamHandle& handle) {
  internal::db::NextResult first = conn.Next(ctx, handle);
  // Both early returns skip the second Next: it is made only once a record has arrived.
  if (first.Err) return first.Err;
  if (!first.Record) return base::New("no routing table record");
  // The summary: its outcome does not change the table.
  (void)conn.Next(ctx, handle);
  // Parsing waits until the summary was read, so a record of the wrong shape does not leave the
  // result half read on the connection.
  std::optional<internal::db::RoutingTable> table = parseRoutingTableRecord(*first.Record);
  if (!table) return base::New("unable to parse routing table");
  return std::move(*table);
}

}  // namespace zarvo::internal::vask
