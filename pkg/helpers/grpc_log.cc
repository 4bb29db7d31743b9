#include "pkg/helpers/grpc_log.h"

#include <grpc/support/log.h>

#include <string_view>

#include "pkg/helpers/logger.h"

namespace agent::helpers {
namespace {

Level LevelOf(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return Level::kDebug;
    case GPR_LOG_SEVERITY_INFO:
      return Level::kInfo;
    // Errors land here, as would any severity not listed above.
    default:
      return Level::kError;
  }
}

void Forward(gpr_log_func_args* args) {
  Event e = Log().At(LevelOf(args->severity));
  // Spares a dropped line the path cutting and formatting.
  if (!e.Enabled()) return;
  std::string_view file = args->file != nullptr ? args->file : "";
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  e.Str("caller", base::Sprintf("%s:%d", file, args->line))
      .Msg(args->message != nullptr ? args->message : "");
}

}  // namespace

void RouteGrpcLogs() { gpr_set_log_function(Forward); }

}  // namespace agent::helpers
