/*
 * Appends marker-led values to a buffer held between Begin and End. Integers, sizes and doubles
 * that need bytes after the marker go through putMarkerAndNumber, once the calling writer has
 * picked the width. A failure is kept in err_ while later writes continue, so the bytes End
 * returns form a usable message only if its error is null.
 */
#include "driver/internal/tuplex/packer.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "driver/internal/tuplex/errors.h"

namespace zarvo::internal::tuplex {

void Packer::Begin(std::vector<std::uint8_t> buf) {
  buf_ = std::move(buf);
  err_ = nullptr;
}

std::pair<std::vector<std::uint8_t>, base::Error> Packer::End() {
  return {std::move(buf_), std::move(err_)};
}

template <int kWidth>
void Packer::putMarkerAndNumber(std::uint8_t marker, std::uint64_t v) {
  std::uint8_t bytes[kWidth + 1];
  bytes[0] = marker;
  // Fills from the last byte backwards to get big-endian order: with kWidth 2, v = 300 (0x012C)
  // stores 2C, then 01 before it.
  for (int i = kWidth; i >= 1; --i) {
    bytes[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  append(bytes, sizeof bytes);
}

void Packer::StructHeader(std::uint8_t tag, std::size_t num) {
  if (num > 0x0F) {
    if (!err_) err_ = base::MakeError<OverflowError>("Trying to pack struct with too many fields");
    return;
  }
  const std::uint8_t header[2] = {static_cast<std::uint8_t>(0xB0 + num), tag};
  append(header, sizeof header);
}

void Packer::int64Long(std::int64_t v) {
  const auto bits = static_cast<std::uint64_t>(v);
  // Only negatives use the 8-bit form, as Int64 has already written -16 to 127 in one byte. So -17
  // becomes C8 EF, while 128 falls through to C9 00 80.
  if (v >= -128 && v < -16) {
    putMarkerAndNumber<1>(0xC8, bits);
  } else if (v >= std::numeric_limits<std::int16_t>::min() &&
             v <= std::numeric_limits<std::int16_t>::max()) {
    putMarkerAndNumber<2>(0xC9, bits);
  } else if (v >= std::numeric_limits<std::int32_t>::min() &&
             v <= std::numeric_limits<std::int32_t>::max()) {
    putMarkerAndNumber<4>(0xCA, bits);
  } else {
    putMarkerAndNumber<8>(0xCB, bits);
  }
}

void Packer::Uint64(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    err_ = base::MakeError<OverflowError>("Trying to pack uint64 that doesn't fit into int64");
    putMarkerAndNumber<8>(0xCB, v);
    return;
  }
  Int64(static_cast<std::int64_t>(v));
}

void Packer::Float64(double v) { putMarkerAndNumber<8>(0xC1, std::bit_cast<std::uint64_t>(v)); }

// The long markers for 1, 2 and 4 length bytes are consecutive, hence the +1 and +2: a list of 256
// gets 0xD4 + 1, giving D5 01 00.
void Packer::listHeader(std::uint64_t n, std::uint8_t short_offset, std::uint8_t long_offset) {
  if (n <= 0x0F) {
    buf_.push_back(static_cast<std::uint8_t>(short_offset + n));
  } else if (n <= 0xFF) {
    putMarkerAndNumber<1>(long_offset, n);
  } else if (n <= 0xFFFF) {
    putMarkerAndNumber<2>(long_offset + 1, n);
  } else if (n < 0xFFFFFFFF) {
    putMarkerAndNumber<4>(long_offset + 2, n);
  } else {
    err_ = base::MakeError<OverflowError>("Trying to pack too large list of size " +
                                          std::to_string(n) + " ");
  }
}

void Packer::Bytes(std::span<const std::uint8_t> b) {
  const std::uint64_t n = b.size();
  // There is no short form here, so even an empty array takes two bytes, CC 00.
  if (n <= 0xFF) {
    putMarkerAndNumber<1>(0xCC, n);
  } else if (n <= 0xFFFF) {
    putMarkerAndNumber<2>(0xCD, n);
  } else if (n <= 0xFFFFFFFF) {
    putMarkerAndNumber<4>(0xCE, n);
  } else {
    err_ = base::MakeError<OverflowError>("Trying to pack too large byte array of size " +
                                          std::to_string(n));
    return;
  }
  append(b.data(), b.size());
}

void Packer::Bool(bool b) { buf_.push_back(b ? 0xC3 : 0xC2); }

void Packer::Nil() { buf_.push_back(0xC0); }

}  // namespace zarvo::internal::tuplex
