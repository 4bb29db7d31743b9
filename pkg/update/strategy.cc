/*
 * Applies an offered build in one of four ways. The console strategies put the binary on disk,
 * start it through reloadProcess and leave this process to end by the queued SIGINT; the service
 * strategies start nothing and call the host's ServiceRestart. In each strategy that writes, the
 * write comes first, and its failure returns before anything is restarted.
 */
#include "pkg/update/strategy.h"

#include "base/fmt.h"
#include "base/path.h"
#include "base/uuid.h"
#include "pkg/helpers/logger.h"
#include "pkg/update/files.h"
#include "pkg/update/reload.h"

namespace agent::update {

base::Error RegularUpdate::PerformUpdate(const base::Context& ctx, const UpdateRequest& request,
                                         const base::Chan<int>& gracefulShutdown,
                                         const std::string& path) {
  const helpers::Logger& log = helpers::Log();
  log.Info().Msg("All checks passed - applying update..");
  if (base::Error err = replaceBinary(host_, path, request.binary())) {
    log.Error().Err(err).Msg("update request failed: failed to replace binary");
    return base::Errorf("Agent update failed: %s", err.Message());
  }
  log.Info().Msg("Updated binary applied");
  log.Info().Msg("Restarting to new binary..");
  // The new build is already at `path` here. SIGINT is queued only after a successful start, so on
  // an error this process keeps running.
  if (base::Error err = reloadProcess(ctx, path, gracefulShutdown)) {
    log.Error().Err(err).Msg("Failed to restart agent");
    return base::Errorf("Initiating new agent failed: %s", err.Message());
  }
  return nullptr;
}

base::Error FallbackUpdate::PerformUpdate(const base::Context& ctx, const UpdateRequest& request,
                                          const base::Chan<int>& gracefulShutdown,
                                          const std::string& path) {
  const helpers::Logger& log = helpers::Log();
  log.Info().Msg("Detected concurrent update - applying fallback strategy");
  // The fresh UUID keeps the name clear of files left by other updates. As the file sits beside
  // the executable, reloadProcess gives the new process the same working directory as a regular
  // update would.
  const std::string file =
      base::path::Join(base::path::Dir(path), base::Sprintf("temp%s", base::NewUUID()));
  if (base::Error err = writeBinaryFile(file, request.binary())) {
    log.Error().Err(err).Msg("update request failed: failed to write binary");
    return base::Errorf("Agent update failed: %s", err.Message());
  }
  log.Info().Msg("Updated binary written");
  log.Info().Msg("Restarting to new binary..");
  // Starts the file just written, not `path`, which may be in the middle of another update.
  if (base::Error err = reloadProcess(ctx, file, gracefulShutdown)) {
    log.Error().Err(err).Msg("Failed to restart agent");
    return base::Errorf("Initiating new agent failed: %s", err.Message());
  }
  return nullptr;
}

base::Error ServiceUpdate::PerformUpdate(const base::Context& ctx, const UpdateRequest& request,
                                         const base::Chan<int>& gracefulShutdown,
                                         const std::string& path) {
  const helpers::Logger& log = helpers::Log();
  log.Info().Msg("Service mode - applying update..");
  if (base::Error err = replaceBinary(host_, path, request.binary())) {
    log.Error().Err(err).Msg("update request failed: failed to replace binary");
    return base::Errorf("Agent update failed: %s", err.Message());
  }
  // The swap must be done by now, since the service manager starts whatever is at `path`. The
  // graceful shutdown queue is not used.
  host_.ServiceRestart();
  return nullptr;
}

base::Error OnlyRestart::PerformUpdate(const base::Context& ctx, const UpdateRequest& request,
                                       const base::Chan<int>& gracefulShutdown,
                                       const std::string& path) {
  helpers::Log().Info().Msg("Detected concurrent update in service mode - restarting");
  // The request's binary is left unused: the restart picks up whatever the executable is by then.
  host_.ServiceRestart();
  return nullptr;
}

}  // namespace agent::update
