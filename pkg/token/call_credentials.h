#pragma once

// The token credentials as gRPC per-call credentials: gRPC asks them for the metadata of every
// call it opens on a channel built with them.

#include <grpcpp/security/credentials.h>

#include <memory>

#include "base/context.h"
#include "pkg/token/token.h"

namespace agent::token {

// Per-call credentials backed by `creds`. Token requests made for the calls are bound to `ctx`
// (gRPC gives the plugin no context of its own), so ending `ctx` ends a request in flight. A
// failure fails the opening call with UNAUTHENTICATED and the error's text; the error itself
// stays readable through creds->LastError().
std::shared_ptr<grpc::CallCredentials> NewCallCredentials(std::shared_ptr<token> creds,
                                                          base::Context ctx);

}  // namespace agent::token
