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

// Bit i set when byte from+i (i < 16) is a quote of either kind; fewer bytes at the end.
uint32_t QuoteBits(std::string_view text, size_t from) {
  const size_t n = text.size();
#if defined(__SSE2__)
  if (from + 16 <= n) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\'')))));
  }
#endif
  uint32_t bits = 0;
  for (size_t i = 0; i < 16 && from + i < n; ++i) {
    if (text[from + i] == '"' || text[from + i] == '\'') bits |= uint32_t{1} << i;
  }
  return bits;
}

bool HasQuote(std::string_view text) {
  for (size_t from = 0; from < text.size(); from += 16) {
    if (QuoteBits(text, from) != 0) return true;
  }
  return false;
}

}  // namespace

std::string obfuscateQueryText(std::string_view text) {
  // The quotes are visited in ascending order, as if both kinds had been collected with
  // getIndicesOfSubstring and merged, in one pass over blocks of sixteen bytes: the masker looks
  // at every byte of every query.
  std::string out;
  size_t copyFrom = 0;
  bool open = false;
  char openQuote = 0;
  size_t openAt = 0;
  for (size_t from = 0; from < text.size(); from += 16) {
    for (uint32_t bits = QuoteBits(text, from); bits != 0; bits &= bits - 1) {
      const size_t at = from + static_cast<size_t>(__builtin_ctz(bits));
      if (Escaped(text, at)) continue;
      if (!open) {
        open = true;
        openQuote = text[at];
        openAt = at;
      } else if (text[at] == openQuote) {
        if (out.empty()) out.reserve(text.size());
        out.append(text.substr(copyFrom, openAt - copyFrom));
        out.append(kMask);
        copyFrom = at + 1;
        open = false;
      }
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
  if (mask && HasQuote(query)) query = obfuscateQueryText(query);
  query.resize(CutAtCharBoundary(query).size());
  return query;
}

int64_t getHash(std::string_view text) {
  return static_cast<int64_t>(XXH64(text.data(), text.size(), 0));
}

}  // namespace agent::services::querylog
