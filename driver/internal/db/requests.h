#pragma once

// What a Connection hands back about routing: the servers that route, read and write for a
// database, and for how long that answer holds.

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo::internal::db {

struct RoutingTable {
  int64_t TimeToLive = 0;  // seconds
  std::string DatabaseName;
  std::vector<std::string> Routers;
  std::vector<std::string> Readers;
  std::vector<std::string> Writers;
};

}  // namespace zarvo::internal::db
