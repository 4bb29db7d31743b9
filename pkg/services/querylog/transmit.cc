// The processor task, its timer, and the transmitter task of the query-log service.

#include <utility>

#include "base/fmt.h"
#include "base/select.h"
#include "base/task.h"
#include "base/uuid.h"
#include "pkg/helpers/logger.h"
#include "pkg/services/querylog/service.h"

namespace agent::services::querylog {

namespace {

constexpr std::string_view kParseAlert = "FAILED_QUERYLOG_PARSE";
// Events taken from the incoming queue per wait, at most.
constexpr int kEventBurst = 64;

}  // namespace

base::Error Service::process(const base::Context& ctx) {
  helpers::Log().Info().Msg("Starting log processor");
  std::shared_ptr<Service> self = shared_from_this();
  return base::Go("querylog-process", [self, ctx] { self->processLoop(ctx); });
}

base::Error Service::transmit(const base::Context& ctx) {
  std::shared_ptr<Service> self = shared_from_this();
  return base::Go("querylog-transmit", [self, ctx] { self->transmitLoop(ctx); });
}

void Service::processLoop(const base::Context& ctx) {
  // Events wait in the incoming queue until the instance has told its DBMS id; the first one
  // stays for the life of the service.
  if (!infoFromInstance_) {
    base::RecvResult<instance::InterServiceInstanceInfo> info = fromInstanceSvc_.Recv(ctx);
    if (!info) return;
    infoFromInstance_ = std::move(*info);
  }
  Processor& p = *processor_;
  p.startBatch(*this, infoFromInstance_->DbmsId);
  p.dueNanos.store((p.lastSent + maxTransmissionDelay_).time_since_epoch().count());

  // The timer runs as a task of its own on the service's clock; a tick only asks the loop to
  // look at the time, so a stale one does nothing.
  const base::Chan<bool> ticks(1);
  std::shared_ptr<Service> self = shared_from_this();
  if (base::Error err =
          base::Go("querylog-timer", [self, ctx, ticks] { self->timerLoop(ctx, ticks); })) {
    helpers::Log().Error().Err(err).Msg("unable to start the query log timer");
    return;
  }

  const base::Chan<IncomingEvent>& incoming = rawMessages_.Chan();
  while (!p.stopped) {
    base::RecvResult<IncomingEvent> ev;
    base::RecvResult<bool> tick;
    switch (base::Select(ctx, base::OnRecv(incoming, &ev), base::OnRecv(ticks, &tick))) {
      case 0: {
        if (!ev) return;
        processOne(ctx, ev->Msg);
        // Take what else is queued without waiting, a bounded number so that the timer is
        // still heard under a steady stream.
        for (int more = 0; more < kEventBurst && !p.stopped; ++more) {
          base::RecvResult<IncomingEvent> next = incoming.TryRecv();
          if (!next) break;
          processOne(ctx, next->Msg);
        }
        break;
      }
      case 1:
        if (base::Since(clock_->Now(), p.lastSent) >= maxTransmissionDelay_) {
          p.transmitCurrent(*this, ctx);
        }
        break;
      default:
        // The working batch and the queued ones are dropped.
        return;
    }
  }
}

void Service::processOne(const base::Context& ctx, instance::RawQueryLogMessage& msg) {
  base::Error err = processor_->processMessage(*this, ctx, msg);
  if (!err) return;
  eventHandler_->SendError(kParseAlert, "Failed to parse a query log message",
                           base::Sprintf("Failed to parse a query log message: %s", err), "");
  helpers::Log().Error().Msg(err.Message());
  droppedProcessingError_.fetch_add(1);
}

void Service::timerLoop(const base::Context& ctx, const base::Chan<bool>& ticks) {
  for (;;) {
    const base::Time due{std::chrono::nanoseconds(processor_->dueNanos.load())};
    const base::Duration left = base::Since(due, clock_->Now());
    if (left > base::Duration()) {
      if (clock_->Sleep(ctx, left)) return;
      continue;
    }
    if (ticks.Send(ctx, true)) return;
  }
}

void Service::transmitLoop(const base::Context& ctx) {
  for (;;) {
    // Other producers share the outgoing queue: leave them room.
    while (out_.Len() > kOutgoingHoldBack) {
      if (clock_->Sleep(ctx, kOutgoingLookInterval)) return;
    }
    base::RecvResult<Batch> batch = processor_->out.Recv(ctx);
    if (!batch) return;
    auto msg = std::make_shared<AgentMessage>();
    msg->set_id(base::NewUUID());
    msg->mutable_query_log_message_list()->Swap(batch->get());
    if (out_.Send(ctx, std::move(msg))) return;
  }
}

}  // namespace agent::services::querylog
