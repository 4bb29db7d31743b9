#pragma once

// What the metrics collectors ask of an instance. The instance (pkg/instance) implements all
// three; they live here, in a target that depends on nothing, because the metrics service
// depends on the instance package.

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace agent::metrics {

// The instance's directories by name (server directories, and "data/%s" and
// "transactions/%s" per database).
class DirectoryProvider {
 public:
  virtual ~DirectoryProvider() = default;
  virtual base::Result<std::map<std::string, std::string>> GetDirectories(
      const base::Context& ctx) = 0;
  // The instance key.
  virtual std::string Id() const = 0;
};

// The instance's store files: "%s.nodestore", "%s.propertystore" and "%s.relationshipstore"
// per database, each to the list of that store's file paths.
class StoreFileProvider {
 public:
  virtual ~StoreFileProvider() = default;
  virtual base::Result<std::map<std::string, std::vector<std::string>>> GetStoreFiles(
      const base::Context& ctx) = 0;
  virtual std::string Id() const = 0;
};

// Where the instance serves its metrics, and how their names are formed.
struct MetricsEndpointConfig {
  std::string Endpoint;  // the endpoint URL
  bool NamespacesEnabled = false;
  std::string Prefix;
};

class ZarvoMetricsConfigProvider {
 public:
  virtual ~ZarvoMetricsConfigProvider() = default;
  virtual base::Result<MetricsEndpointConfig> GetMetricsConfig(const base::Context& ctx) = 0;
  virtual std::string Id() const = 0;
};

}  // namespace agent::metrics
