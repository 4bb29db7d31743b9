// The reading tasks of the query-log service: the listener-closing task, and the task that
// accepts the appender's connections and reads them one at a time.

#include <algorithm>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/task.h"
#include "pkg/backoff/backoff.h"
#include "pkg/helpers/logger.h"
#include "pkg/services/querylog/framing.h"
#include "pkg/services/querylog/service.h"

namespace agent::services::querylog {
namespace {

int64_t SteadyNanos(base::SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// How often a silent connection looks again for another one waiting.
constexpr base::Duration kSilentLookInterval = base::kSecond;

// Closes `conn` once it has been silent for `limit` while another connection waits in the
// listener. Ends with ctx, or after closing.
void WatchSilence(const base::Context& ctx, const std::shared_ptr<base::Clock>& clock,
                  base::Duration limit, const std::shared_ptr<base::net::Listener>& listener,
                  const std::shared_ptr<base::net::Stream>& conn,
                  const std::shared_ptr<const std::atomic<int64_t>>& heard) {
  for (;;) {
    const base::Duration silent(SteadyNanos(clock->Monotonic()) - heard->load());
    base::Duration next = limit - silent;
    if (silent >= limit) {
      if (listener->Pending()) {
        helpers::Log()
            .Info()
            .Str("remote", conn->RemoteAddr())
            .Dur("silent", silent)
            .Msg("Closing a silent query log connection: another connection is waiting");
        (void)conn->Close();
        return;
      }
      next = std::min(limit, kSilentLookInterval);
    }
    if (clock->Sleep(ctx, next)) return;
  }
}

backoff::Provider AcceptBackoff(std::shared_ptr<base::Clock> clock) {
  backoff::Provider provider = backoff::StrategyProviderOf(
      backoff::Exponential(kAcceptBackoffInitial, kAcceptBackoffMax, kAcceptBackoffJitter));
  provider.WithClock(std::move(clock));
  return provider;
}

}  // namespace

// What the framer finds in a connection, taken by the service.
class Service::Lines final : public LineFramer::Handler {
 public:
  explicit Lines(Service& svc) : svc_(svc) {}

  void Line(std::string_view line) override {
    base::Error err = svc_.unmarshalAndEnqueue(line);
    if (!err) return;
    svc_.droppedIncomingError_.fetch_add(1);
    // Never the line itself: it may hold query literals.
    helpers::Log()
        .Warn()
        .Uint("length", line.size())
        .Msgf("failed to unmarshal incoming RawQueryLogMessage: %s", err);
  }

  bool TryWhole(std::string_view text) override { return !svc_.unmarshalAndEnqueue(text); }

  void TooLong(size_t seen) override {
    svc_.droppedIncomingError_.fetch_add(1);
    helpers::Log()
        .Warn()
        .Uint("length", seen)
        .Uint("limit", kMaxLineBytes)
        .Msg("Dropping a query log line longer than the limit");
  }

 private:
  Service& svc_;
};

base::Error Service::receive(const base::Context& ctx,
                             std::shared_ptr<base::net::Listener> listener) {
  helpers::Log().Info().Msgf("Log ingester loop started on port %d", port_);
  const base::Chan<bool> connClosed(0);
  std::shared_ptr<Service> self = shared_from_this();
  if (base::Error err = base::Go("querylog-close", [self, ctx, listener, connClosed] {
        self->closeListenerAtEnd(ctx, listener, connClosed);
      })) {
    return err;
  }
  if (base::Error err = base::Go("querylog-read", [self, ctx, listener, connClosed] {
        self->acceptAndRead(ctx, listener);
        connClosed.Close();
      })) {
    connClosed.Close();
    return err;
  }
  return nullptr;
}

void Service::closeListenerAtEnd(const base::Context& ctx,
                                 std::shared_ptr<base::net::Listener> listener,
                                 base::Chan<bool> connClosed) {
  (void)connClosed.Recv(ctx);
  // The reading task ends only with the context, so both may be over by now; the listener
  // is closed whenever the context has ended.
  if (!ctx.IsDone()) return;
  if (base::Error err = listener->Close()) {
    helpers::Log().Error().Err(err).Msg("failed to close log ingest listener connection");
  }
}

void Service::raiseAcceptAlert(std::string_view explanation) {
  eventHandler_->SendError(kAcceptAlert, "Could not connect to query logs", explanation,
                           "Please verify log4j and query log configuration");
}

bool Service::wait(const base::Context& ctx, base::Duration d) { return !clock_->Sleep(ctx, d); }

void Service::acceptAndRead(const base::Context& ctx,
                            std::shared_ptr<base::net::Listener> listener) {
  const backoff::Provider provider = AcceptBackoff(clock_);
  backoff::Counter counter = provider.New();
  for (;;) {
    base::Result<std::unique_ptr<base::net::Stream>> accepted = listener->Accept(ctx);
    // The end of the context ends the task quietly: it is no failure to connect.
    if (ctx.IsDone()) {
      if (accepted) (void)(*accepted)->Close();
      return;
    }
    if (!accepted) {
      const base::Error err = accepted.error();
      helpers::Log().Warn().Msgf("Log ingester Accept error: %s", err);
      raiseAcceptAlert(base::Sprintf("Failed to accept log4j connection for query logs: %s", err));
      // Unlimited retries: the counter always gives a delay.
      const base::Result<base::Duration> delay = counter.Backoff();
      if (!wait(ctx, delay ? *delay : kAcceptBackoffMax)) return;
      continue;
    }
    const std::shared_ptr<base::net::Stream> conn = std::move(*accepted);
    eventHandler_->RetractAlert(kAcceptAlert);
    counter = provider.New();

    base::Result<instance::AnnotationDataFormat> format = determineAnnotationDataFormat(ctx);
    if (!format) {
      (void)conn->Close();
      if (ctx.IsDone()) return;
      helpers::Log().Error().Err(format.error()).Msg("failed to determine annotation data setting");
      raiseAcceptAlert(
          base::Sprintf("Failed to determine annotation data setting: %s", format.error()));
      const base::Result<base::Duration> delay = counter.Backoff();
      if (!wait(ctx, delay ? *delay : kAcceptBackoffInitial)) return;
      continue;
    }
    annotationDataFormat_ = *format;
    eventHandler_->RetractAlert(kAcceptAlert);
    readConnection(ctx, listener, conn);
    (void)conn->Close();
  }
}

void Service::readConnection(const base::Context& ctx,
                             const std::shared_ptr<base::net::Listener>& listener,
                             const std::shared_ptr<base::net::Stream>& conn) {
  std::vector<uint8_t> buf(kReadBufferBytes);
  LineFramer framer;
  Lines lines(*this);
  base::SteadyTime lastRead = clock_->Monotonic();
  const auto heard = std::make_shared<std::atomic<int64_t>>(SteadyNanos(lastRead));

  // The watch over the connection's silence ends with the connection.
  base::Context watchCtx;
  base::CancelFunc stopWatch;
  std::tie(watchCtx, stopWatch) = base::WithCancel(ctx);
  const base::Chan<bool> watchEnded(0);
  const base::Error watchErr =
      base::Go("querylog-silence",
               [watchCtx = watchCtx, clock = clock_, limit = silentConnectionLimit_, listener, conn,
                heard = std::shared_ptr<const std::atomic<int64_t>>(heard), watchEnded] {
                 WatchSilence(watchCtx, clock, limit, listener, conn, heard);
                 watchEnded.Close();
               });
  if (watchErr) {
    // Reading goes on; only the hand-over to a waiting connection is lost.
    helpers::Log().Warn().Err(watchErr).Msg("Unable to watch the query log connection's silence");
    watchEnded.Close();
  }

  for (;;) {
    const base::net::IoResult r = conn->Read(ctx, std::span(buf));
    if (r.err) {
      if (!cooldown_ && !ctx.IsDone()) framer.Finish(lines);
      helpers::Log().Info().Msgf("Error reading: %s", r.err);
      break;
    }
    const base::SteadyTime now = clock_->Monotonic();
    heard->store(SteadyNanos(now));
    const std::string_view data(reinterpret_cast<const char*>(buf.data()), r.n);
    if (cooldown_) {
      framer.Discard(data);
      droppedIncomingBufferFull_.fetch_add(1);
      if (base::Duration(now - lastRead) > kCooldown) cooldown_ = false;
      continue;
    }
    lastRead = now;
    framer.Feed(data, lines);
  }
  stopWatch();
  (void)watchEnded.Recv(base::Background());
}

}  // namespace agent::services::querylog
