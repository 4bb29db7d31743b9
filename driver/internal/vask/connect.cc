/*
 * Connect takes a socket through three owners: the plain stream during the opening exchange, the
 * read-ahead wrapper while the version is settled, and the protocol connection during
 * authentication. Each stage closes through its current owner when it fails. The four-byte answer
 * decides the path: a web server is refused, a manifest answer starts a further negotiation, and
 * anything else names a version directly.
 */
#include "driver/internal/vask/connect.h"

#include <utility>

#include "base/fmt.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/racing/racing.h"
#include "driver/internal/vask/handshake.h"
#include "driver/internal/vask/socket_connection.h"
#include "driver/internal/vask/vask3.h"
#include "driver/internal/vask/vask4.h"
#include "driver/internal/vask/vask5.h"

namespace zarvo::internal::vask {
namespace {

// Each byte is widened to 32 unsigned bits before its shift, so a first byte of 0x80 or more does
// not overflow an int. The bytes 00 08 08 05 give 0x00080805.
uint32_t bigEndian(std::span<const uint8_t, 4> b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

// Connect owns the socket: after a failure nobody else can close it, so a failing close is
// logged here.
void closeAfterFailure(base::net::Closer& conn, log::Logger& logger,
                       const std::string& serverName) {
  // The close error goes no further than the log; the caller still gets the error that ended the
  // connection attempt.
  if (base::Error err = conn.Close()) {
    logger.Warnf("driver", serverName, "could not close socket after failed connection %s", err);
  }
}

// The connection of protocol generation `major` over `conn`, or null (and `conn` untouched) for
// a generation this driver does not speak.
std::unique_ptr<db::Connection> newConnection(int major, const std::string& serverName,
                                              std::unique_ptr<base::net::Stream>& conn,
                                              std::shared_ptr<ConnectionErrorListener> listener,
                                              std::shared_ptr<log::Logger> logger,
                                              std::shared_ptr<log::VaskLogger> vaskLogger) {
  switch (major) {
    case 3:
      return NewVask3(serverName, std::move(conn), std::move(listener), std::move(logger),
                      std::move(vaskLogger));
    case 4:
      return NewVask4(serverName, std::move(conn), std::move(listener), std::move(logger),
                      std::move(vaskLogger));
    case 5:
      return NewVask5(serverName, std::move(conn), std::move(listener), std::move(logger),
                      std::move(vaskLogger));
    default:
      return nullptr;
  }
}

}  // namespace

base::Result<std::shared_ptr<db::Connection>> Connect(
    const base::Context& ctx, const std::string& serverName,
    std::unique_ptr<base::net::Stream> conn, const db::ReAuthToken& auth,
    const std::string& userAgent,
    const std::optional<std::map<std::string, std::string>>& routingContext,
    std::shared_ptr<ConnectionErrorListener> errorListener, std::shared_ptr<log::Logger> logger,
    std::shared_ptr<log::VaskLogger> vaskLogger, const db::NotificationConfig& notificationConfig,
    int readBufferSize, size_t maxMessageSize) {
  // From here on *logger can be used without a test. The vaskLogger gets no such substitute and
  // may stay null, so it is tested before each use here.
  if (!logger) logger = std::make_shared<log::Void>();
  // Meant for a failed write or read of the opening exchange. An answer that arrives but is
  // refused goes past it and leaves the listener untold.
  const auto dialError = [&](const base::Error& err) {
    if (errorListener) errorListener->OnDialError(ctx, serverName, err);
    return err;
  };

  const std::array<uint8_t, 20> hello = handshakeBytes();
  if (vaskLogger) {
    const std::span<const uint8_t, 20> h(hello);
    vaskLogger->LogClientMessage("", "<MAGIC> %#010X", bigEndian(h.subspan<0, 4>()));
    vaskLogger->LogClientMessage("", "<HANDSHAKE> %#010X %#010X %#010X %#010X",
                                 bigEndian(h.subspan<4, 4>()), bigEndian(h.subspan<8, 4>()),
                                 bigEndian(h.subspan<12, 4>()), bigEndian(h.subspan<16, 4>()));
  }
  if (base::Error err = racing::RacingWriter(*conn).Write(ctx, hello).err) {
    closeAfterFailure(*conn, *logger, serverName);
    return dialError(err);
  }
  std::array<uint8_t, 4> reply{};
  if (base::Error err = racing::RacingReader(*conn).ReadFull(ctx, reply).err) {
    closeAfterFailure(*conn, *logger, serverName);
    return dialError(err);
  }
  // An answer starting with "HTTP" has 'T' and 'P' in its last two bytes. Read as a version it
  // would be 80.84, so this test has to come before the bytes are taken as numbers.
  if (reply[2] == 'T' && reply[3] == 'P') {
    closeAfterFailure(*conn, *logger, serverName);
    return base::MakeError<errorutil::UsageError>(
        "server responded HTTP. Make sure you are not trying to connect to the http endpoint "
        "(HTTP defaults to port 7474 whereas VASK defaults to port 7687)");
  }
  // The version sits at the end of the answer: 00 00 08 05 is major 5, minor 8.
  int major = reply[3];
  int minor = reply[2];
  // The first entry of the offered versions stands for the manifest form, answered as 00 00 01 FF,
  // and is not a protocol version to connect with.
  const bool manifest = major == versions[0].major && minor == versions[0].minor;
  if (!manifest && vaskLogger) {
    vaskLogger->LogServerMessage("", "<HANDSHAKE> %#010X", bigEndian(reply));
  }

  // From here on every read goes through the read-ahead wrapper, and a failure closes it once:
  // through the connection when there is one, else directly.
  std::unique_ptr<base::net::Stream> wrapper =
      bufferedConnection(std::move(conn), readBufferSize, maxMessageSize);
  // Usable only while wrapper still holds the stream. Once newConnection has made a connection,
  // wrapper is empty and this would dereference null.
  const auto fail = [&](const base::Error& err) {
    closeAfterFailure(*wrapper, *logger, serverName);
    return err;
  };
  // The negotiated numbers replace those of the answer, so the checks below serve both paths.
  if (manifest) {
    base::Result<protocolVersion> chosen = performManifestNegotiation(
        ctx, serverName, *wrapper, errorListener.get(), vaskLogger.get());
    if (!chosen) return fail(chosen.error());
    major = chosen->major;
    minor = chosen->minor;
  }
  // An answer of four zero bytes lands here. Tested later, it would be reported as unsupported
  // version 0.0.
  if (major == 0) {
    return fail(
        base::Errorf("server did not accept any of the requested Vask versions (%#v)", versions));
  }
  // The wrapper goes in by reference and is moved from only for a known generation, so fail can
  // still close it when the result is null.
  std::unique_ptr<db::Connection> c =
      newConnection(major, serverName, wrapper, errorListener, logger, vaskLogger);
  if (!c) {
    return fail(base::MakeError<errorutil::UsageError>(
        base::Sprintf("server responded with unsupported version %d.%d", major, minor)));
  }
  if (base::Error err = c->Connect(ctx, minor, auth, userAgent,
                                   routingContext.value_or(std::map<std::string, std::string>{}),
                                   notificationConfig)) {
    // The socket belongs to c by now, so the close goes through it and not through fail.
    c->Close(ctx);
    return err;
  }
  return std::shared_ptr<db::Connection>(std::move(c));
}

}  // namespace zarvo::internal::vask
