/*
 * Walks the configuration records in a fixed order, appending the fields of each to one parameter
 * list and stopping at the first error.
 */
#include "pkg/events/config_listing.h"

namespace agent::events {

base::Result<ConfigurationListing> configToConfigurationListing(const config::Config& cfg) {
  ConfigurationListing listing;
  auto* params = listing.mutable_parameters();
  if (base::Error err = reflectStringStruct(cfg.Server, params, "CONFIG_SERVER")) {
    return err;
  }
  if (base::Error err = reflectStringStruct(cfg.Token, params, "CONFIG_TOKEN")) {
    return err;
  }
  if (base::Error err = reflectStringStruct(cfg.TLS, params, "CONFIG_TLS")) {
    return err;
  }
  for (size_t i = 0; i < cfg.Instances.size(); ++i) {
    const std::string prefix = base::Sprintf(config::kInstanceEnvPrefixFormat, i + 1);
    // An error drops the parameters already collected, because only the error is returned and the
    // local listing goes away.
    if (base::Error err = reflectStringStruct(cfg.Instances[i], params, prefix)) {
      return err;
    }
  }
  return listing;
}

}  // namespace agent::events
