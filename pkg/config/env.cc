// Binding environment variables onto the configuration records.

#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/fmt.h"
#include "pkg/config/config.h"
#include "pkg/config/parse_int.h"

namespace agent::config {
namespace {

// A variable's value and the name it was found under.
struct Found {
  std::string name;
  std::string value;
};

std::optional<std::string> Lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// "<prefix>_<key>" when set (even to the empty text), else the bare key when that is set.
std::optional<Found> LookupSetting(std::string_view prefix, std::string_view key) {
  std::string full = std::string(prefix) + "_" + std::string(key);
  if (auto v = Lookup(full)) return Found{std::move(full), std::move(*v)};
  std::string bare(key);
  if (auto v = Lookup(bare)) return Found{std::move(bare), std::move(*v)};
  return std::nullopt;
}

base::Error Assign(Found found, std::string* out) {
  *out = std::move(found.value);
  return nullptr;
}

base::Error Assign(Found found, SecretString* out) {
  *out = std::move(found.value);
  return nullptr;
}

base::Error Assign(const Found& found, int64_t* out) {
  const std::optional<int64_t> v = ParseInt64(found.value);
  if (!v) return base::Errorf("variable %s: %q is not a 64-bit integer", found.name, found.value);
  *out = *v;
  return nullptr;
}

// Binds every field of *r in declaration order under `prefix`; stops at the first field whose
// value does not convert, leaving later fields untouched.
template <DescribedRecord R>
base::Error Bind(std::string_view prefix, R* r) {
  return ForEachFieldUntilError<R>([&](const auto& f) -> base::Error {
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    T* field = &(r->*f.member);
    if constexpr (DescribedRecord<T>) {
      return Bind(std::string(prefix) + "_" + std::string(f.env_key), field);
    } else if (f.env_key.empty()) {
      return nullptr;  // not bound by key (the instance list)
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SecretString> ||
                         std::is_same_v<T, int64_t>) {
      std::optional<Found> found = LookupSetting(prefix, f.env_key);
      return found ? Assign(std::move(*found), field) : nullptr;
    } else {
      return nullptr;
    }
  });
}

bool AllEmpty(const Instance& in) {
  bool empty = true;
  ForEachField<Instance>([&](const auto& f) { empty = empty && (in.*f.member).empty(); });
  return empty;
}

}  // namespace

base::Error LoadFromEnv(Config* cfg) {
  if (base::Error err = Bind(kEnvPrefix, cfg)) {
    return base::Errorf("unable to load configuration: %w", err);
  }
  for (int n = 1;; ++n) {
    Instance in;
    if (base::Error err = Bind(base::Sprintf(kInstanceEnvPrefixFormat, n), &in)) {
      return base::Errorf("unable to load instance configuration for index '%d': %w", n, err);
    }
    if (AllEmpty(in)) return nullptr;
    for (const Instance& have : cfg->Instances) {
      if (have.Name == in.Name) return base::Errorf("duplicate instance name: '%s'", in.Name);
    }
    cfg->Instances.push_back(std::move(in));
  }
}

}  // namespace agent::config
