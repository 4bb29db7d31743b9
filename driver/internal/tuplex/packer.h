#pragma once

// Packer appends encoded values to a caller-owned byte buffer.
//
// The caller hands its buffer over with Begin, writes the values of one message and takes the
// buffer back with End. Writers never fail on the spot: a value that cannot be encoded records
// an error and writing goes on, so the caller checks once per message (the error from End).
// Once the buffer has grown to the size of the messages, packing allocates nothing: each write
// grows the buffer by exactly the bytes it appends.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zarvo::internal::tuplex {

// A sized range of elements that convert to T.
template <class R, class T>
concept SizedRangeOf =
    std::ranges::sized_range<R> && std::convertible_to<std::ranges::range_reference_t<R>, T>;

// A sized range of (text key, value) pairs whose value converts to V, such as std::map or
// std::unordered_map keyed by std::string.
template <class M, class V>
concept TextKeyedMapOf = std::ranges::sized_range<M> &&
    requires(std::ranges::range_reference_t<M> e) {
  { e.first } -> std::convertible_to<std::string_view>;
  { e.second } -> std::convertible_to<V>;
};

// A sized range of (text key, value) pairs whose value is exactly of type V (no silent
// narrowing or sign change of integers).
template <class M, class V>
concept TextKeyedMapOfExactly = TextKeyedMapOf<M, V> && std::same_as<
    std::remove_cvref_t<decltype(std::declval<std::ranges::range_reference_t<M>>().second)>, V>;

class Packer {
 public:
  // Takes the buffer to append to (with whatever it already holds) and clears the error.
  void Begin(std::vector<std::uint8_t> buf);
  // Gives the buffer back with everything appended, and the recorded error (null when all
  // went well).
  std::pair<std::vector<std::uint8_t>, base::Error> End();

  // A structure of `num` fields (at most 15) with the given tag; the caller then packs exactly
  // that many values. More fields record an OverflowError, unless an error is recorded
  // already, and write nothing.
  void StructHeader(std::uint8_t tag, std::size_t num);

  // An integer in its shortest form.
  void Int64(std::int64_t v) {
    if (v >= -16 && v <= 127) {
      buf_.push_back(static_cast<std::uint8_t>(v));
    } else {
      int64Long(v);
    }
  }
  void Int(int v) { Int64(v); }
  void Int32(std::int32_t v) { Int64(v); }
  void Int16(std::int16_t v) { Int64(v); }
  void Int8(std::int8_t v) { Int64(v); }
  void Uint32(std::uint32_t v) { Int64(v); }
  void Uint16(std::uint16_t v) { Int64(v); }
  void Uint8(std::uint8_t v) { Int64(v); }
  // As Int64 for values up to the largest int64. A larger value records an OverflowError
  // (replacing any earlier one) and is written as the 64-bit integer with the same bits.
  void Uint64(std::uint64_t v);

  // A double. Float32 widens its value and writes the same form.
  void Float64(double v);
  void Float32(float v) { Float64(v); }

  // A text: a string header for its length in bytes, then the bytes unchanged. A text of
  // 4,294,967,295 bytes or more records an OverflowError (replacing any earlier one) and
  // writes no header; its bytes still follow, and the error fails the message as a whole.
  void String(std::string_view s) {
    if (s.size() <= 0x0F) {
      buf_.push_back(static_cast<std::uint8_t>(0x80 + s.size()));
    } else {
      listHeader(s.size(), 0x80, 0xD0);
    }
    append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  // A byte array: a header that always carries a length field, then the bytes. An array over
  // 4,294,967,295 bytes records an OverflowError (replacing any earlier one) and writes
  // nothing.
  void Bytes(std::span<const std::uint8_t> b);

  // A list header for `n` values or a map header for `n` entries, which the caller then packs
  // (a map entry is a string key and a value). Counts of 4,294,967,295 or more record an
  // OverflowError (replacing any earlier one) and write nothing.
  void ArrayHeader(std::size_t n) {
    if (n <= 0x0F) {
      buf_.push_back(static_cast<std::uint8_t>(0x90 + n));
    } else {
      listHeader(n, 0x90, 0xD4);
    }
  }
  void MapHeader(std::size_t n) {
    if (n <= 0x0F) {
      buf_.push_back(static_cast<std::uint8_t>(0xA0 + n));
    } else {
      listHeader(n, 0xA0, 0xD8);
    }
  }

  void Bool(bool b);
  void Nil();

  // Lists of one element type: a list header, then each element as by the single writer.
  template <SizedRangeOf<std::string_view> R>
  void Strings(const R& values) {
    ArrayHeader(std::ranges::size(values));
    for (std::string_view v : values) String(v);
  }
  void Ints(std::span<const int> values) {
    ArrayHeader(values.size());
    for (int v : values) Int64(v);
  }
  void Int64s(std::span<const std::int64_t> values) {
    ArrayHeader(values.size());
    for (std::int64_t v : values) Int64(v);
  }
  void Float64s(std::span<const double> values) {
    ArrayHeader(values.size());
    for (double v : values) Float64(v);
  }

  // Maps from text to one element type: a map header, then per entry the key as by String and
  // the value as by the single writer, in the map's own iteration order.
  template <TextKeyedMapOf<std::string_view> M>
  void StringMap(const M& m) {
    MapHeader(std::ranges::size(m));
    for (const auto& [k, v] : m) {
      String(k);
      String(v);
    }
  }
  template <TextKeyedMapOfExactly<int> M>
  void IntMap(const M& m) {
    MapHeader(std::ranges::size(m));
    for (const auto& [k, v] : m) {
      String(k);
      Int64(v);
    }
  }
  template <TextKeyedMapOfExactly<std::int64_t> M>
  void Int64Map(const M& m) {
    MapHeader(std::ranges::size(m));
    for (const auto& [k, v] : m) {
      String(k);
      Int64(v);
    }
  }
  template <TextKeyedMapOfExactly<double> M>
  void Float64Map(const M& m) {
    MapHeader(std::ranges::size(m));
    for (const auto& [k, v] : m) {
      String(k);
      Float64(v);
    }
  }
  template <TextKeyedMapOf<std::span<const std::uint8_t>> M>
  void BytesMap(const M& m) {
    MapHeader(std::ranges::size(m));
    for (const auto& [k, v] : m) {
      String(k);
      Bytes(v);
    }
  }

 private:
  void append(const std::uint8_t* p, std::size_t n) { buf_.insert(buf_.end(), p, p + n); }
  // Integers outside -16..127.
  void int64Long(std::int64_t v);
  // The header shared by strings, lists and maps.
  void listHeader(std::uint64_t n, std::uint8_t short_offset, std::uint8_t long_offset);
  // Appends `marker` and the low `kWidth` bytes of `v`, big-endian.
  template <int kWidth>
  void putMarkerAndNumber(std::uint8_t marker, std::uint64_t v);

  std::vector<std::uint8_t> buf_;
  base::Error err_;
};

}  // namespace zarvo::internal::tuplex
