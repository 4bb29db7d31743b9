/*
 * Turns database names and the instance's directory map into folder paths, and lists the store
 * files in them. A name becomes a single path component, so it is checked before it is joined to
 * its base folder. For store files that folder is then escaped and searched with glob. No state is
 * kept between calls.
 */
#include "pkg/instance/database_paths.h"

#include <glob.h>

#include <memory>

#include "base/fmt.h"
#include "pkg/instance/resolve_path.h"

namespace agent::instance {
namespace {

std::string entry(const std::map<std::string, std::string>& dirs, const std::string& name) {
  auto it = dirs.find(name);
  return it == dirs.end() ? std::string() : it->second;
}

// The folder of one database's data files.
std::string databaseDataDir(const std::string& name,
                            const std::map<std::string, std::string>& dirs) {
  return resolvePath(name, base::Sprintf("%s/databases", entry(dirs, "data")));
}

}  // namespace

// Only the whole names "." and ".." are refused, so "x..y" passes. The explicit length 2 keeps the
// NUL in the searched set; as a plain C string the set would end after "/".
bool isPathSafeDatabaseName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::map<std::string, std::string> getDbSpecificDirectories(
    const DatabaseInfo& db, const std::map<std::string, std::string>& dirs) {
  std::map<std::string, std::string> out;
  if (!isPathSafeDatabaseName(db.Name)) return out;
  out[base::Sprintf("data/%s", db.Name)] = databaseDataDir(db.Name, dirs);
  out[base::Sprintf("transactions/%s", db.Name)] =
      resolvePath(db.Name, entry(dirs, "transactions"));
  return out;
}

std::string escapeGlob(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash is escaped too, or it would quote the character after it. "a*b" becomes
    // "a\*b".
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

base::Result<std::vector<std::string>> globFiles(const std::string& pattern) {
  glob_t g{};
  // Frees glob's list on each return below. `g` starts zeroed, so globfree also works when nothing
  // matched.
  std::unique_ptr<glob_t, void (*)(glob_t*)> owned(&g, globfree);
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == GLOB_NOMATCH || rc == GLOB_ABORTED) return out;  // unreadable folders match nothing
  if (rc != 0) return base::Errorf("glob %s: out of memory", pattern);
  out.reserve(g.gl_pathc);
  for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  return out;
}

base::Result<std::map<std::string, std::vector<std::string>>> storeFilesOf(
    const std::vector<DatabaseInfo>& databases, const std::map<std::string, std::string>& dirs) {
  static constexpr std::string_view kStores[] = {"nodestore", "propertystore", "relationshipstore"};
  std::map<std::string, std::vector<std::string>> out;
  for (const DatabaseInfo& db : databases) {
    if (!isPathSafeDatabaseName(db.Name)) continue;
    // Only the folder is escaped: the pattern's last * must stay a wildcard, so that "nodestore"
    // finds both zarstore.nodestore.db and zarstore.nodestore.db.labels.
    const std::string folder = escapeGlob(databaseDataDir(db.Name, dirs));
    for (std::string_view store : kStores) {
      base::Result<std::vector<std::string>> files =
          globFiles(base::Sprintf("%s/zarstore.%s.*", folder, store));
      if (!files) return files.error();
      // Set for an empty list too, under the unescaped name.
      out[base::Sprintf("%s.%s", db.Name, store)] = std::move(*files);
    }
  }
  return out;
}

}  // namespace agent::instance
