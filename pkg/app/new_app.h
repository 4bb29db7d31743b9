#pragma once

// The assembly of the whole agent as one App: the runtime service settings with their
// defaults, the loaded and validated configuration, the link to the management server, the
// agent's alert handler and connected callback, each instance's alert handler, database access
// service, reporter and storage metrics service, the agent's host metrics service and the ping
// service. The order in which components are added is the start order (reversed, the stop
// order): the link first, the ping service last.
//
//   auto app = app::NewApp({app::AsService(), app::WithInitConfig(registered)});
//   if (!app) ... "unable to initialise application" ...
//   (*app)->Start(); (*app)->waitForCompletion();
//
// NewApp only creates: nothing is started, and on an error everything made so far is dropped.

#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "pkg/app/app.h"
#include "pkg/config/config.h"
#include "pkg/services/comm/service.h"

namespace agent::app {

// Adjusts the App before the configuration is loaded.
using Options = std::function<void(App&)>;

// The initial configuration that loading completes (self-registration's result); null leaves
// the empty one.
Options WithInitConfig(std::shared_ptr<config::Config> cfg);
// Marks the application as running under the service command.
Options AsService();

// Builds the App under the application context, applying `options` in order, then: loads the
// configuration onto the App's initial one, validates it ("invalid configuration: %w"), makes
// the link (createCommunicationsService), the agent's alert handler, the connected callback,
// the self-update (with the configuration's update key, else the built-in one), per instance
// (keyed "<client id>:<instance name>") its alert handler, database access service, remote
// execution, reporter, storage metrics service (the reporter's storage provider), database
// metrics service and, with a query-log port, query-log service, then the agent's metrics
// service (CPU, memory) and the ping service.
base::Result<std::shared_ptr<App>> NewApp(const std::vector<Options>& options = {});

// The link for a validated configuration: trusts the TrustedCerts file when one is set and
// sizes the outgoing queue by OutgoingBufferSize when it is positive. A failure gives
// "unable to construct communications service: %w".
base::Result<std::shared_ptr<services::comm::Service>> createCommunicationsService(
    const config::Config& cfg);

}  // namespace agent::app
