#pragma once

// Lexical path functions with '/' as the only separator. They never touch the file system:
// "a/../b" is "b" even when "a" is a symbolic link. On Linux host file paths follow the same
// rules, so these serve both slash-separated names (URL paths, archive entries) and file paths.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace base::path {

// The shortest path that names the same file by lexical processing alone: repeated slashes
// become one, "." elements go, each ".." goes with the element before it, ".." right after the
// root goes, and a trailing slash goes unless the path is "/". The empty path becomes ".".
std::string Clean(std::string_view path);

// The non-empty parts joined with '/' and cleaned; "" when every part is empty.
std::string Join(std::initializer_list<std::string_view> parts);
template <class... Parts>
std::string Join(const Parts&... parts) {
  return Join({std::string_view(parts)...});
}

// Whether the path starts with '/'.
bool IsAbs(std::string_view path);

// The last element, trailing slashes ignored: "." for "", "/" for a path of only slashes.
std::string Base(std::string_view path);

// Everything but the last element, cleaned: Dir("a/b/") is "a/b", Dir("a") is ".".
std::string Dir(std::string_view path);

// The extension of the last element from its final '.', or "" when it has none.
std::string Ext(std::string_view path);

// The path cut after its last '/': {dir, file} with dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);

}  // namespace base::path
