#include "pkg/services/querylog/masking.h"

#include <xxhash.h>

#include <algorithm>
#include <iterator>

namespace agent::services::querylog {
namespace {

// True when the byte at `pos` follows an odd number of backslashes. Each backslash belongs to
// the run before at most one quote, so the counting stays linear over a text.
bool Escaped(std::string_view text, size_t pos) {
  size_t run = 0;
  while (run < pos && text[pos - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

}  // namespace

void getIndicesOfSubstring(std::string_view text, std::string_view needle,
                           std::vector<size_t>& positions) {
  if (needle.empty()) return;
  // find() of a short needle runs on memchr, which scans many bytes at a time.
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    positions.push_back(at);
  }
}

std::string obfuscateQueryText(std::string_view text) {
  // Reused by the task that masks; the processor masks every event.
  thread_local std::vector<size_t> doubles;
  thread_local std::vector<size_t> singles;
  thread_local std::vector<size_t> quotes;
  doubles.clear();
  singles.clear();
  getIndicesOfSubstring(text, "\"", doubles);
  getIndicesOfSubstring(text, "'", singles);
  if (doubles.empty() && singles.empty()) return std::string(text);
  quotes.clear();
  std::merge(doubles.begin(), doubles.end(), singles.begin(), singles.end(),
             std::back_inserter(quotes));

  std::string out;
  out.reserve(text.size());
  size_t copyFrom = 0;
  bool open = false;
  char openQuote = 0;
  size_t openAt = 0;
  for (const size_t at : quotes) {
    if (Escaped(text, at)) continue;
    if (!open) {
      open = true;
      openQuote = text[at];
      openAt = at;
    } else if (text[at] == openQuote) {
      out.append(text.substr(copyFrom, openAt - copyFrom));
      out.append(kMask);
      copyFrom = at + 1;
      open = false;
    }
  }
  if (open) {
    out.append(text.substr(copyFrom, openAt - copyFrom));
    out.append(kMask);
  } else {
    out.append(text.substr(copyFrom));
  }
  return out;
}

std::string_view CutAtCharBoundary(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  // Back over continuation bytes (10xxxxxx) to the start of the character that crosses the
  // limit; at most three of them belong to one character.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return text.substr(0, cut);
}

std::string PrepareQueryText(std::string_view query, bool mask) {
  if (!mask) return std::string(CutAtCharBoundary(query));
  std::string masked = obfuscateQueryText(query);
  masked.resize(CutAtCharBoundary(masked).size());
  return masked;
}

int64_t getHash(std::string_view text) {
  return static_cast<int64_t>(XXH64(text.data(), text.size(), 0));
}

}  // namespace agent::services::querylog
