/*
 * Rewrites metric names between the form a database reports and the agent's canonical form.
 * NormalizedName swaps the prefix first and only then adds a missing namespace part, storing each
 * computed result in a cache that its callers share under one mutex. DenormalizeName goes the
 * other way from a bare suffix and touches neither cache nor lock. Both consult the server list
 * before the database list.
 */
#include "pkg/strings/metrics_name.h"

#include "pkg/strings/metrics_name_patterns.h"

namespace agent::strings {
namespace {

using metrics_name_internal::databaseMetricsMatchers;
using metrics_name_internal::dbmsMetricsMatchers;

constexpr std::string_view kCanonicalPrefix = "zarvo";

// `name` with its first dot-separated part replaced by `first`.
std::string ReplaceFirstPart(std::string_view name, std::string_view first) {
  // The dot stays with the tail, so "zarvo.vm.pause_time" with "zarvo.dbms" gives
  // "zarvo.dbms.vm.pause_time". A name without a dot is replaced whole.
  const size_t dot = name.find('.');
  std::string out(first);
  if (dot != std::string_view::npos) out.append(name.substr(dot));
  return out;
}

std::string Concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

}  // namespace

std::string ZarvoMetricsNameNormalizer::NormalizedName(std::string_view name,
                                                       bool namespaces_enabled,
                                                       std::string_view prefix) {
  if (prefix == kCanonicalPrefix && namespaces_enabled) return std::string(name);

  base::MutexLock lock(&mu_);
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;

  std::string working(name);
  if (prefix != kCanonicalPrefix) {
    // An empty prefix is found at position 0 and replaces zero characters, which inserts "zarvo"
    // at the front.
    if (const size_t at = working.find(prefix); at != std::string::npos) {
      working.replace(at, prefix.size(), kCanonicalPrefix);
    }
  }
  if (!namespaces_enabled) {
    // Matching runs on the name with its prefix already swapped. A name on neither list keeps its
    // first part.
    if (dbmsMetricsMatchers().Matches(working)) {
      working = ReplaceFirstPart(working, "zarvo.dbms");
    } else if (databaseMetricsMatchers().Matches(working)) {
      working = ReplaceFirstPart(working, "zarvo.database");
    }
  }
  cache_.emplace(std::string(name), working);
  return working;
}

std::string ZarvoMetricsNameNormalizer::DenormalizeName(std::string_view suffix,
                                                        bool namespaces_enabled,
                                                        std::string_view prefix) const {
  if (namespaces_enabled && dbmsMetricsMatchers().Matches(suffix)) {
    return Concat(prefix, ".dbms", suffix);
  }
  if (namespaces_enabled && databaseMetricsMatchers().Matches(suffix)) {
    return Concat(prefix, ".database", suffix);
  }
  return Concat(prefix, suffix);
}

std::shared_ptr<ZarvoMetricsNameNormalizer> NewZarvoMetricsNameNormalizer() {
  return std::make_shared<ZarvoMetricsNameNormalizer>();
}

}  // namespace agent::strings
