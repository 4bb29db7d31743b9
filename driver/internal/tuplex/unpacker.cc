#include "driver/internal/tuplex/unpacker.h"

#include <algorithm>

#include "driver/internal/tuplex/errors.h"

namespace zarvo::internal::tuplex {
namespace {

// The value returned by Float once an error is recorded.
constexpr std::uint64_t kErrorNaNBits = 0x7FF8000000000001ULL;

}  // namespace

void Unpacker::Reset(std::span<const std::uint8_t> buf) {
  cur_ = buf.data();
  end_ = buf.data() + buf.size();
  mrk_ = marker{};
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

void Unpacker::nextPastEnd() {
  setIoError();
  mrk_ = markers[0];
}

std::uint32_t Unpacker::illegalLength(std::uint8_t n) {
  if (!Err) {
    setUnpackError("Illegal length: " + std::to_string(n) + " (" + std::to_string(Curr) + ")");
  }
  // Skips the bytes, but never past the end of the message.
  cur_ += std::min<std::size_t>(n, Remaining());
  return 0;
}

std::uint32_t Unpacker::illegalOrTruncatedLength(std::uint8_t n) {
  if (n == 1 || n == 2 || n == 4) {
    setIoError();
    return 0;
  }
  return illegalLength(n);
}

std::int64_t Unpacker::illegalIntLength(std::uint8_t n) {
  if (!Err) setUnpackError("Illegal int length: " + std::to_string(n));
  return 0;
}

double Unpacker::floatAfterError() {
  if (Remaining() < 8) {
    setIoError();
  } else {
    cur_ += 8;
  }
  return std::bit_cast<double>(kErrorNaNBits);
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
