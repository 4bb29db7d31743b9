#pragma once

// The routing table as the routing procedure returns it on protocol 3, and on protocol 4
// before 4.3: one record of [time to live, servers].

#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "driver/db/record.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/db/requests.h"

namespace zarvo::internal::vask {

// The table from a record whose first value is an integer (the time to live in seconds) and
// whose second is a list of maps, each with a text "role" and a list of texts "addresses".
// Roles "READ", "ROUTE" and "WRITE" fill Readers, Routers and Writers (a later entry of the
// same role replaces the earlier list); other roles are passed over. All or nothing: any value
// that breaks this shape gives no table. DatabaseName is left empty.
std::optional<internal::db::RoutingTable> parseRoutingTableRecord(const zarvo::db::Record& rec);

// The table from the result `handle` of a routing procedure that `conn` runs: its first record,
// read with Next (its error is returned; no record: "no routing table record"); then Next once
// more, which reads the summary and leaves the connection ready; then the record parsed ("unable
// to parse routing table" when it has not the table's shape).
base::Result<internal::db::RoutingTable> routingTableOfResult(
    const base::Context& ctx, internal::db::Connection& conn,
    const internal::db::StreamHandle& handle);

}  // namespace zarvo::internal::vask
