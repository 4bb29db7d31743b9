/*
 * Decides whether an offered build is applied, and how. VerifyAndUpdate compares versions, checks
 * the signature, finds the executable, waits a random moment while looking for another update,
 * then picks a strategy and runs it. Each step can end the call, and nothing is written or
 * restarted before the signature has verified. Results go to the log and, for some failures, to an
 * alert, which a later successful update retracts by its key.
 */
#include "pkg/update/update.h"

#include <sys/stat.h>

#include <cerrno>
#include <random>

#include "base/duration.h"
#include "base/fmt.h"
#include "base/path.h"
#include "pkg/helpers/logger.h"
#include "pkg/update/signature.h"
#include "pkg/update/strategy.h"
#include "pkg/update/version.h"

namespace agent::update {
namespace {

constexpr std::string_view kAlertKey = "ERR-UPDATE";
constexpr std::string_view kAlertTitle = "Agent update failed";

double RandomFraction() {
  // Each thread seeds its own engine once, on first use, so calls need no lock. The result is at
  // least 0 and below 1.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

void Alert(const std::shared_ptr<events::EventHandler>& alerts, std::string_view explanation,
           std::string_view hint) {
  if (alerts) alerts->SendAlert(Severity::ERROR, kAlertKey, kAlertTitle, explanation, hint);
}

}  // namespace

base::Error mitigateConcurrentUpdate(const base::Context& ctx, const std::string& path,
                                     base::Clock& clock, const std::function<double()>& fraction) {
  // A build that runs under the name it was moved aside to was started by a swap that did not
  // finish.
  if (base::path::Base(path).find(".old") != std::string::npos) {
    return base::Errorf(
        "Executable file name (%s) contains '.old' - part of ongoing or failed update", path);
  }
  // The cast drops the fraction, so the wait is a whole number of seconds from 0 to 9: 0.37 gives
  // 3.7 and then 3.
  const auto seconds = static_cast<int64_t>(fraction() * 10);
  // Either a failed sleep or an ended context counts as canceled, so a context that ends just as
  // the sleep completes is noticed as well.
  if (clock.Sleep(ctx, base::Duration::FromSeconds(seconds)) || ctx.Err()) {
    return base::New("canceled");
  }
  struct stat st;
  const std::string newName = path + ".new";
  // Only a definite "no such file" means no other update. Any other lstat failure counts as one in
  // progress, and so does a dangling symbolic link, because lstat does not follow it. Looking
  // after the wait also catches a file that appeared meanwhile.
  if (lstat(newName.c_str(), &st) != 0 && errno == ENOENT) return nullptr;
  return base::New("concurrent update in progress");
}

void VerifyAndUpdate(const base::Context& ctx, const UpdateRequest& request,
                     const std::shared_ptr<events::EventHandler>& alerts,
                     const base::Chan<int>& gracefulShutdown, const std::string& version,
                     const std::string& revision, bool startedByServiceCommand,
                     const Options& options) {
  const helpers::Logger& log = helpers::Log();
  log.Info().Msg("Update called");
  const std::string& offered = request.agent_manifest().version();
  const std::string& offeredRevision = request.agent_manifest().revision();
  log.Info().Msgf("Have version: <%s> Offered version: <%s>", version, offered);

  // Negative means the running agent is older than the offer, the one result that goes on to the
  // update; 0 and positive values return below.
  base::Result<int> order = compareVersions(version, offered, revision, offeredRevision);
  if (!order) {
    log.Error()
        .Err(order.error())
        .Msg("Update request failed: failed to compare current and offered versions");
    Alert(alerts,
          base::Sprintf("Agent update failed: Failed to compare current agent version to offered "
                        "agent version: %s",
                        order.error().Message()),
          "Please install the latest agent manually");
    return;
  }
  if (*order == 0) {
    log.Info().Msg("Agent version is already up-to-date with latest offered version");
    return;
  }
  if (*order > 0) {
    log.Warn().Msg(
        "Current agent version is newer than what is offered by update request from server - not "
        "updating");
    return;
  }

  log.Info().Msg("Version is newer - verifying signature");
  // Must stay ahead of the strategies, which write and start request.binary() without checking it
  // again.
  if (base::Error err = VerifySignature(request.binary(), request.signature(), options.publicKey)) {
    log.Error().Err(err).Msg("Update failed signature check");
    return;
  }

  Host& host = options.host ? *options.host : *RealHost();
  base::Result<std::string> path = host.ExecutablePath();
  if (!path) {
    log.Error().Err(path.error()).Msg("Update request failed: failed to get executable file path");
    Alert(alerts, base::Sprintf("Agent update failed: %s", path.error().Message()),
          "Please install the latest agent manually");
    return;
  }

  base::Clock& clock = options.clock ? *options.clock : *base::RealClock();
  // Any error counts as another update, the '.old' name included; its text is dropped.
  // Cancellation gives an error as well, so the context is tested next, or a shutdown would be
  // taken for a concurrent update and start the fallback.
  const bool another = static_cast<bool>(mitigateConcurrentUpdate(
      ctx, *path, clock, options.fraction ? options.fraction : RandomFraction));
  if (ctx.Err()) return;

  std::unique_ptr<Strategy> strategy;
  if (startedByServiceCommand) {
    // The two arms make unrelated unique_ptr types, so one is converted to the base type by hand
    // to give the conditional a common type.
    strategy = another ? std::unique_ptr<Strategy>(std::make_unique<OnlyRestart>(host))
                       : std::make_unique<ServiceUpdate>(host);
  } else {
    strategy = another ? std::unique_ptr<Strategy>(std::make_unique<FallbackUpdate>())
                       : std::make_unique<RegularUpdate>(host);
  }
  if (base::Error err = strategy->PerformUpdate(ctx, request, gracefulShutdown, *path)) {
    // The strategy has already logged the error; its text is used unchanged as the alert's
    // explanation.
    Alert(alerts, err.Message(), "Please update the agent manually");
    return;
  }
  // Clears an alert raised under the same key by an earlier failed attempt. In service mode this
  // is reached only if the host's ServiceRestart returns.
  if (alerts) alerts->RetractAlert(kAlertKey);
}

}  // namespace agent::update
