#pragma once

// The version handshake that opens every Vask connection: the client's four proposals, the
// server's answer, and the manifest negotiation a server may ask for instead of answering at
// once. Connect (connect.h) runs it; the pieces are here so that each can be tested alone.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"
#include "base/net/stream.h"
#include "base/result.h"
#include "driver/internal/vask/connection_error_listener.h"
#include "driver/log/logger.h"

namespace zarvo::internal::vask {

// One version proposal or offer: it covers the minors from `minor` down to `minor - back`.
struct protocolVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t back = 0;

  auto FmtFields() const { return base::Fields("major", major, "minor", minor, "back", back); }
  static constexpr std::string_view kFmtTypeName = "vask.protocolVersion";
  friend bool operator==(const protocolVersion&, const protocolVersion&) = default;
};

// The client's proposals in the order they are sent: the manifest handshake (255.1) first, then
// 5.8 down to 5.0, 4.4 down to 4.2, and 3.0.
inline constexpr std::array<protocolVersion, 4> versions = {{
    {255, 1, 0},
    {5, 8, 8},
    {4, 4, 2},
    {3, 0, 0},
}};

// The opening bytes: the magic 5C 3A 7E 21, then each proposal as 00, range, minor, major.
std::array<uint8_t, 20> handshakeBytes();

// A variable-length unsigned integer and the bytes it came in.
struct varInt {
  uint64_t value = 0;
  std::vector<uint8_t> raw;
};

// Reads one byte at a time, seven bits a byte, lowest group first; a set top bit means another
// byte follows. At most ten bytes: a tenth above 1 gives "failed to decode varint", ten that
// all announce more give "varint too long"; a failed read gives its error.
base::Result<varInt> readVarInt(const base::Context& ctx, base::net::Reader& reader);

// The version chosen from the server's `offers`: the client's preference wins (5.8 before 5.7,
// any 5.x before any 4.x), and among offers of one version the server's order. `back` of the
// result is 0. None when no offer covers a version the client speaks.
std::optional<protocolVersion> selectProtocol(std::span<const protocolVersion> offers);

// After the server answered 255.1: reads its offers and capability mask from `conn`, chooses a
// version and confirms it (asking for no capability). Read and write failures and a failed
// choice are told to `errorListener` (OnDialError) for `serverName` before they are returned.
base::Result<protocolVersion> performManifestNegotiation(const base::Context& ctx,
                                                         const std::string& serverName,
                                                         base::net::Stream& conn,
                                                         ConnectionErrorListener* errorListener,
                                                         log::VaskLogger* vaskLogger);

}  // namespace zarvo::internal::vask
