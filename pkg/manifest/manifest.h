#pragma once

// The build manifest: the agent's version and the source revision it was built from, fixed at
// build time (line 1 the version, line 2 the commit id, which is empty for a build from
// sources without git metadata), and the platform the build is for.

#include <string>
#include <string_view>

namespace agent::manifest {

// The manifest text written by the build.
extern const std::string_view Manifest;

// Line n (1 for the first) of `text`, CR LF taken as LF; the empty text when there is no such
// line.
std::string ManifestLine(std::string_view text, size_t n);

// Line 1 of Manifest, e.g. "0.1.0".
std::string BuildVersion();
// Line 2 of Manifest: a 40-digit lower-case hexadecimal commit id, or empty.
std::string GitRevision();

// The build's operating-system and processor-architecture words joined by "/", e.g.
// "linux/amd64" (reported in the register and connect messages).
std::string_view BuildPlatform();

}  // namespace agent::manifest
