#pragma once

// What the instance reporter hands to and takes from the instance's other services.

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "pkg/proto/agent-instance-status-message.pb.h"

namespace agent::instance {

// Gives the storage entries of an instance report: one per directory the provider has figures
// for, plus the aggregate. The instance's storage metrics service implements it.
class StorageProvider {
 public:
  virtual ~StorageProvider() = default;

  // `dirs` maps a directory name to its path.
  virtual std::vector<Storage> GetStorage(const base::Context& ctx, const std::string& instanceId,
                                          const std::map<std::string, std::string>& dirs) = 0;
};

// The element of the one-slot queue from the reporter to the query-log service.
struct InterServiceInstanceInfo {
  std::string DbmsId;
};

}  // namespace agent::instance
