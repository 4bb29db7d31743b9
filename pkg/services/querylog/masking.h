#pragma once

// What the query-log processor does to a query text before it leaves the machine: string
// literals are masked, the text is cut to a bounded length, and the result is hashed so that
// executions of the same statement group together.
//
//   std::string text = PrepareQueryText(event.Query, /*mask=*/true);   // masked, then cut
//   int64_t key = getHash(text);

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent::services::querylog {

// The longest query text sent, in bytes.
inline constexpr size_t kMaxQueryTextBytes = 16384;
// What a literal, its quotes included, becomes.
inline constexpr std::string_view kMask = "******";

// Appends to `positions` every position at which `needle` starts in `text`, scanning on from
// just after each hit. An empty needle finds nothing.
void getIndicesOfSubstring(std::string_view text, std::string_view needle,
                           std::vector<size_t>& positions);

// Replaces every single- or double-quoted literal, quotes included, by "******". A quote
// preceded by an odd number of backslashes is escaped and ordinary; a quote of the other kind
// inside a literal is part of it. A literal left open runs to the end of the text and is
// masked too, so no literal is ever sent in the clear.
std::string obfuscateQueryText(std::string_view text);

// The first `max` bytes of `text`, shortened further so that no UTF-8 character is split.
std::string_view CutAtCharBoundary(std::string_view text, size_t max = kMaxQueryTextBytes);

// The text sent for a query: masked whole (unless `mask` is false), then cut. Takes the text
// over, so a query without literals is not copied.
std::string PrepareQueryText(std::string query, bool mask);

// XXH64 of the text's bytes with seed 0, as a signed number.
int64_t getHash(std::string_view text);

}  // namespace agent::services::querylog
