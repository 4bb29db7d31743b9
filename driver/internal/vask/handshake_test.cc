// The handshake pieces: the opening bytes, the choice among the server's offers, the
// variable-length integers, and the manifest negotiation against the Vask stub server.

#include "driver/internal/vask/handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "base/net/dial.h"
#include "base/net/errors.h"
#include "driver/internal/racing/racing.h"
#include "driver/internal/vask/error_listener_testing.h"
#include "driver/internal/vask/recording_loggers_testing.h"
#include "test/peers/vask_stub.h"

namespace zarvo::internal::vask {
namespace {

namespace stub = agent::test::peers::vask;
using ::testing::ElementsAre;
using testing::LogRecord;
using testing::RecordingErrorListener;
using testing::RecordingLogger;

TEST(HandshakeTest, OpeningBytesAreTheMagicAndTheFourProposals) {
  // After the magic, 00 02 04 04 reads as range 2, minor 4, major 4, which is 4.4 down to 4.2. A
  // change to `versions` has to be repeated here by hand.
  const std::array<uint8_t, 20> want = {0x5C, 0x3A, 0x7E, 0x21, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x08,
                                        0x08, 0x05, 0x00, 0x02, 0x04, 0x04, 0x00, 0x00, 0x00, 0x03};
  EXPECT_EQ(handshakeBytes(), want);
}

TEST(HandshakeTest, TheClientsPreferenceWinsOverTheServersOrder) {
  using V = protocolVersion;
  struct Case {
    const char* name;
    std::vector<V> offers;  // major, minor, range
    std::optional<V> chosen;
  };
  // The range of 200 checks the signed arithmetic: 1 - 200 is -199, which is below every minor,
  // while in eight bits it would wrap to 57 and the offer would match nothing. {4, 1, 1} covers
  // 4.1 and 4.0, just under the client's 4.2. {255, 1, 0} equals the client's first proposal, yet
  // must not be chosen, because the search starts at the second.
  const Case cases[] = {
      {"a 5.x beats a 4.x offered first", {{4, 4, 2}, {5, 4, 4}}, V{5, 4, 0}},
      {"a range above the client's highest minor", {{5, 9, 9}}, V{5, 8, 0}},
      {"5.8 beats 5.7 offered first", {{5, 7, 0}, {5, 8, 0}}, V{5, 8, 0}},
      {"an unknown major is passed over", {{6, 0, 0}, {3, 0, 0}}, V{3, 0, 0}},
      {"the first covering offer within a major", {{4, 2, 0}, {4, 3, 1}}, V{4, 3, 0}},
      {"an offer below the client's lowest minor", {{4, 1, 1}}, std::nullopt},
      {"a range larger than the minor reaches down to 0", {{5, 1, 200}}, V{5, 1, 0}},
      {"a 5.x found only at its lowest minor", {{3, 0, 0}, {5, 0, 0}}, V{5, 0, 0}},
      {"only unknown majors", {{6, 0, 0}, {2, 0, 0}, {255, 1, 0}}, std::nullopt},
      {"no offers", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selectProtocol(c.offers), c.chosen) << c.name;
  }
}

// A reader over fixed bytes that ends the stream after them.
class BytesReader final : public base::net::Reader {
 public:
  explicit BytesReader(std::vector<uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  base::net::IoResult Read(const base::Context&, std::span<uint8_t> buf) override {
    // The end of the stream is reported only by a read that finds nothing left. A read that gets
    // part of its buffer returns the shorter count without an error.
    if (bytes_.empty()) return {0, base::net::EndOfStream()};
    size_t n = 0;
    for (; n < buf.size() && !bytes_.empty(); ++n) {
      buf[n] = bytes_.front();
      bytes_.pop_front();
    }
    return {n, nullptr};
  }
  size_t Left() const { return bytes_.size(); }

 private:
  std::deque<uint8_t> bytes_;
};

TEST(HandshakeTest, VarIntsDecodeUpToSixtyFourBitsAndRefuseMore) {
  const std::vector<uint8_t> nineMore(9, 0x80);
  // Nine 0x80 bytes add only zero bits and announce more, so `last` lands in the tenth byte, which
  // is shifted by 63.
  const auto withLast = [&](uint8_t last) {
    std::vector<uint8_t> b = nineMore;
    b.push_back(last);
    return b;
  };
  struct Case {
    std::vector<uint8_t> in;
    uint64_t value;
    size_t used;      // bytes taken from the stream
    const char* err;  // nullptr: decodes
  };
  // With a tenth byte of 0x01 the value is 1 << 63; 0x02 would need a 65th bit and is refused.
  // 0x80 in that place has its top bit set, so it takes the other path and ends as too long. The
  // 0x00 after AC 02 must stay unread, which is why `used` is 2 there.
  const Case cases[] = {
      {{0x00, 0x7F}, 0, 1, nullptr},
      {{0x7F}, 127, 1, nullptr},
      {{0x80, 0x01}, 128, 2, nullptr},
      {{0xAC, 0x02, 0x00}, 300, 2, nullptr},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, UINT64_MAX, 10, nullptr},
      {withLast(0x01), uint64_t{1} << 63, 10, nullptr},
      {withLast(0x02), 0, 10, "failed to decode varint"},
      {withLast(0x7F), 0, 10, "failed to decode varint"},
      {std::vector<uint8_t>(10, 0xFF), 0, 10, "varint too long"},
      {withLast(0x80), 0, 10, "varint too long"},
      {{0x80, 0x80}, 0, 2, "EOF"},
      {{}, 0, 0, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("% X", c.in));
    BytesReader reader(c.in);
    const base::Result<varInt> got = readVarInt(base::Background(), reader);
    // Checked before the outcome, so that failing inputs are also held to the number of bytes they
    // may consume.
    EXPECT_EQ(c.in.size() - reader.Left(), c.used);
    if (c.err != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->raw, std::vector<uint8_t>(c.in.begin(), c.in.begin() + c.used));
  }
}

// A socket to a stub server that has read the opening bytes and answered 255.1 and its offers.
struct ManifestPeer {
  // Declared before `sock`, so it is destroyed after it: the client's end goes away while the
  // server object still exists.
  std::unique_ptr<stub::StubServer> server;
  std::unique_ptr<base::net::Stream> sock;
  std::shared_ptr<RecordingErrorListener> listener = std::make_shared<RecordingErrorListener>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();

  // A constructor cannot use the ASSERT macros, so a failed start or dial records a failure and
  // returns with `sock` still null. Each test has to check `sock` before it negotiates.
  explicit ManifestPeer(stub::Handshake handshake) {
    stub::Script script;
    script.handshake = std::move(handshake);
    base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(std::move(script));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    server = std::move(*s);
    base::Result<std::unique_ptr<base::net::Stream>> d =
        base::net::Dial(base::Background(), "tcp", server->Address());
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return;
    const std::array<uint8_t, 20> hello = handshakeBytes();
    uint8_t reply[4];
    EXPECT_EQ((*d)->Write(base::Background(), hello).err, nullptr);
    // Takes the four-byte answer off the stream, so that the next byte is the start of the offer
    // count, where performManifestNegotiation begins.
    EXPECT_EQ(racing::RacingReader(**d).ReadFull(base::Background(), reply).err, nullptr);
    sock = std::move(*d);
  }

  // The stub's address doubles as the server name, and the listener's record is later compared
  // with it.
  base::Result<protocolVersion> Negotiate() {
    return performManifestNegotiation(base::Background(), server->Address(), *sock, listener.get(),
                                      log.get());
  }

  // What the server received after the opening bytes, once the client has closed.
  std::vector<uint8_t> Answered() {
    // The socket is closed first because the wait is for the server to mark the connection as
    // ended; looking earlier could miss bytes still on their way. Negotiate cannot be used after
    // this.
    sock->Close();
    EXPECT_TRUE(server->WaitFor([](const auto& got) { return !got.empty() && got[0].ended; },
                                base::Duration::FromSeconds(5)));
    std::vector<uint8_t> h = server->Connections()[0].handshake;
    // The first 20 bytes are the opening sent by the constructor. A shorter recording is returned
    // whole, so the caller's comparison fails and shows it, and no iterator goes past the end.
    return h.size() >= 20 ? std::vector<uint8_t>(h.begin() + 20, h.end()) : h;
  }
};

TEST(HandshakeTest, ManifestNegotiationConfirmsTheChosenVersionWithoutCapabilities) {
  struct Case {
    std::vector<stub::Offer> offers;  // major, minor, range
    uint64_t capabilities;
    protocolVersion chosen;
    std::string serverTrace;
  };
  // In the third case the mask 300 is traced as 0XAC02, the bytes as they arrived and not the
  // decoded number.
  const Case cases[] = {
      {{{4, 4, 2}, {5, 4, 4}},
       0,
       {5, 4, 0},
       "<HANDSHAKE> 0X000001FF [2] 0X00020404 0X00040405 0X00"},
      {{{5, 9, 9}}, 1, {5, 8, 0}, "<HANDSHAKE> 0X000001FF [1] 0X00090905 0X01"},
      {{{6, 0, 0}, {3, 0, 0}},
       300,
       {3, 0, 0},
       "<HANDSHAKE> 0X000001FF [2] 0X00000006 0X00000003 0XAC02"},
      {{{4, 3, 1}}, 0, {4, 3, 0}, "<HANDSHAKE> 0X000001FF [1] 0X00010304 0X00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverTrace);
    ManifestPeer p(stub::Handshake::Manifest(c.offers, c.capabilities));
    ASSERT_NE(p.sock, nullptr);
    const base::Result<protocolVersion> got = p.Negotiate();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.chosen);
    // Four version bytes with range 0, then one capability byte: 5.4 is confirmed as 00 00 04 05
    // 00. The last byte stays 0 even where the server offered 1 or 300.
    EXPECT_EQ(p.Answered(), (std::vector<uint8_t>{0, 0, c.chosen.minor, c.chosen.major, 0}));
    EXPECT_TRUE(p.listener->Calls().empty());
    const std::string confirmation =
        base::Sprintf("<HANDSHAKE> 0X0000%02X%02X 0X00", c.chosen.minor, c.chosen.major);
    std::vector<std::string> lines;
    for (const LogRecord& r : p.log->Records()) lines.push_back(r.level + ": " + r.text);
    EXPECT_THAT(lines, ElementsAre("server: " + c.serverTrace, "client: " + confirmation));
  }
}

TEST(HandshakeTest, NoMatchingOfferWritesVersionZeroAndTellsTheListener) {
  // Both offers miss for different reasons: major 6 is unknown, and 5.9 with range 0 does not
  // reach down to the client's 5.8.
  ManifestPeer p(stub::Handshake::Manifest({{6, 0, 0}, {5, 9, 0}}));
  ASSERT_NE(p.sock, nullptr);
  const base::Result<protocolVersion> got = p.Negotiate();
  ASSERT_FALSE(got);
  const std::string want =
      "none of the server offered Vask versions are supported (offered: "
      "[]vask.protocolVersion{vask.protocolVersion{major:0x6, minor:0x0, back:0x0}, "
      "vask.protocolVersion{major:0x5, minor:0x9, back:0x0}})";
  EXPECT_EQ(got.error().Message(), want);
  EXPECT_EQ(p.Answered(), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  const std::vector<RecordingErrorListener::Call> calls = p.listener->Calls();
  // One call exactly: the listener hears of the failed choice, and the zero reply written
  // afterwards adds no second report.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "OnDialError");
  EXPECT_EQ(calls[0].server, p.server->Address());
  EXPECT_EQ(calls[0].err, got.error());
}

}  // namespace
}  // namespace zarvo::internal::vask
