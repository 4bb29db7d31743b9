#pragma once

// Where each database of an instance keeps its files: the per-database directory entries and
// the store files that the disk collectors measure.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/instance/query_runner.h"

namespace agent::instance {

// Whether a database name can name a folder under the instance's directories. The names come
// from the server, so an empty name, ".", "..", or one holding "/" or NUL is refused: it would
// point the collectors at another folder ("../x", "/etc").
bool isPathSafeDatabaseName(std::string_view name);

// The two directory entries of one database: "data/<name>" under "<data>/databases" and
// "transactions/<name>" under the "transactions" entry of `dirs`. Empty for a name that
// isPathSafeDatabaseName refuses.
std::map<std::string, std::string> getDbSpecificDirectories(
    const DatabaseInfo& db, const std::map<std::string, std::string>& dirs);

// `text` with the glob metacharacters * ? [ ] and \ escaped, so it matches only itself.
std::string escapeGlob(std::string_view text);

// The paths that the pattern matches, sorted; an empty list when none does.
base::Result<std::vector<std::string>> globFiles(const std::string& pattern);

// "<name>.nodestore", "<name>.propertystore" and "<name>.relationshipstore" of every database
// whose name isPathSafeDatabaseName accepts, each to the store files in the database's data
// folder (an empty list when there are none).
base::Result<std::map<std::string, std::vector<std::string>>> storeFilesOf(
    const std::vector<DatabaseInfo>& databases, const std::map<std::string, std::string>& dirs);

}  // namespace agent::instance
