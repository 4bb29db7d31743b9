#pragma once

// Self-update: the management server offers a build of the agent in an UpdateRequest. The
// agent takes it only when it is newer and signed with the update key, then swaps it in for
// the running executable and restarts (see strategy.h). Failures before and during the swap
// raise the agent alert "ERR-UPDATE"; a refused signature, an offer that is not newer and a
// cancelled application only log.
//
//   update::Options options{.publicKey = key};
//   update::VerifyAndUpdate(ctx, request, alerts, app::GracefulShutdown(),
//                           manifest::BuildVersion(), manifest::GitRevision(), false, options);
//
// Two requests may run at once; only the files beside the executable separate them: a random
// wait of 0 to 9 s spreads them, and one that then finds "<path>.new" takes the fallback path.

#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "pkg/events/event_handler.h"
#include "pkg/proto/agent.pb.h"
#include "pkg/update/host.h"

namespace agent::update {

struct Options {
  // The public key's base64 line; empty: every offer fails the signature check.
  std::string publicKey = {};
  // Times the random wait; null: the system clock.
  std::shared_ptr<base::Clock> clock = nullptr;
  // A uniform fraction in [0, 1) that picks the wait; null: a random one.
  std::function<double()> fraction = nullptr;
  // Null: RealHost().
  std::shared_ptr<Host> host = nullptr;
};

// Decides on the offer and applies it (see the header comment). `alerts` may be null.
void VerifyAndUpdate(const base::Context& ctx, const UpdateRequest& request,
                     const std::shared_ptr<events::EventHandler>& alerts,
                     const base::Chan<int>& gracefulShutdown, const std::string& version,
                     const std::string& revision, bool startedByServiceCommand,
                     const Options& options);

// Null when no other update is seen. An executable name holding ".old" is answered at once;
// otherwise after a wait of fraction() * 10 whole seconds on `clock` ("canceled" when ctx
// ends first), the presence of "<path>.new" gives "concurrent update in progress".
base::Error mitigateConcurrentUpdate(const base::Context& ctx, const std::string& path,
                                     base::Clock& clock, const std::function<double()>& fraction);

}  // namespace agent::update
