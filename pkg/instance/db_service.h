#pragma once

// DBService: the reads that the query runners and the instance reporter make against one
// instance's database. The instance's database access service (pkg/services/db) implements it;
// tests use FakeDBService (fake_db_service_testing.h).
//
// `db` names the database; empty means the user's default database, "system" the server's
// system database. Records handed out may be shared with other callers (a memoised read hands
// the same records to everyone who hits its entry): treat them as read-only.

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/dbtype/value.h"
#include "driver/zarvo/result.h"

namespace agent::instance {

class DBService {
 public:
  virtual ~DBService() = default;

  // Every record of the query; an empty list when it gave none.
  virtual base::Result<std::vector<zarvo::RecordPtr>> ReadMultiple(
      const base::Context& ctx, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params) = 0;
  // The query's one record; an error when it gave none or more than one.
  virtual base::Result<zarvo::RecordPtr> ReadSingle(const base::Context& ctx, std::string_view db,
                                                    std::string_view query,
                                                    const zarvo::dbtype::Map& params) = 0;
  // As ReadMultiple and ReadSingle, answered from a five-minute memo when they can.
  virtual base::Result<std::vector<zarvo::RecordPtr>> WithMemoReadMultiple(
      const base::Context& ctx, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params) = 0;
  virtual base::Result<zarvo::RecordPtr> WithMemoReadSingle(const base::Context& ctx,
                                                            std::string_view db,
                                                            std::string_view query,
                                                            const zarvo::dbtype::Map& params) = 0;
};

}  // namespace agent::instance
