// Writing the token settings back into the configuration file.
//
// The file is the operator's: Save edits the three values in its text (token_text.h) and keeps
// every other byte. Only when the file's form leaves no such edit is the document rewritten
// from its parsed tree, which loses comments and layout; the old file is then kept beside it.

#include <stdlib.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "base/fmt.h"
#include "pkg/config/config.h"
#include "pkg/config/token_text.h"
#include "pkg/helpers/logger.h"
#include "pkg/storage/file_io.h"
#include "pkg/storage/path_error.h"

namespace agent::config {
namespace {

constexpr std::string_view kBackupSuffix = ".bak";

// The file to write: `path` itself, or the file a symbolic link at `path` leads to, so that
// the link stays in place.
base::Result<std::string> FileToWrite(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  const std::unique_ptr<char, decltype(&::free)> target(::realpath(path.c_str(), nullptr), ::free);
  if (!target) {
    return base::Errorf("unable to follow the agent config file link: %w",
                        storage::NewPathError("realpath", path, errno));
  }
  return std::string(target.get());
}

// The file's text and document; no file gives an empty text.
struct Existing {
  std::string text;
  YAML::Node root;
};

base::Result<Existing> ReadExisting(const std::string& path) {
  base::Result<std::string> text = storage::ReadFile(path);
  if (!text) {
    if (storage::IsNotExist(text.error())) return Existing{};
    return base::Errorf("unable to read the existing agent config file: %w", text.error());
  }
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    // Replacing it would lose whatever the operator wrote; the file must be repaired first.
    return base::Errorf("existing agent config file '%s' is not valid YAML: %s", path, e.what());
  }
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
    return base::Errorf("existing agent config file '%s' does not hold a mapping", path);
  }
  return Existing{std::move(*text), root};
}

bool IsKey(const YAML::Node& key, std::string_view name) {
  return key.IsScalar() && key.Scalar() == name;
}

// The document Save must leave: `root` with the token mapping's three values set (a missing
// one first in the mapping, a missing mapping last in the document) and nothing else changed.
// New nodes are built for the changed parts, so a node the old token mapping shares through
// an alias keeps its values.
YAML::Node WithToken(const YAML::Node& root, const Token& token) {
  const std::pair<std::string_view, std::string> values[] = {
      {"URL", token.URL},
      {"clientID", token.ClientID},
      {"clientSecret", token.ClientSecret.Reveal()}};
  const auto newToken = [&](const YAML::Node& old) {
    YAML::Node out(YAML::NodeType::Map);
    for (const auto& [key, value] : values) {
      if (!old.IsMap() || !old[std::string(key)]) out.force_insert(std::string(key), value);
    }
    if (!old.IsMap()) return out;
    for (const auto& entry : old) {
      bool replaced = false;
      for (const auto& [key, value] : values) {
        if (IsKey(entry.first, key)) {
          out.force_insert(entry.first, value);
          replaced = true;
        }
      }
      if (!replaced) out.force_insert(entry.first, entry.second);
    }
    return out;
  };

  YAML::Node out(YAML::NodeType::Map);
  bool done = false;
  if (root.IsMap()) {
    for (const auto& entry : root) {
      if (!done && IsKey(entry.first, "token")) {
        out.force_insert(entry.first, newToken(entry.second));
        done = true;
      } else {
        out.force_insert(entry.first, entry.second);
      }
    }
  }
  if (!done) out.force_insert("token", newToken(YAML::Node()));
  return out;
}

// Whether two documents hold the same values. A tag matters only where `want` has one: the
// nodes WithToken made carry none.
bool SameTree(const YAML::Node& got, const YAML::Node& want) {
  if (got.Type() != want.Type()) return false;
  if (!want.Tag().empty() && got.Tag() != want.Tag()) return false;
  switch (got.Type()) {
    case YAML::NodeType::Scalar:
      return got.Scalar() == want.Scalar();
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: {
      if (got.size() != want.size()) return false;
      auto g = got.begin();
      for (auto w = want.begin(); w != want.end(); ++w, ++g) {
        if (got.IsSequence() ? !SameTree(*g, *w)
                             : !SameTree(g->first, w->first) || !SameTree(g->second, w->second)) {
          return false;
        }
      }
      return true;
    }
    default:
      return true;
  }
}

// The text edit, when its result parses back to exactly `want`.
std::optional<std::string> EditedText(const Existing& existing, const YAML::Node& want,
                                      const Token& token) {
  std::optional<std::string> edited = SetTokenInText(existing.text, existing.root, token);
  if (!edited) return std::nullopt;
  try {
    if (SameTree(YAML::Load(*edited), want)) return edited;
  } catch (const YAML::Exception&) {
  }
  return std::nullopt;
}

base::Result<std::string> Rewritten(const YAML::Node& doc) {
  try {
    YAML::Emitter out;
    out << doc;
    if (!out.good()) return base::Errorf("unable to encode agent config: %s", out.GetLastError());
    return std::string(out.c_str(), out.size()) + "\n";
  } catch (const YAML::Exception& e) {
    return base::Errorf("unable to encode agent config: %s", e.what());
  }
}

}  // namespace

base::Error Save(const Config& cfg) {
  // The record's own directory is not consulted: the token goes where the next start looks.
  base::Result<std::string> located = Path(Config{});
  if (!located) return located.error();
  base::Result<std::string> path = FileToWrite(*located);
  if (!path) return path.error();

  base::Result<Existing> existing = ReadExisting(*path);
  if (!existing) return existing.error();
  const YAML::Node want = WithToken(existing->root, cfg.Token);

  std::optional<std::string> data = EditedText(*existing, want, cfg.Token);
  if (!data) {
    base::Result<std::string> rewritten = Rewritten(want);
    if (!rewritten) return rewritten.error();
    data = std::move(*rewritten);
    // The rewrite drops comments and layout: the operator's text stays beside it.
    if (!existing->text.empty()) {
      const std::string backup = *path + std::string(kBackupSuffix);
      if (base::Error err = storage::WriteFileAtomic(backup, existing->text, 0600)) {
        return base::Errorf("unable to keep a backup of the agent config file: %w", err);
      }
      helpers::Log().Warn().Msgf(
          "agent config file '%s' rewritten without its comments and layout; the previous file "
          "is kept as '%s'",
          *path, backup);
    }
  }

  if (base::Error err = storage::WriteFileAtomic(*path, *data, 0600)) return err;
  helpers::Log().Info().Msgf("agent config saved to: '%s'", *path);
  return nullptr;
}

}  // namespace agent::config
