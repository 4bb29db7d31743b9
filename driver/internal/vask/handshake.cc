/*
 * Builds the client's opening bytes and carries out the manifest negotiation on the same
 * connection. performManifestNegotiation reads a count, that many four-byte offers and a
 * capability mask, has selectProtocol match the offers against the `versions` table, and writes
 * the choice back. The reads follow the wire order, and the server's four-byte answer must already
 * have been consumed by the caller. Reads and writes go through the racing wrappers under the
 * caller's context, and no state is kept between calls.
 */
#include "driver/internal/vask/handshake.h"

#include <algorithm>

#include "base/error.h"
#include "driver/internal/racing/racing.h"

namespace zarvo::internal::vask {
namespace {

constexpr uint8_t kMagic[4] = {0x5C, 0x3A, 0x7E, 0x21};
// The answer that asks for the manifest negotiation: 00 00 01 FF.
constexpr uint8_t kManifestReply[4] = {0x00, 0x00, 0x01, 0xFF};
constexpr size_t kMaxVarIntBytes = 10;

base::Error readFull(const base::Context& ctx, base::net::Reader& reader, std::span<uint8_t> buf) {
  return racing::RacingReader(reader).ReadFull(ctx, buf).err;
}

base::Error writeAll(const base::Context& ctx, base::net::Writer& writer,
                     std::span<const uint8_t> data) {
  return racing::RacingWriter(writer).Write(ctx, data).err;
}

}  // namespace

// The size must match `versions`: 4 magic bytes plus 4 proposals of 4 bytes fill the 20 exactly,
// and `at` is not checked against the end. {5, 8, 8} becomes 00 08 08 05.
std::array<uint8_t, 20> handshakeBytes() {
  std::array<uint8_t, 20> out{};
  std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
  size_t at = 4;
  for (const protocolVersion& v : versions) {
    out[at++] = 0;
    out[at++] = v.back;
    out[at++] = v.minor;
    out[at++] = v.major;
  }
  return out;
}

base::Result<varInt> readVarInt(const base::Context& ctx, base::net::Reader& reader) {
  varInt v;
  for (size_t i = 0; i < kMaxVarIntBytes; ++i) {
    uint8_t b = 0;
    // Reading a single byte at a time keeps the bytes after the integer in the stream for the next
    // field. For AC 02 the first byte gives 0x2C = 44, the second adds 2 << 7 = 256, together 300.
    if (base::Error err = readFull(ctx, reader, std::span(&b, 1))) return err;
    v.raw.push_back(b);
    if (b < 0x80) {
      // The tenth byte holds the 64th bit alone: anything above 1 does not fit.
      if (i == kMaxVarIntBytes - 1 && b > 1) return base::New("failed to decode varint");
      v.value |= uint64_t{b} << (7 * i);
      return v;
    }
    v.value |= uint64_t{b & 0x7Fu} << (7 * i);
  }
  return base::New("varint too long");
}

std::optional<protocolVersion> selectProtocol(std::span<const protocolVersion> offers) {
  // The first proposal is the manifest handshake itself, not a version to speak.
  for (size_t p = 1; p < versions.size(); ++p) {
    const protocolVersion& proposal = versions[p];
    // {4, 4, 2} gives a lowest minor of 2, {5, 8, 8} gives 0.
    const int lowest = std::max(0, int{proposal.minor} - int{proposal.back});
    for (int minor = proposal.minor; minor >= lowest; --minor) {
      for (const protocolVersion& offer : offers) {
        // Signed: an offer whose range exceeds its minor covers down to 0, never wraps.
        if (offer.major == proposal.major && int{offer.minor} >= minor &&
            int{offer.minor} - int{offer.back} <= minor) {
          return protocolVersion{proposal.major, static_cast<uint8_t>(minor), 0};
        }
      }
    }
  }
  return std::nullopt;
}

base::Result<protocolVersion> performManifestNegotiation(const base::Context& ctx,
                                                         const std::string& serverName,
                                                         base::net::Stream& conn,
                                                         ConnectionErrorListener* errorListener,
                                                         log::VaskLogger* vaskLogger) {
  const auto dialError = [&](const base::Error& err) {
    if (errorListener != nullptr) errorListener->OnDialError(ctx, serverName, err);
    return err;
  };

  base::Result<varInt> count = readVarInt(ctx, conn);
  if (!count) {
    return dialError(base::Errorf("failed to read manifest protocol count: %w", count.error()));
  }
  // The count is the server's word only: offers are taken as they arrive, nothing is reserved.
  std::vector<protocolVersion> offers;
  for (uint64_t i = 0; i < count->value; ++i) {
    uint8_t offer[4];
    if (base::Error err = readFull(ctx, conn, offer)) {
      return dialError(base::Errorf("failed to read manifest protocol version: %w", err));
    }
    // The wire order is reversed here: major is the last byte, then minor and range before it. The
    // first byte is not looked at.
    offers.push_back({offer[3], offer[2], offer[1]});
  }
  // The mask is only logged, but it has to be read: left in the stream, its bytes would be taken
  // for the start of the server's next message.
  base::Result<varInt> capabilities = readVarInt(ctx, conn);
  if (!capabilities) {
    return dialError(base::Errorf("failed to read capability mask: %w", capabilities.error()));
  }

  if (vaskLogger != nullptr) {
    std::string listed;
    for (const protocolVersion& o : offers) {
      if (!listed.empty()) listed += ' ';
      // The range is padded to four digits, so {4, 4, 2} prints as 0X00020404, the same four bytes
      // as on the wire.
      base::Appendf(&listed, "%#04X%02X%02X", o.back, o.minor, o.major);
    }
    vaskLogger->LogServerMessage("", "<HANDSHAKE> %s [%d] %s %s",
                                 base::Sprintf("%#X", std::span<const uint8_t>(kManifestReply)),
                                 offers.size(), listed,
                                 base::Sprintf("%#X", std::span<const uint8_t>(capabilities->raw)));
  }

  const std::optional<protocolVersion> chosen = selectProtocol(offers);
  if (!chosen) {
    const base::Error err = dialError(base::Errorf(
        "none of the server offered Vask versions are supported (offered: %#v)", offers));
    // Version 0.0 and no capability tell the server that nothing was chosen.
    constexpr uint8_t kNone[5] = {0, 0, 0, 0, 0};
    (void)writeAll(ctx, conn, kNone);
    return err;
  }

  // The client asks for no capability, whatever the server offered.
  const uint8_t version[4] = {0, 0, chosen->minor, chosen->major};
  const uint8_t capability[1] = {0};
  if (vaskLogger != nullptr) {
    vaskLogger->LogClientMessage("", "<HANDSHAKE> %#X %#X", std::span<const uint8_t>(version),
                                 std::span<const uint8_t>(capability));
  }
  if (base::Error err = writeAll(ctx, conn, version)) return dialError(err);
  if (base::Error err = writeAll(ctx, conn, capability)) return dialError(err);
  return *chosen;
}

}  // namespace zarvo::internal::vask
