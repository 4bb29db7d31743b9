#pragma once

// A context that ends on the first of some signals, or when its cancel function is called.

#include <utility>
#include <vector>

#include "base/context.h"

namespace agent::cmd {

// A child of `parent` cancelled by the first of `signals` (delivered through the process's
// signal hub; see app::Init) or by the returned function, whichever comes first. Without a hub
// (app::Init not run) only the function and the parent end it.
std::pair<base::Context, base::CancelFunc> SignalContext(const base::Context& parent,
                                                         const std::vector<int>& signals);

}  // namespace agent::cmd
