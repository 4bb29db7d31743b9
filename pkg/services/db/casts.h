#pragma once

// Casts of one record value to the type a caller expects. They convert nothing between kinds
// (an integer is no float, a float no integer); only Bool also reads the texts true, false, t,
// f, 1 and 0 in any letter case. The query runners of the instance package read records with
// the same casts, so they are defined there, below this package, and offered here by name.

#include "pkg/instance/value_casts.h"

namespace agent::services::db {

using instance::casts::Bool;
using instance::casts::Float;
using instance::casts::Integer;
using instance::casts::Slice;
using instance::casts::String;
using instance::casts::StringSlice;

}  // namespace agent::services::db
