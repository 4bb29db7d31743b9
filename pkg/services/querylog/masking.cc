#include "pkg/services/querylog/masking.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    positions.push_back(at);
  }
}

namespace {

// The position of the next quote character (either kind) at or after `from`, or text.size().
// Sixteen bytes at a time: the masker looks at every byte of every query.
size_t NextQuote(std::string_view text, size_t from) {
  const char* const data = text.data();
  const size_t n = text.size();
  size_t i = from;
#if defined(__SSE2__)
  const __m128i dq = _mm_set1_epi8('"');
  const __m128i sq = _mm_set1_epi8('\'');
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, dq), _mm_cmpeq_epi8(block, sq)));
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  for (; i < n; ++i) {
    if (data[i] == '"' || data[i] == '\'') return i;
  }
  return n;
}

}  // namespace

std::string obfuscateQueryText(std::string_view text) {
  size_t at = NextQuote(text, 0);
  if (at == text.size()) return std::string(text);

  // The quotes are visited in ascending order, as if both kinds had been collected with
  // getIndicesOfSubstring and merged, in one pass.
  std::string out;
  out.reserve(text.size());
  size_t copyFrom = 0;
  bool open = false;
  char openQuote = 0;
  size_t openAt = 0;
  for (; at < text.size(); at = NextQuote(text, at + 1)) {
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

std::string PrepareQueryText(std::string query, bool mask) {
  if (mask && NextQuote(query, 0) != query.size()) query = obfuscateQueryText(query);
  query.resize(CutAtCharBoundary(query).size());
  return query;
}

int64_t getHash(std::string_view text) {
  return static_cast<int64_t>(XXH64(text.data(), text.size(), 0));
}

}  // namespace agent::services::querylog
