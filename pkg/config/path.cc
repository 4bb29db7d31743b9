// Where the configuration file lives.

#include "base/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/fmt.h"
#include "pkg/config/config.h"
#include "pkg/storage/path_error.h"

namespace agent::config {
namespace {

// The database-home variables, in the order they are consulted.
constexpr std::string_view kZarvoHomeVariables[] = {
    "ZARVO_CONF",
    "ZARVO_HOME",
    "ZARVO_server.directories.zarvo_home",
    "ZARVO_dbms.directories.zarvo_home",
};

// An unset variable and an empty one both come back as an empty string, so callers skip them
// alike.
std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// "conf" inside the first database-home variable that is set and not empty.
std::string fromZarvoConf() {
  for (std::string_view name : kZarvoHomeVariables) {
    const std::string dir = Getenv(name);
    if (!dir.empty()) return base::path::Join(dir, "conf");
  }
  return {};
}

// Creates dir and its missing parents with mode 0755.
base::Error MkdirAll(const std::string& dir) {
  struct stat st;
  // stat follows links, so a link to a directory counts as one; anything else already there gives
  // ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return storage::NewPathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = base::path::Dir(dir);
  // A path that is its own parent, such as the root, ends the recursion.
  if (parent != dir) {
    if (base::Error err = MkdirAll(parent)) return err;
  }
  // EEXIST is accepted because another process may create dir between the stat above and this
  // call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return storage::NewPathError("mkdir", dir, errno);
  }
  return nullptr;
}

// "~/.ykt", created when missing.
base::Result<std::string> fromUserHome() {
  const std::string home = Getenv("HOME");
  if (home.empty()) {
    return base::Errorf("unable to determine home directory: %w",
                        base::New("the HOME variable is not set"));
  }
  std::string dir = base::path::Join(home, ".ykt");
  if (base::Error err = MkdirAll(dir)) return err;
  return dir;
}

}  // namespace

// The first rule that yields a directory wins: the record, CONFIG_AGENT_CONFIG_PATH, the
// database-home variables, then the home folder. The earlier rules don't check that their
// directory exists; Path only joins the file name to it.
base::Result<std::string> Path(const Config& cfg) {
  std::string dir = cfg.AgentConfigPath;
  if (dir.empty()) dir = Getenv("CONFIG_AGENT_CONFIG_PATH");
  if (dir.empty()) dir = fromZarvoConf();
  if (dir.empty()) {
    // Only this rule touches the file system, creating the folder, so it must stay behind the
    // others.
    base::Result<std::string> home = fromUserHome();
    if (!home) return home.error();
    dir = std::move(*home);
  }
  if (dir.empty()) return base::New("agent config path is not set");
  return base::path::Join(dir, kConfigFileName);
}

}  // namespace agent::config
