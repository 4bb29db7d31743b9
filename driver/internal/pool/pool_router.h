#pragma once

// What the pool needs of the router: to forget a server that failed, or a writer that lost
// its role. Implemented by the routing-table keeper and by the direct driver's single-address
// router.

#include <string>

namespace zarvo::internal::pool {

class poolRouter {
 public:
  virtual ~poolRouter() = default;
  virtual void InvalidateReader(const std::string& database, const std::string& server) = 0;
  virtual void InvalidateServer(const std::string& server) = 0;
  virtual void InvalidateWriter(const std::string& database, const std::string& server) = 0;
};

}  // namespace zarvo::internal::pool
