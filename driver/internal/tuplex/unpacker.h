#pragma once

// Unpacker walks the bytes of one received message value by value.
//
// Next announces a value: it reads the marker byte and sets Curr to the value's kind; the
// caller then reads the value's body with the operation that fits Curr. The bytes come from
// a peer, so every length is checked against the bytes that remain before anything is read
// or copied. Reading never stops on an error: the first error is kept in Err, later ones are
// dropped, and every operation returns a neutral result (0, empty text or bytes, false, a NaN,
// the integer 0 for a marker read past the end), so the caller walks the whole message and
// checks Err once. A count announced by the peer reserves nothing here; callers that walk a
// list or map stop once Err is set (each element takes at least one byte, so Remaining()
// bounds how many can follow).
//
// The hot operations are defined inline below the class. They read the read position once and
// store it once, keep the announced marker in one word, and read a number of any width with one
// bounds check and no branch on the width (which varies from value to value). The last bytes of
// a message, the rare widths and bad input take the general forms in the .cc.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "driver/internal/tuplex/markers.h"

namespace zarvo::internal::tuplex {

class Unpacker {
 public:
  // Reads from the start of `buf`, which the caller keeps alive and unchanged while reading;
  // clears Err and Curr.
  void Reset(std::span<const std::uint8_t> buf);
  void Reset(std::string_view buf);

  // Reads the next marker byte and announces its value in Curr. Past the end it records an
  // IoError and announces the integer 0.
  void Next();

  // The length or count of the announced string, byte array, list, map or structure.
  std::uint32_t Len() { return readlen(); }
  // The announced integer.
  std::int64_t Int();
  // The double after a float marker; a quiet NaN (bits 0x7FF8000000000001) whenever an error
  // is recorded, this one or an earlier one.
  double Float();
  // The tag byte of the announced structure (read after Len, which gives the field count).
  std::uint8_t StructTag();
  // The announced string, copied out of the message.
  std::string String();
  // The announced string as a view into the message: valid only while the message's bytes
  // are. Reads exactly as String does, without the copy.
  std::string_view StringView();
  // The announced byte array, copied into storage of its own.
  std::vector<std::uint8_t> ByteArray();
  // The announced byte array as a view into the message (valid as for StringView).
  std::span<const std::uint8_t> ByteArrayView();
  // True for kind 9, false for kind 10; any other kind records an UnpackError and gives false.
  bool Bool();

  // How many bytes of the message are not read yet.
  std::size_t Remaining() const { return static_cast<std::size_t>(end_ - cur_); }

  // The first error met since Reset (read by the caller).
  base::Error Err;
  // The kind of the value last announced by Next (see markers.h).
  int Curr = 0;

 private:
  // The length or count announced by the marker: its short length, or the length bytes after
  // it.
  std::uint32_t readlen();
  // The big-endian number at `p`; the caller has checked that it is there.
  template <class T>
  static T load(const std::uint8_t* p);

  // The general forms of the hot operations, for the last bytes of a message, the rare widths
  // and bad input; kept out of line.
  std::uint32_t lenNearEnd();
  std::int64_t intNearEnd();
  double floatAfterError();
  std::span<const std::uint8_t> byteArrayNearEnd();
  void setIoError();
  void setUnpackError(std::string msg);

  // Read position and end of the message. Invariant: cur_ <= end_; a length is only ever
  // compared with end_ - cur_, so no declared length can move cur_ past end_.
  const std::uint8_t* cur_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  // The table entry of the marker last announced, as one word: Next stores it and the
  // operations read it back whole, so the compiler keeps it in a register between the two.
  std::uint32_t mrk_ = 0;
  marker announced() const { return std::bit_cast<marker>(mrk_); }
};

template <class T>
inline T Unpacker::load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

inline void Unpacker::Next() {
  const std::uint8_t* p = cur_;
  std::uint8_t b;
  if (p < end_) [[likely]] {
    b = *p++;
  } else {
    setIoError();
    b = 0;  // announces the integer 0
  }
  const marker m = markers[b];
  cur_ = p;
  mrk_ = std::bit_cast<std::uint32_t>(m);
  Curr = m.typ;
}

inline std::uint32_t Unpacker::readlen() {
  const marker m = announced();
  const std::uint8_t n = m.numlenbytes;
  if (n == 0) {
    // Converts with sign extension, so a negative short integer read as a length is huge and
    // fails the bounds check of whoever uses it.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(m.shortlen));
  }
  const std::uint8_t* const p = cur_;
  if (n <= 4 && end_ - p >= 4) [[likely]] {
    // 1, 2 or 4 bytes (3 does not occur): the top bytes of a 4-byte read.
    cur_ = p + n;
    return load<std::uint32_t>(p) >> (32 - 8 * n);
  }
  return lenNearEnd();
}

inline std::int64_t Unpacker::Int() {
  const marker m = announced();
  const std::uint8_t n = m.numlenbytes;
  if (n == 0) return m.shortlen;
  const std::uint8_t* const p = cur_;
  if (end_ - p >= 8) [[likely]] {
    // 1, 2, 4 or 8 bytes: the top bytes of an 8-byte read, shifted down with their sign. No
    // branch on the width, which varies from value to value.
    cur_ = p + n;
    return static_cast<std::int64_t>(load<std::uint64_t>(p)) >> (64 - 8 * n);
  }
  return intNearEnd();
}

inline double Unpacker::Float() {
  const std::uint8_t* const p = cur_;
  if (end_ - p >= 8 && !Err) [[likely]] {
    cur_ = p + 8;
    return std::bit_cast<double>(load<std::uint64_t>(p));
  }
  return floatAfterError();
}

inline std::uint8_t Unpacker::StructTag() {
  const std::uint8_t* const p = cur_;
  if (p < end_) [[likely]] {
    cur_ = p + 1;
    return *p;
  }
  setIoError();
  return 0;
}

inline std::span<const std::uint8_t> Unpacker::ByteArrayView() {
  const marker m = announced();
  const std::uint8_t* const p = cur_;
  // Compared against what remains (never p + n), so no declared length can wrap around.
  const auto left = static_cast<std::size_t>(end_ - p);
  if (m.numlenbytes == 1 && left != 0) [[likely]] {
    // One length byte: texts and byte arrays of 16 to 255 bytes.
    const std::size_t n = p[0];
    if (n < left) [[likely]] {
      cur_ = p + 1 + n;
      return {p + 1, n};
    }
    cur_ = p + 1;
  } else if (m.numlenbytes == 0) {
    // Converts with sign extension: a negative short integer read as a length is huge and
    // fails the check.
    const auto n = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m.shortlen));
    if (n <= left) [[likely]] {
      cur_ = p + n;
      return {p, n};
    }
  } else {
    return byteArrayNearEnd();
  }
  setIoError();
  return {};
}

inline std::string_view Unpacker::StringView() {
  const std::span<const std::uint8_t> v = ByteArrayView();
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace zarvo::internal::tuplex
