#pragma once

// gRPC's own log lines (which it would otherwise print to standard error in a form of its own)
// go through the process logger, so that they reach every writer, the log file included, in
// the records' form:
//
//   gRPC ERROR -> error, INFO -> info, DEBUG -> debug, with the field "caller" ("file.cc:123").
//
// Which lines gRPC hands over is still its own setting (GRPC_VERBOSITY, errors only by
// default); the process's minimum level applies on top.

namespace agent::helpers {

// Installs the hook; call before gRPC is initialised so that no line escapes it.
void RouteGrpcLogs();

}  // namespace agent::helpers
