#include "cmd/agent/signal_context.h"

#include "base/chan.h"
#include "base/task.h"
#include "pkg/app/process.h"

namespace agent::cmd {

std::pair<base::Context, base::CancelFunc> SignalContext(const base::Context& parent,
                                                         const std::vector<int>& signals) {
  auto [ctx, cancel] = base::WithCancel(parent);
  std::shared_ptr<base::SignalHub> hub = app::Signals();
  if (!hub) return {ctx, cancel};
  base::Chan<int> ch(1);
  if (base::Error err = hub->Notify(ch, signals)) return {ctx, cancel};
  // Ends with the context, so nothing waits for it at process end.
  base::Go("signal context", [hub, ch, ctx = ctx, cancel = cancel] {
    if (ch.Recv(ctx)) cancel();
    hub->StopNotify(ch);
  });
  return {ctx, cancel};
}

}  // namespace agent::cmd
