/*
 * Turns version texts into three numbers and an optional extra part and orders them, so that an
 * offered build can be told apart as newer, equal or older. compareVersions parses the own text
 * first and the offered one second, compares the results and then applies the rule for snapshots.
 * Malformed text comes back as an error and never as a default version.
 */
#include "pkg/update/version.h"

#include <limits>
#include <vector>

#include "base/fmt.h"

namespace agent::update {
namespace {

// Empty parts are kept: "3..2" gives "3", "" and "2", and an empty text gives one empty part, so
// the result has at least one entry. The views point into `text`.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A decimal integer with an optional sign and nothing around it, within 64 bits.
base::Result<int64_t> ParseNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Errorf("invalid number %q", text);
  uint64_t value = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Errorf("invalid number %q", text);
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so value * 10 + d can't pass the limit. At 922337203685477580 a
    // further 7 still fits the positive limit, while an 8 is refused.
    if (value > (limit - d) / 10) return base::Errorf("number %q out of range", text);
    value = value * 10 + d;
  }
  // Unsigned subtraction wraps, so even 2^63 becomes the smallest int64_t without signed overflow.
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

int Sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

int SemVer::Compare(const SemVer& other) const {
  if (int c = Sign(major, other.major)) return c;
  if (int c = Sign(minor, other.minor)) return c;
  if (int c = Sign(patch, other.patch)) return c;
  if (extra.empty() != other.extra.empty()) return extra.empty() ? 1 : -1;
  const int c = extra.compare(other.extra);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

base::Result<SemVer> ParseVersion(std::string_view text) {
  const auto malformed = [&] {
    return base::Errorf("failed to parse version <%s>: expected a format like <x.y.z-extra>", text);
  };
  const std::vector<std::string_view> dash = Split(text, '-');
  if (dash.size() > 2) return malformed();
  // The dash was split off first, so a minus sign never reaches a number: "12.0.-3" becomes
  // "12.0." and "3", and the empty third number is refused.
  const std::vector<std::string_view> numbers = Split(dash[0], '.');
  if (numbers.size() != 3) return malformed();
  SemVer v;
  int64_t* const fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    base::Result<int64_t> n = ParseNumber(numbers[i]);
    if (!n) return n.error();
    *fields[i] = *n;
  }
  if (dash.size() == 2) v.extra = std::string(dash[1]);
  return v;
}

base::Result<int> compareVersions(std::string_view own, std::string_view offered,
                                  std::string_view ownRevision, std::string_view offeredRevision) {
  base::Result<SemVer> a = ParseVersion(own);
  // Names the whole version, since an error from ParseNumber quotes only the number.
  if (!a) return base::Errorf("failed to parse version <%s>: %w", own, a.error());
  base::Result<SemVer> b = ParseVersion(offered);
  if (!b) return base::Errorf("failed to parse version <%s>: %w", offered, b.error());
  const int c = a->Compare(*b);
  // A snapshot is rebuilt under the same version: another revision is another build.
  if (c == 0 && a->extra == "SNAPSHOT" && b->extra == "SNAPSHOT" &&
      ownRevision != offeredRevision) {
    return -1;
  }
  return c;
}

}  // namespace agent::update
