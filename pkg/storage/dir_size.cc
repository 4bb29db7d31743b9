#include "pkg/storage/dir_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "pkg/storage/path_error.h"

namespace agent::storage {

namespace {

constexpr std::string_view kProfileCacheSuffix = "cacheprof";

class systemFileSystem final : public DirSizeFileSystem {
 public:
  base::Result<std::string> RealPath(const std::string& path) override {
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), ::free);
    if (!resolved) return NewPathError("realpath", path, errno);
    return std::string(resolved.get());
  }

  base::Error Stat(const std::string& path, struct stat* st) override {
    if (::stat(path.c_str(), st) != 0) return NewPathError("stat", path, errno);
    return nullptr;
  }

  base::Error ListDir(const std::string& path, int* dirfd,
                      std::vector<std::string>* names) override {
    *dirfd = -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return NewPathError("open", path, errno);
    // The listing reads through a copy, so that fd stays open for the entries' statuses.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(copy < 0 ? nullptr : ::fdopendir(copy), ::closedir);
    if (!dir) {
      const int err = errno;
      if (copy >= 0) ::close(copy);
      ::close(fd);
      return NewPathError("open", path, err);
    }
    *dirfd = fd;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) return NewPathError("readdirent", path, errno);
        return nullptr;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names->emplace_back(name);
    }
  }

  base::Error LstatAt(int dirfd, const std::string& name, const std::string& path,
                      struct stat* st) override {
    const int rc = dirfd >= 0 ? ::fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW)
                              : ::lstat(path.c_str(), st);
    if (rc != 0) return NewPathError("lstat", path, errno);
    return nullptr;
  }
};

// Closes a folder descriptor on every way out.
class dirCloser {
 public:
  explicit dirCloser(int fd) : fd_(fd) {}
  dirCloser(const dirCloser&) = delete;
  dirCloser& operator=(const dirCloser&) = delete;
  ~dirCloser() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  const int fd_;
};

// Folders deeper than this in one walk are read by path, so that a deep tree cannot use up
// the process's descriptors.
constexpr size_t kMaxOpenFolders = 32;

// One DirSize call and the links it follows. `chain` holds the resolved roots being measured,
// outermost first: a link back to one of them is not followed again.
class walker {
 public:
  explicit walker(DirSizeFileSystem& fs) : fs_(fs) {}

  DirSizeResult Measure(const std::string& path) {
    base::Result<std::string> resolved = fs_.RealPath(path);
    if (!resolved) return {0, resolved.error()};
    return MeasureResolved(std::move(*resolved));
  }

 private:
  DirSizeResult MeasureResolved(std::string root) {
    struct stat st {};
    if (base::Error err = fs_.Stat(root, &st)) return {0, err};
    chain_.push_back(root);
    DirSizeResult out;
    // The root's own name plays no part: only entries inside are judged by their names.
    out.err = Walk(root, {}, st, /*isRoot=*/true, out.size);
    chain_.pop_back();
    return out;
  }

  // Adds the entry at `path`, called `name` (whose lstat is `st`) and, for a folder, its contents.
  // `path` is a buffer that the walk extends and restores.
  base::Error Walk(std::string& path, std::string_view name, const struct stat& st, bool isRoot,
                   int64_t& total) {
    if (S_ISLNK(st.st_mode)) return FollowLink(path, total);
    if (isRoot || !isProfileCacheFile(name)) total += st.st_size;
    if (!S_ISDIR(st.st_mode)) return nullptr;

    std::vector<std::string> names;
    int dirfd = -1;
    // A folder that cannot be listed (or not to the end) adds what could be listed.
    (void)fs_.ListDir(path, &dirfd, &names);
    if (dirfd >= 0 && openFolders_ >= kMaxOpenFolders) {
      ::close(dirfd);
      dirfd = -1;
    }
    const dirCloser closer(dirfd);
    openFolders_ += dirfd >= 0 ? 1 : 0;
    const absl::Cleanup closed = [this, dirfd] { openFolders_ -= dirfd >= 0 ? 1 : 0; };
    std::sort(names.begin(), names.end());
    const size_t length = path.size();
    for (const std::string& name : names) {
      if (path.empty() || path.back() != '/') path += '/';
      path += name;
      struct stat child {};
      base::Error err = fs_.LstatAt(dirfd, name, path, &child);
      if (!err) err = Walk(path, name, child, /*isRoot=*/false, total);
      path.resize(length);
      if (err) return err;
    }
    return nullptr;
  }

  base::Error FollowLink(const std::string& path, int64_t& total) {
    base::Result<std::string> target = fs_.RealPath(path);
    if (!target) return target.error();
    if (std::find(chain_.begin(), chain_.end(), *target) != chain_.end()) return nullptr;
    DirSizeResult linked = MeasureResolved(std::move(*target));
    total += linked.size;
    return linked.err;
  }

  DirSizeFileSystem& fs_;
  std::vector<std::string> chain_;
  size_t openFolders_ = 0;  // descriptors the walk holds open
};

}  // namespace

bool isProfileCacheFile(std::string_view name) { return name.ends_with(kProfileCacheSuffix); }

DirSizeFileSystem& SystemFileSystem() {
  static systemFileSystem* const fs = new systemFileSystem();
  return *fs;
}

DirSizeResult DirSizeWith(DirSizeFileSystem& fs, const std::string& path) {
  return walker(fs).Measure(path);
}

DirSizeResult DirSize(const std::string& path) { return DirSizeWith(SystemFileSystem(), path); }

}  // namespace agent::storage
