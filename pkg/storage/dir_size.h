#pragma once

// How much an instance's folders hold on disk.
//
//   storage::DirSizeResult r = storage::DirSize("/var/lib/vask/data");
//   if (r.err) ...  // r.size is what was counted before the failure

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace agent::storage {

struct DirSizeResult {
  int64_t size = 0;
  base::Error err;
};

// The bytes of everything under `path`: the file sizes (st_size) of the tree and the size the
// system reports for each folder in it, the root included.
//
// `path` is resolved first (every link in it); the tree is then walked root first, names in
// byte order, without following links in the walk itself. A link in the tree is measured as a
// tree of its own (DirSize of the link), so a link to a file counts that file and a link to a
// folder counts the folder's tree, again wherever it is also reached directly; hard links
// count each time. A link whose target is one of the roots being measured further up the same
// chain of links adds nothing, which ends loops of links.
//
// Entries whose own name ends in "cacheprof" (isProfileCacheFile) add nothing themselves; a
// folder with such a name is still walked. A folder that cannot be listed adds what could be
// listed of it, without error. A failure to resolve or read `path` gives size 0 and the error;
// a failure to read the status of an entry, or of a linked tree, stops the walk: the size so
// far and the error.
DirSizeResult DirSize(const std::string& path);

// Whether a file's own name ends in "cacheprof" (case-sensitive): a profile cache, not data.
bool isProfileCacheFile(std::string_view name);

// The file-system calls DirSize makes, so that tests can make one fail (a test running as root
// cannot make a folder unreadable with chmod).
class DirSizeFileSystem {
 public:
  virtual ~DirSizeFileSystem() = default;
  // The path with every link resolved (realpath).
  virtual base::Result<std::string> RealPath(const std::string& path) = 0;
  // The status of `path`, links followed (stat).
  virtual base::Error Stat(const std::string& path, struct stat* st) = 0;
  // Lists the folder `path`: appends its names (without "." and ".."), in any order, to
  // `names`, and sets `*dirfd` to a descriptor of the folder that the caller closes, or to -1.
  // On a failure, the names read before it and the error.
  virtual base::Error ListDir(const std::string& path, int* dirfd,
                              std::vector<std::string>* names) = 0;
  // The status of the entry `name` itself (lstat) of a folder opened as `dirfd`
  // (-1: not open; `path` is the entry's full path).
  virtual base::Error LstatAt(int dirfd, const std::string& name, const std::string& path,
                              struct stat* st) = 0;
};

// The system's calls.
DirSizeFileSystem& SystemFileSystem();

// DirSize through `fs`.
DirSizeResult DirSizeWith(DirSizeFileSystem& fs, const std::string& path);

}  // namespace agent::storage
