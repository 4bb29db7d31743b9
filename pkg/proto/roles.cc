#include "pkg/proto/roles.h"

#include <string>

#include "base/utf8.h"

namespace agent::proto {
namespace {

// Whether upper-casing text character by character (Unicode simple case mapping) yields
// exactly upper, an ASCII text. Only ASCII letters and two other letters have an ASCII upper
// case: U+0131 (dotless i) and U+017F (long s). Every other non-ASCII character stays
// non-ASCII, as does an ill-formed byte, so it can never match. Multi-letter mappings such as
// U+00DF or the ligatures U+FB00..U+FB06 are not simple mappings and leave the letter as is.
bool UpperEquals(std::string_view text, std::string_view upper) {
  size_t at = 0;
  while (!text.empty()) {
    char32_t rune;
    const size_t n = base::DecodeRune(text, &rune);
    text.remove_prefix(n);
    char32_t up = rune;
    if (n == 1 && rune == U'\uFFFD') {
      return false;  // ill-formed byte
    } else if (rune >= U'a' && rune <= U'z') {
      up = rune - U'a' + U'A';
    } else if (rune == U'\u0131') {
      up = U'I';
    } else if (rune == U'\u017F') {
      up = U'S';
    }
    if (up >= 0x80 || at >= upper.size() || upper[at] != static_cast<char>(up)) return false;
    ++at;
  }
  return at == upper.size();
}

template <class E, size_t N>
E Lookup(std::string_view text, const std::pair<std::string_view, E> (&table)[N]) {
  for (const auto& [name, value] : table) {
    if (UpperEquals(text, name)) return value;
  }
  return static_cast<E>(0);
}

}  // namespace

InstanceRole InstanceRoleFrom(std::string_view role) {
  static constexpr std::pair<std::string_view, InstanceRole> kTable[] = {
      {"SINGLE", INSTANCE_SINGLE},
      {"CORE", INSTANCE_CORE},
      {"READ_REPLICA", INSTANCE_READ_REPLICA},
  };
  return Lookup(role, kTable);
}

DatabaseRole DatabaseRoleFrom(std::string_view role) {
  static constexpr std::pair<std::string_view, DatabaseRole> kTable[] = {
      {"FOLLOWER", DATABASE_FOLLOWER},     {"LEADER", DATABASE_LEADER},
      {"STANDALONE", DATABASE_STANDALONE}, {"READ_REPLICA", DATABASE_READ_REPLICA},
      {"PRIMARY", DATABASE_PRIMARY},       {"SECONDARY", DATABASE_SECONDARY},
      {"COMPOSITE", DATABASE_COMPOSITE},
  };
  return Lookup(role, kTable);
}

DBMSType DBMSTypeFrom(InstanceRole role) {
  return role == INSTANCE_SINGLE ? DBMS_SINGLE_INSTANCE : DBMS_CLUSTER;
}

}  // namespace agent::proto
