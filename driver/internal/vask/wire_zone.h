#pragma once

// The zone name a date-time is sent with. The server knows zones by their time-zone database
// names only, but the host's local zone is loaded under a file path ("/etc/localtime", or
// whatever TZ named) and a fixed zone under a made-up name ("Fixed/UTC+01:00:00").

#include <optional>
#include <string>

#include "absl/time/time.h"

namespace zarvo::internal::vask {

// The database name of `zone`: its own name when it is one ("Europe/Berlin", "UTC"); for a zone
// loaded from a file (the host's local zone), the name under which that file, symbolic links
// followed, sits in a zoneinfo folder. Nothing when no database name can be found; the caller
// then sends the zone's offset.
std::optional<std::string> wireZoneName(const absl::TimeZone& zone);

}  // namespace zarvo::internal::vask
