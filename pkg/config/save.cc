// Writing the token settings back into the configuration file.

#include <yaml-cpp/yaml.h>

#include <string>

#include "base/fmt.h"
#include "pkg/config/config.h"
#include "pkg/helpers/logger.h"
#include "pkg/storage/file_io.h"
#include "pkg/storage/path_error.h"

namespace agent::config {
namespace {

// The file's document, or an empty mapping when there is no file yet.
base::Result<YAML::Node> ReadExisting(const std::string& path) {
  base::Result<std::string> text = storage::ReadFile(path);
  if (!text) {
    if (storage::IsNotExist(text.error())) return YAML::Node(YAML::NodeType::Map);
    return base::Errorf("unable to read the existing agent config file: %w", text.error());
  }
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    // Replacing it would lose whatever the operator wrote; the file must be repaired first.
    return base::Errorf("existing agent config file '%s' is not valid YAML: %s", path, e.what());
  }
  if (!root.IsDefined() || root.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) {
    return base::Errorf("existing agent config file '%s' does not hold a mapping", path);
  }
  return root;
}

}  // namespace

base::Error Save(const Config& cfg) {
  // The record's own directory is not consulted: the token goes where the next start looks.
  base::Result<std::string> path = Path(Config{});
  if (!path) return path.error();

  base::Result<YAML::Node> doc = ReadExisting(*path);
  if (!doc) return doc.error();
  YAML::Node root = *doc;

  std::string data;
  try {
    if (!root["token"].IsMap()) root["token"] = YAML::Node(YAML::NodeType::Map);
    root["token"]["URL"] = cfg.Token.URL;
    root["token"]["clientID"] = cfg.Token.ClientID;
    // In the clear: the next start reads it back.
    root["token"]["clientSecret"] = cfg.Token.ClientSecret.Reveal();

    YAML::Emitter out;
    out << root;
    if (!out.good()) return base::Errorf("unable to encode agent config: %s", out.GetLastError());
    data.assign(out.c_str(), out.size());
    data += '\n';
  } catch (const YAML::Exception& e) {
    return base::Errorf("unable to encode agent config: %s", e.what());
  }

  if (base::Error err = storage::WriteFileAtomic(*path, data, 0600)) return err;
  helpers::Log().Info().Msgf("agent config saved to: '%s'", *path);
  return nullptr;
}

}  // namespace agent::config
