/*
 * Converts database durations to and from one text form. parseDuration matches the whole text
 * against the shared pattern, then turns each captured part into a number through parseInt, taking
 * its range, target field and error text from a table row. appendDuration writes the four parts in
 * the same order, so its output fits the pattern that parseDuration reads.
 */
#include "pkg/services/exec/duration.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "absl/strings/str_cat.h"
#include "base/fmt.h"

namespace agent::services::exec {
namespace {

// A signed decimal number with an optional leading sign, within [lo, hi].
std::optional<int64_t> parseInt(std::string_view digits, int64_t lo, int64_t hi) {
  // std::from_chars accepts a leading '-' but not a '+', so "+5" has to lose its sign first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars reports a number beyond 64 bits through ec; the end check also refuses empty input
  // and trailing characters.
  if (ec != std::errc() || end != digits.data() + digits.size() || v < lo || v > hi) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

const RE2& durationRegExp() {
  static const RE2* const re =
      new RE2(R"(([+-]?\d+M)?([+-]?\d+D)?([+-]?\d+S)?([+-]?\d+N)?)");  // never freed: immutable
  return *re;
}

void appendDuration(std::string* out, const zarvo::dbtype::Duration& d) {
  absl::StrAppend(out, d.Months, "M", d.Days, "D", d.Seconds, "S", d.Nanos, "N");
}

base::Result<zarvo::dbtype::Duration> parseDuration(std::string_view text) {
  re2::StringPiece groups[4];
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), durationRegExp(), &groups[0],
                      &groups[1], &groups[2], &groups[3])) {
    return base::Errorf("invalid duration value: %v", text);
  }
  std::string_view parts[4];
  for (size_t i = 0; i < 4; ++i) parts[i] = std::string_view(groups[i].data(), groups[i].size());
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  struct Part {
    std::string_view error;
    int64_t lo, hi;
    int64_t zarvo::dbtype::Duration::*field;
  };
  // Rows stand in the order of the pattern's groups, since one index selects both.
  static constexpr Part kParts[4] = {
      {"invalid months value: %v", kMin64, kMax64, &zarvo::dbtype::Duration::Months},
      {"invalid days value: %v", kMin64, kMax64, &zarvo::dbtype::Duration::Days},
      {"invalid seconds value: %v", kMin64, kMax64, &zarvo::dbtype::Duration::Seconds},
      {"invalid nanos value: %v", std::numeric_limits<int32_t>::min(),
       std::numeric_limits<int32_t>::max(), &zarvo::dbtype::Duration::Nanos},
  };
  zarvo::dbtype::Duration d;
  for (size_t i = 0; i < 4; ++i) {
    // For "1M-2D" the parts are "1M", "-2D", "" and "", so seconds and nanos are skipped.
    if (parts[i].empty()) continue;  // the group did not match
    // substr drops the unit letter. "2147483648N" is one above the 32-bit maximum and fails here.
    const std::optional<int64_t> v =
        parseInt(parts[i].substr(0, parts[i].size() - 1), kParts[i].lo, kParts[i].hi);
    if (!v) return base::Errorf(kParts[i].error, parts[i]);
    d.*kParts[i].field = *v;
  }
  return d;
}

}  // namespace agent::services::exec
