#pragma once

// The marker byte that opens every encoded value, classified once at compile time so that
// announcing a value while reading costs one table lookup.

#include <array>
#include <cstdint>

namespace zarvo::internal::tuplex {

// Kinds of value a marker announces (Unpacker::Curr holds one of them).
inline constexpr int kKindUnassigned = 0;
inline constexpr int kKindInteger = 1;
inline constexpr int kKindFloat = 2;
inline constexpr int kKindString = 3;
inline constexpr int kKindStruct = 4;
inline constexpr int kKindByteArray = 5;
inline constexpr int kKindList = 6;
inline constexpr int kKindMap = 7;
inline constexpr int kKindNull = 8;
inline constexpr int kKindTrue = 9;
inline constexpr int kKindFalse = 10;

// What one marker byte says about the value it opens. Four bytes, so that announcing a value
// copies the whole entry with one load and one store.
struct alignas(4) marker {
  // The kind of value.
  std::uint8_t typ = kKindUnassigned;
  // The value of a one-byte integer, or the size held in the low nibble of a short string,
  // list, map or structure marker.
  std::int8_t shortlen = 0;
  // How many bytes of length, count or integer value follow the marker: 0, 1, 2, 4 or 8.
  std::uint8_t numlenbytes = 0;
  // Always 0. Fills the entry to four bytes without padding, so that the reader can hold it as
  // one 32-bit word.
  std::uint8_t unused = 0;
};

namespace internal_markers {

constexpr std::array<marker, 256> MakeMarkers() {
  std::array<marker, 256> m{};
  for (int b = 0x00; b <= 0x7F; ++b) m[b] = {kKindInteger, static_cast<std::int8_t>(b), 0};
  for (int b = 0xF0; b <= 0xFF; ++b) m[b] = {kKindInteger, static_cast<std::int8_t>(b - 256), 0};
  for (int n = 0; n <= 0x0F; ++n) {
    const auto nibble = static_cast<std::int8_t>(n);
    m[0x80 + n] = {kKindString, nibble, 0};
    m[0x90 + n] = {kKindList, nibble, 0};
    m[0xA0 + n] = {kKindMap, nibble, 0};
    m[0xB0 + n] = {kKindStruct, nibble, 0};
  }
  m[0xC0] = {kKindNull, 0, 0};
  m[0xC1] = {kKindFloat, 0, 8};
  m[0xC2] = {kKindFalse, 0, 0};
  m[0xC3] = {kKindTrue, 0, 0};
  m[0xC8] = {kKindInteger, 0, 1};
  m[0xC9] = {kKindInteger, 0, 2};
  m[0xCA] = {kKindInteger, 0, 4};
  m[0xCB] = {kKindInteger, 0, 8};
  constexpr std::uint8_t kSizeWidths[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    m[0xCC + i] = {kKindByteArray, 0, kSizeWidths[i]};
    m[0xD0 + i] = {kKindString, 0, kSizeWidths[i]};
    m[0xD4 + i] = {kKindList, 0, kSizeWidths[i]};
    m[0xD8 + i] = {kKindMap, 0, kSizeWidths[i]};
  }
  return m;
}

}  // namespace internal_markers

// The marker table, indexed by the marker byte. Unassigned bytes hold the zero entry (kind 0).
inline constexpr std::array<marker, 256> markers = internal_markers::MakeMarkers();

namespace internal_markers {

// The decoder reads numbers by width without a branch per width; it relies on these widths.
constexpr bool WidthsAreKnown() {
  for (const marker& m : markers) {
    const int n = m.numlenbytes;
    if (n != 0 && n != 1 && n != 2 && n != 4 && n != 8) return false;
  }
  return true;
}
static_assert(WidthsAreKnown());
static_assert(sizeof(marker) == 4);

}  // namespace internal_markers

}  // namespace zarvo::internal::tuplex
