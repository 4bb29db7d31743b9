// Reading the configuration: the YAML file onto a record, then the environment, then one log
// record of the result.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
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
    NoteStrayKeys<R>(map);
    ForEachField<R>([&](const auto& f) {
      const YAML::Node value = map[std::string(f.yaml_key)];
      if (value.IsDefined()) Value(value, &(r->*f.member), f.yaml_key);
    });
  }

  // Keys that no setting reads and keys written twice, in the order of the file's lines: a
  // misspelt key would otherwise lose the operator's setting without a word, and of a key
  // written twice only the first value counts.
  std::vector<std::string> Notes() const {
    std::vector<std::pair<int, std::string>> sorted = notes_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [line, text] : sorted) out.push_back(std::move(text));
    return out;
  }

  base::Error Result() const {
    if (problems_.empty()) return nullptr;
    std::string text = "unable to decode configuration:";
    for (const std::string& p : problems_) text += "\n  " + p;
    return base::New(std::move(text));
  }

 private:
  template <class R>
  void NoteStrayKeys(const YAML::Node& map) {
    std::set<std::string> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
      const YAML::Node key = it->first;  // the iterator hands out a temporary pair
      if (!key.IsScalar()) continue;
      const std::string& name = key.Scalar();
      const int line = key.Mark().line + 1;
      if (!seen.insert(name).second) {
        notes_.emplace_back(
            line, base::Sprintf("duplicate configuration key '%s' at line %d", name, line));
        continue;
      }
      bool known = false;
      ForEachField<R>([&](const auto& f) { known = known || f.yaml_key == name; });
      if (!known) {
        notes_.emplace_back(line,
                            base::Sprintf("unknown configuration key '%s' at line %d", name, line));
      }
    }
  }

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
  std::vector<std::pair<int, std::string>> notes_;  // line, text
};

// Reads and decodes the file; *path is set once it is known.
base::Error ReadConfigFile(Config* cfg, std::string* path, std::vector<std::string>* notes) {
  base::Result<std::string> found = Path(*cfg);
  if (!found) return found.error();
  *path = *found;
  base::Result<std::string> text = storage::ReadFile(*path);
  if (!text) return text.error();
  return DecodeYAML(*text, cfg, notes);
}

}  // namespace

base::Error DecodeYAML(std::string_view text, Config* cfg, std::vector<std::string>* notes) {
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
  base::Error err;
  try {
    decoder.Record(root, cfg);
    err = decoder.Result();
  } catch (const YAML::Exception& e) {
    err = base::Errorf("yaml: %s", e.what());
  }
  if (notes != nullptr) *notes = decoder.Notes();
  return err;
}

base::Error LoadFromConfigFile(Config* cfg) {
  std::string path;
  return ReadConfigFile(cfg, &path, nullptr);
}

Config Load(Config initial) {
  Config cfg = std::move(initial);
  const helpers::Logger& log = helpers::Log();

  // Each record about the file names it: the operator sees where the agent looked.
  std::string path;
  std::vector<std::string> notes;
  const base::Error err = ReadConfigFile(&cfg, &path, &notes);
  auto with_file = [&path](helpers::Event event) {
    if (!path.empty()) event.Str("file", path);
    return event;
  };
  for (const std::string& note : notes) with_file(log.Warn()).Msg(note);
  if (!err) {
    with_file(log.Info()).Msg("using configuration from file");
  } else if (storage::IsNotExist(err)) {
    with_file(log.Info()).Msg("not using configuration from file since such a file does not exist");
  } else {
    with_file(log.Warn()).Msgf("failed to load configuration from file: %s", err.Message());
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
