#pragma once

// Whether a transaction reads or writes; a routing driver sends reads to readers and everything
// else to writers.

#include "driver/internal/db/requests.h"

namespace zarvo {

using AccessMode = internal::db::AccessMode;
inline constexpr AccessMode AccessModeWrite = internal::db::WriteMode;
inline constexpr AccessMode AccessModeRead = internal::db::ReadMode;

}  // namespace zarvo
