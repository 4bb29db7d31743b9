// Reading the configuration: the YAML file onto a record, then the environment, then one log
// record of the result.

#include <yaml-cpp/yaml.h>

#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "base/fmt.h"
#include "pkg/config/config.h"
#include "pkg/config/parse_int.h"
#include "pkg/helpers/logger.h"
#include "pkg/storage/file_io.h"
#include "pkg/storage/path_error.h"

namespace agent::config {
namespace {

// Decodes onto an existing record and collects type mismatches instead of stopping at the
// first, so every setting that is well-formed is applied.
class Decoder {
 public:
  template <class R>
  void Record(const YAML::Node& map, R* r) {
    ForEachField<R>([&](const auto& f) {
      const YAML::Node value = map[std::string(f.yaml_key)];
      if (value.IsDefined()) Value(value, &(r->*f.member), f.yaml_key);
    });
  }

  base::Error Result() const {
    if (problems_.empty()) return nullptr;
    std::string text = "unable to decode configuration:";
    for (const std::string& p : problems_) text += "\n  " + p;
    return base::New(std::move(text));
  }

 private:
  void Mismatch(const YAML::Node& node, std::string_view key, std::string_view want) {
    problems_.push_back(base::Sprintf("line %d: cannot decode %s %q into %s", node.Mark().line + 1,
                                      KindName(node), key, want));
  }

  static std::string_view KindName(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Map:
        return "a mapping for";
      case YAML::NodeType::Sequence:
        return "a sequence for";
      default:
        return "the value of";
    }
  }

  void Text(const YAML::Node& node, std::string* out, std::string_view key) {
    if (node.IsNull()) {
      out->clear();
    } else if (node.IsScalar()) {
      *out = node.Scalar();
    } else {
      Mismatch(node, key, "a text");
    }
  }

  void Value(const YAML::Node& node, std::string* out, std::string_view key) {
    Text(node, out, key);
  }

  void Value(const YAML::Node& node, SecretString* out, std::string_view key) {
    std::string text = out->Reveal();
    Text(node, &text, key);
    *out = std::move(text);
  }

  void Value(const YAML::Node& node, int64_t* out, std::string_view key) {
    if (node.IsNull()) {
      *out = 0;
    } else if (const auto v = node.IsScalar() ? ParseInt64(node.Scalar()) : std::nullopt) {
      *out = *v;
    } else {
      Mismatch(node, key, "a 64-bit integer");
    }
  }

  template <DescribedRecord R>
  void Value(const YAML::Node& node, R* out, std::string_view key) {
    if (node.IsNull()) {
      *out = R{};
    } else if (node.IsMap()) {
      Record(node, out);
    } else {
      Mismatch(node, key, "a mapping");
    }
  }

  template <DescribedRecord R>
  void Value(const YAML::Node& node, std::vector<R>* out, std::string_view key) {
    if (node.IsNull()) {
      out->clear();
      return;
    }
    if (!node.IsSequence()) {
      Mismatch(node, key, "a sequence");
      return;
    }
    std::vector<R> list(node.size());
    for (size_t i = 0; i < node.size(); ++i) Value(node[i], &list[i], key);
    *out = std::move(list);
  }

  std::vector<std::string> problems_;
};

}  // namespace

base::Error DecodeYAML(std::string_view text, Config* cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Errorf("yaml: %s", e.msg);
    return base::Errorf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg);
  }
  // An empty document changes nothing.
  if (!root.IsDefined() || root.IsNull()) return nullptr;
  if (!root.IsMap())
    return base::New("unable to decode configuration: the document is not a mapping");
  Decoder decoder;
  try {
    decoder.Record(root, cfg);
  } catch (const YAML::Exception& e) {
    return base::Errorf("yaml: %s", e.what());
  }
  return decoder.Result();
}

base::Error LoadFromConfigFile(Config* cfg) {
  base::Result<std::string> path = Path(*cfg);
  if (!path) return path.error();
  base::Result<std::string> text = storage::ReadFile(*path);
  if (!text) return text.error();
  return DecodeYAML(*text, cfg);
}

Config Load(Config initial) {
  Config cfg = std::move(initial);
  const helpers::Logger& log = helpers::Log();

  if (base::Error err = LoadFromConfigFile(&cfg)) {
    if (storage::IsNotExist(err)) {
      log.Info().Msg("not using configuration from file since such a file does not exist");
    } else {
      log.Warn().Msgf("failed to load configuration from file: %s", err.Message());
    }
  }
  if (base::Error err = LoadFromEnv(&cfg)) {
    // The message alone would not say which variable or name was at fault.
    log.Warn().Err(err).Msg("unable to load configuration from env");
  }
  try {
    log.Info().Msg(MarshalJSON(cfg));
  } catch (const std::exception& e) {
    log.Warn().Msgf("Failed to print config: %s", e.what());
  }
  return cfg;
}

}  // namespace agent::config
