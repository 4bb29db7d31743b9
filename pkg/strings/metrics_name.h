#pragma once

// Canonical names of the database's metrics.
//
// A database reports its metrics under a configurable prefix ("zarvo" by default) and, unless
// its metric namespaces are switched off, with "dbms" or "database" after the prefix. The agent
// reports every metric in the canonical form: prefix "zarvo", namespaces present. Whether a name
// belongs to the server ("dbms") or to one database ("database") is told by two built-in lists
// of name endings.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

namespace agent::strings {

// Turns a database's metric names into the canonical form and back. One normaliser serves one
// collector, that is one prefix and one namespace setting: results are cached by the input
// name alone, and the cache is never emptied. Safe for concurrent use; callers computing an
// uncached name are serialised.
class ZarvoMetricsNameNormalizer {
 public:
  ZarvoMetricsNameNormalizer() = default;
  ZarvoMetricsNameNormalizer(const ZarvoMetricsNameNormalizer&) = delete;
  ZarvoMetricsNameNormalizer& operator=(const ZarvoMetricsNameNormalizer&) = delete;

  // The canonical form of `name`, reported by a database with the given namespace setting and
  // metric prefix. A name that the database reports with prefix "zarvo" and namespaces enabled
  // is already canonical (returned as is, not cached). Otherwise the first occurrence of the
  // prefix in the name becomes "zarvo" (an empty prefix puts "zarvo" in front), and with
  // namespaces disabled a name ending as a server metric has its first dot-separated part
  // replaced by "zarvo.dbms", one ending as a database metric by "zarvo.database".
  // The first result computed for a name is returned for it ever after, whatever the settings.
  std::string NormalizedName(std::string_view name, bool namespaces_enabled,
                             std::string_view prefix);

  // The name the database uses for `suffix` (the part after the prefix, beginning with a dot):
  // with namespaces enabled, prefix + ".dbms" + suffix for a server metric and prefix +
  // ".database" + suffix for a database metric; otherwise prefix + suffix. Not cached.
  std::string DenormalizeName(std::string_view suffix, bool namespaces_enabled,
                              std::string_view prefix) const;

 private:
  // Looks names up without copying them into a std::string.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  base::Mutex mu_;
  std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> cache_
      ABSL_GUARDED_BY(mu_);
};

// A normaliser with an empty cache.
std::shared_ptr<ZarvoMetricsNameNormalizer> NewZarvoMetricsNameNormalizer();

}  // namespace agent::strings
