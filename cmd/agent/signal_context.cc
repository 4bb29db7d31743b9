#include "cmd/agent/signal_context.h"

#include "base/chan.h"
#include "base/task.h"
#include "pkg/app/process.h"
#include "pkg/helpers/logger.h"

namespace agent::cmd {

std::pair<base::Context, base::CancelFunc> SignalContext(const base::Context& parent,
                                                         const std::vector<int>& signals) {
  auto [ctx, cancel] = base::WithCancel(parent);
  std::shared_ptr<base::SignalHub> hub = app::Signals();
  if (!hub) return {ctx, cancel};
  base::Chan<int> ch(1);
  if (base::Error err = hub->Notify(ch, signals)) return {ctx, cancel};
  // Ends with the context, so nothing waits for it at process end.
  if (base::Error err = base::Go("signal context", [hub, ch, ctx = ctx, cancel = cancel] {
        if (ch.Recv(ctx)) cancel();
        hub->StopNotify(ch);
      })) {
    // Without it no signal could stop the command: stopping now beats running unstoppable.
    hub->StopNotify(ch);
    helpers::Log().Fatal().Err(err).Msg("unable to watch for signals");
  }
  return {ctx, cancel};
}

}  // namespace agent::cmd
