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
// The hot operations are defined inline below the class; the rare paths live in the .cc.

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
  std::uint32_t Len() { return readlen(mrk_.numlenbytes); }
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
  // A length or count of `n` bytes after the marker (the short length when `n` is 0).
  std::uint32_t readlen(std::uint8_t n);
  // The big-endian number at the read position; the caller has checked that it is there.
  template <class T>
  T load() const;

  // The rare paths, kept out of line.
  void nextPastEnd();
  std::uint32_t illegalLength(std::uint8_t n);
  std::uint32_t illegalOrTruncatedLength(std::uint8_t n);
  std::int64_t illegalIntLength(std::uint8_t n);
  double floatAfterError();
  void setIoError();
  void setUnpackError(std::string msg);

  // Read position and end of the message. Invariant: cur_ <= end_; a length is only ever
  // compared with end_ - cur_, so no declared length can move cur_ past end_.
  const std::uint8_t* cur_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  // The table entry of the marker last announced.
  marker mrk_;
};

template <class T>
inline T Unpacker::load() const {
  T v;
  std::memcpy(&v, cur_, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

inline void Unpacker::Next() {
  if (cur_ < end_) [[likely]] {
    mrk_ = markers[*cur_++];
  } else {
    nextPastEnd();
  }
  Curr = mrk_.typ;
}

inline std::uint32_t Unpacker::readlen(std::uint8_t n) {
  if (n == 0) {
    // Converts with sign extension, so a negative short integer read as a length is huge and
    // fails the bounds check of whoever uses it.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(mrk_.shortlen));
  }
  if (n > Remaining()) [[unlikely]] {
    return illegalOrTruncatedLength(n);
  }
  std::uint32_t v;
  switch (n) {
    case 1:
      v = *cur_;
      break;
    case 2:
      v = load<std::uint16_t>();
      break;
    case 4:
      v = load<std::uint32_t>();
      break;
    default:
      return illegalLength(n);
  }
  cur_ += n;
  return v;
}

inline std::int64_t Unpacker::Int() {
  const std::uint8_t n = mrk_.numlenbytes;
  if (n == 0) return mrk_.shortlen;
  if (n > Remaining()) [[unlikely]] {
    setIoError();
    return 0;
  }
  std::int64_t v;
  switch (n) {
    case 1:
      v = static_cast<std::int8_t>(*cur_);
      break;
    case 2:
      v = static_cast<std::int16_t>(load<std::uint16_t>());
      break;
    case 4:
      v = static_cast<std::int32_t>(load<std::uint32_t>());
      break;
    case 8:
      v = static_cast<std::int64_t>(load<std::uint64_t>());
      break;
    default:
      return illegalIntLength(n);
  }
  cur_ += n;
  return v;
}

inline double Unpacker::Float() {
  if (Remaining() >= 8 && !Err) [[likely]] {
    const double d = std::bit_cast<double>(load<std::uint64_t>());
    cur_ += 8;
    return d;
  }
  return floatAfterError();
}

inline std::uint8_t Unpacker::StructTag() {
  if (cur_ < end_) [[likely]]
    return *cur_++;
  setIoError();
  return 0;
}

inline std::span<const std::uint8_t> Unpacker::ByteArrayView() {
  const std::uint32_t n = readlen(mrk_.numlenbytes);
  // Compared against what remains (never cur_ + n), so no declared length can wrap around.
  if (n > Remaining()) [[unlikely]] {
    setIoError();
    return {};
  }
  const std::span<const std::uint8_t> v(cur_, n);
  cur_ += n;
  return v;
}

inline std::string_view Unpacker::StringView() {
  const std::span<const std::uint8_t> v = ByteArrayView();
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace zarvo::internal::tuplex
