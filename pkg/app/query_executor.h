#pragma once

// The message loop's QueryExecutor over an instance's remote-execution service, so that
// services/exec needs nothing of the application.

#include <memory>

#include "pkg/app/app.h"
#include "pkg/services/exec/service.h"

namespace agent::app {

std::shared_ptr<QueryExecutor> NewQueryExecutor(std::shared_ptr<services::exec::Service> svc);

}  // namespace agent::app
