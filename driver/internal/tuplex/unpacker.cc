#include "driver/internal/tuplex/unpacker.h"

#include <algorithm>

#include "driver/internal/tuplex/errors.h"

namespace zarvo::internal::tuplex {
namespace {

// The value that stands for a float once an error is recorded.
constexpr std::uint64_t kErrorNaNBits = 0x7FF8000000000001ULL;

// The big-endian unsigned number in `n` bytes at `p`.
std::uint64_t ReadBigEndian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

void Unpacker::Reset(std::span<const std::uint8_t> buf) {
  cur_ = buf.data();
  end_ = buf.data() + buf.size();
  mrk_ = 0;
  Err = nullptr;
  Curr = 0;
}

void Unpacker::Reset(std::string_view buf) {
  Reset(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()));
}

void Unpacker::setIoError() {
  if (!Err) Err = base::MakeError<IoError>();
}

void Unpacker::setUnpackError(std::string msg) {
  if (!Err) Err = base::MakeError<UnpackError>(std::move(msg));
}

std::uint32_t Unpacker::lenNearEnd() {
  const std::uint8_t n = announced().numlenbytes;
  const std::size_t left = Remaining();
  if (n == 1 || n == 2 || n == 4) {
    if (n > left) {
      // A length cut off by the end of the message: nothing is skipped.
      setIoError();
      return 0;
    }
    const auto v = static_cast<std::uint32_t>(ReadBigEndian(cur_, n));
    cur_ += n;
    return v;
  }
  if (!Err) {
    setUnpackError("Illegal length: " + std::to_string(n) + " (" + std::to_string(Curr) + ")");
  }
  // Skips the bytes, but never past the end of the message.
  cur_ += std::min<std::size_t>(n, left);
  return 0;
}

std::int64_t Unpacker::intNearEnd() {
  const marker m = announced();
  const std::uint8_t n = m.numlenbytes;
  if (n == 0) return m.shortlen;
  if (n > Remaining()) {
    setIoError();
    return 0;
  }
  if (n != 1 && n != 2 && n != 4 && n != 8) {
    if (!Err) setUnpackError("Illegal int length: " + std::to_string(n));
    return 0;
  }
  // Moves the n bytes to the top and back down with their sign.
  const unsigned shift = 64 - 8 * n;
  const auto v = static_cast<std::int64_t>(ReadBigEndian(cur_, n) << shift) >> shift;
  cur_ += n;
  return v;
}

double Unpacker::floatAfterError() {
  if (Remaining() < 8) {
    setIoError();
  } else {
    cur_ += 8;
  }
  return std::bit_cast<double>(kErrorNaNBits);
}

std::span<const std::uint8_t> Unpacker::byteArrayNearEnd() {
  const std::uint32_t n = readlen();
  // Compared against what remains (never cur_ + n), so no declared length can wrap around.
  if (n > Remaining()) {
    setIoError();
    return {};
  }
  const std::uint8_t* const p = cur_;
  cur_ += n;
  return {p, n};
}

std::string Unpacker::String() { return std::string(StringView()); }

std::vector<std::uint8_t> Unpacker::ByteArray() {
  const std::span<const std::uint8_t> v = ByteArrayView();
  return {v.begin(), v.end()};
}

bool Unpacker::Bool() {
  switch (Curr) {
    case kKindTrue:
      return true;
    case kKindFalse:
      return false;
    default:
      setUnpackError("Illegal value for bool");
      return false;
  }
}

}  // namespace zarvo::internal::tuplex
