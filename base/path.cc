/*
 * Treats paths as text, with Clean doing the main work in one pass from left to right that builds
 * the output and cuts it back when a ".." arrives. Join and Dir pass their results through Clean,
 * while Base, Ext and Split slice the input as it stands.
 */
#include "base/path.h"

namespace base::path {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Where a ".." may no longer remove an element: just after the root, or after a leading run
  // of ".." elements of a relative path.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the separator in front of the last element, or to the limit.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // "a/b" shrinks to "a", while "/a" stops at the limit 1 and keeps its root slash.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Moving the limit protects the ".." just written. In "../../a/../.." it reaches 5, the
        // "a" is cut back to there, and the last ".." is appended to give "../../..".
        dotdot = out.size();
      }
    } else {
      // A bare root already ends in a slash, so it gets no second separator.
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string buf;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!buf.empty()) buf.push_back('/');
    buf += part;
  }
  // Returns early because Clean would turn the empty text into ".".
  if (buf.empty()) return "";
  return Clean(buf);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone, so a slash found here precedes the last element.
  if (const size_t i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Dir(std::string_view path) { return Clean(Split(path).first); }

std::string Ext(std::string_view path) {
  // Stopping at a slash keeps a directory's dot out of the result: "a.b/c" has no extension.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::pair<std::string, std::string> Split(std::string_view path) {
  const size_t i = path.rfind('/');
  const size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

}  // namespace base::path
