#pragma once

// The words this build uses for its operating system and processor architecture ("linux",
// "amd64"), which the management server and the database server are both told.

#include <string_view>

namespace base {

#if defined(__linux__)
inline constexpr std::string_view kBuildOS = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kBuildOS = "darwin";
#elif defined(_WIN32)
inline constexpr std::string_view kBuildOS = "windows";
#else
#error "unknown operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kBuildArch = "386";
#else
#error "unknown processor architecture"
#endif

}  // namespace base
