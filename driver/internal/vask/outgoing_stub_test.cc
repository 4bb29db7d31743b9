// The request encoder against the Vask stub server over a loopback socket: the stub reads what
// was sent with its own codec, and every request and parameter arrives as the value meant.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "base/net/dial.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/vask/outgoing.h"
#include "driver/internal/vask/request_maps.h"
#include "test/peers/vask_stub.h"

namespace zarvo::internal::vask {
namespace {

namespace stub = agent::test::peers::vask;
using dbtype::ZonedTime;

// This bounds the wait in Received, because the stub reads its socket independently of the test. A
// passing run goes on as soon as the messages are in, and a missing message costs the full five
// seconds.
constexpr base::Duration kWait = base::Duration::FromSeconds(5);

// A stub that takes `n` messages and answers nothing, and a socket to it.
struct Peer {
  // Members are destroyed in reverse order, so the error lists go first, then the connection
  // closes, and the stub server goes last.
  std::unique_ptr<stub::StubServer> server;
  std::unique_ptr<base::net::Stream> conn;
  std::vector<base::Error> io_errors;
  std::vector<base::Error> pack_errors;

  // The two handlers capture this Peer by address, so it must stay where it is and outlive the
  // encoder. The tests therefore take the Peer from Start first and declare the encoder after it.
  // The null logger turns the protocol trace off.
  outgoing Encoder(bool use_utc) {
    return outgoing([this](const base::Error& e) { pack_errors.push_back(e); },
                    [this](const base::Context&, const base::Error& e) { io_errors.push_back(e); },
                    nullptr, use_utc);
  }

  // What the stub decoded, once `n` messages arrived.
  std::vector<stub::Value> Received(size_t n) {
    // The predicate checks for a connection before it looks at the first one, since it may run
    // before the stub has accepted. A time-out is recorded but does not stop here: whatever did
    // arrive is returned, so the comparison that follows can show how far the batch got.
    EXPECT_TRUE(server->WaitFor(
        [n](const auto& c) { return !c.empty() && c[0].messages.size() >= n; }, kWait));
    const std::vector<stub::Received> got = server->Connections();
    // Without a connection there is no first entry to index below.
    if (got.empty()) return {};
    EXPECT_THAT(got[0].failures, ::testing::IsEmpty());
    return got[0].messages;
  }
};

// Starts a stub whose script has one accept-anything step per expected message, then dials it. A
// function that returns a value cannot use ASSERT, so a failure to start or dial is recorded and
// leaves `conn` null. Each test must therefore assert on `conn` before using it.
Peer Start(size_t n) {
  Peer p;
  stub::Script script;
  for (size_t i = 0; i < n; ++i) script.steps.push_back(stub::Step::ExpectAny({}));
  base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(std::move(script));
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return p;
  p.server = std::move(*s);
  base::Result<std::unique_ptr<base::net::Stream>> c =
      base::net::Dial(base::Background(), "tcp", p.server->Address());
  EXPECT_TRUE(c) << c.error().Message();
  if (c) p.conn = std::move(*c);
  return p;
}

// The size check must be an ASSERT, because the loop indexes `want` by the length of `got`. It
// leaves this helper, not the calling test.
void ExpectSame(const std::vector<stub::Value>& got, const std::vector<stub::Value>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(stub::SameValue(got[i], want[i]))
        << "message " << i << "\n got: " << got[i].String() << "\nwant: " << want[i].String();
  }
}

// Without a second argument this is a structure of no fields, the shape of COMMIT, RESET and the
// like.
stub::Value Struct(uint8_t tag, std::vector<stub::Value> fields = {}) {
  return stub::Structure(tag, std::move(fields));
}

TEST(OutgoingStubTest, EveryRequestAndParameterKindArrivesAsMeant) {
  // A chunk's length takes two bytes, so one chunk holds at most 65,535 bytes and this text alone
  // needs two.
  const std::string long_text(70'000, 'x');  // a message of more than one chunk
  const absl::TimeZone berlin = *dbtype::LoadZone("Europe/Berlin");
  // The values sit on edges: the smallest integer, a text beyond ASCII, empty containers inside
  // others, dates before 1970, a negative offset, and an instant one nanosecond before a full
  // second.
  const dbtype::Map params{
      {"null", nullptr},
      {"bool", false},
      {"min", std::numeric_limits<int64_t>::min()},
      {"float32", 0.1f},
      {"text", "Grüße, 世界"},
      {"long", long_text},
      {"bytes", dbtype::Bytes{0, 1, 0xFE}},
      {"nested", dbtype::List{dbtype::List{}, dbtype::Map{{"k", dbtype::List{1, "a"}}}}},
      {"map", dbtype::Map{{"empty", dbtype::Map{}},
                          {"p", dbtype::Point2D{.X = 1, .Y = 2, .SpatialRefId = 7203}}}},
      {"p3", dbtype::Point3D{.X = -1, .Y = 0.5, .Z = 1e300, .SpatialRefId = 4979}},
      {"date", dbtype::Date(ZonedTime::FromClock(absl::CivilSecond(1969, 12, 31, 12, 0, 0), 0,
                                                 absl::UTCTimeZone()))},
      {"time", dbtype::Time(
                   ZonedTime::FromClockAtOffset(absl::CivilSecond(2020, 5, 5, 1, 2, 3), 4, -3600))},
      {"ltime", dbtype::LocalTime(ZonedTime::FromClock(absl::CivilSecond(2020, 1, 1, 0, 0, 7), 0,
                                                       absl::UTCTimeZone()))},
      {"ldt", dbtype::LocalDateTime(ZonedTime::FromClock(absl::CivilSecond(1960, 1, 1, 0, 0, 0), 1,
                                                         absl::UTCTimeZone()))},
      {"dur", dbtype::Duration{.Months = 1, .Days = -2, .Seconds = 3, .Nanos = 4}},
      {"dt_named", ZonedTime(absl::FromUnixSeconds(-86400) - absl::Nanoseconds(1), berlin)},
      {"dt_offset", ZonedTime::AtOffset(absl::FromUnixSeconds(1'000'000'000), 19800)},
  };
  // The temporal numbers follow from the clocks above. 01:02:03 is 3,723 seconds, so with 4 ns the
  // time is 3,723,000,000,004, and its offset goes separately. 1960-01-01 lies 3,653 days before
  // the epoch, which is -315,619,200 seconds. The date is -1 although its noon is only half a day
  // before 1970. The 32-bit float arrives widened, hence 0.1f cast to double and not 0.1.
  const stub::Value want_params = stub::Map{
      {"null", nullptr},
      {"bool", false},
      {"min", std::numeric_limits<int64_t>::min()},
      {"float32", static_cast<double>(0.1f)},
      {"text", "Grüße, 世界"},
      {"long", long_text},
      {"bytes", stub::Bytes{{0, 1, 0xFE}}},
      {"nested", stub::List{stub::List{}, stub::Map{{"k", stub::List{1, "a"}}}}},
      {"map", stub::Map{{"empty", stub::Map{}}, {"p", Struct(0x58, {7203, 1.0, 2.0})}}},
      {"p3", Struct(0x59, {4979, -1.0, 0.5, 1e300})},
      {"date", Struct(0x44, {-1})},
      {"time", Struct(0x54, {int64_t{3723'000'000'004}, -3600})},
      {"ltime", Struct(0x74, {int64_t{7'000'000'000}})},
      {"ldt", Struct(0x64, {int64_t{-315'619'200}, 1})},
      {"dur", Struct(0x45, {1, -2, 3, 4})},
      // One nanosecond before 1969-12-31T00:00Z: second -86401 and 999,999,999 ns.
      {"dt_named", Struct(0x69, {-86401, 999'999'999, "Europe/Berlin"})},
      {"dt_offset", Struct(0x49, {1'000'000'000, 0, 19800})},
  };

  // One step for each of the thirteen appends below. The stub takes any message, so their order
  // need not be that of a real session.
  Peer p = Start(13);
  ASSERT_TRUE(p.conn);
  outgoing out = p.Encoder(true);
  helloFields hello;
  // From 5.3 on the HELLO map carries the client's identification, and the token travels in LOGON
  // instead.
  hello.version = {5, 3};
  hello.userAgent = "agent/1";
  hello.vaskAgent = {.product = "p", .platform = "q", .language = "l"};
  out.appendHello(newHelloMap(hello));
  out.appendLogon({{"scheme", "basic"}, {"principal", "me"}, {"credentials", "pw"}});
  out.appendTelemetry(2);
  out.appendBegin({{"mode", "r"}, {"bookmarks", dbtype::List{"b1"}}, {"tx_timeout", 2}});
  out.appendRun("RETURN $x", params, {});
  out.appendPullNQid(1000, 3);
  out.appendDiscardN(-1);
  out.appendCommit();
  out.appendRoute({{"address", "h:1"}}, {"b1", "b2"}, routeExtras("db", ""));
  out.appendRollback();
  out.appendLogoff();
  out.appendReset();
  out.appendGoodbye();
  out.send(base::Background(), *p.conn);
  EXPECT_THAT(p.io_errors, ::testing::IsEmpty());
  EXPECT_THAT(p.pack_errors, ::testing::IsEmpty());
  // A successful send empties the buffer, so the next batch does not repeat these messages.
  EXPECT_TRUE(out.queued().buf.empty());

  ExpectSame(
      p.Received(13),
      {
          Struct(0x01,
                 {stub::Map{{"user_agent", "agent/1"},
                            {"vask_agent",
                             stub::Map{{"product", "p"}, {"platform", "q"}, {"language", "l"}}}}}),
          Struct(0x6A,
                 {stub::Map{{"scheme", "basic"}, {"principal", "me"}, {"credentials", "pw"}}}),
          Struct(0x54, {2}),
          Struct(0x11,
                 {stub::Map{{"mode", "r"}, {"bookmarks", stub::List{"b1"}}, {"tx_timeout", 2}}}),
          Struct(0x10, {"RETURN $x", want_params, stub::Map{}}),
          Struct(0x3F, {stub::Map{{"n", 1000}, {"qid", 3}}}),
          Struct(0x2F, {stub::Map{{"n", -1}}}),
          Struct(0x12),
          Struct(0x66,
                 {stub::Map{{"address", "h:1"}}, stub::List{"b1", "b2"}, stub::Map{{"db", "db"}}}),
          Struct(0x13),
          Struct(0x6B),
          Struct(0x0F),
          Struct(0x02),
      });
}

TEST(OutgoingStubTest, LegacyFormsAndTheProtocol3And43Requests) {
  Peer p = Start(4);
  ASSERT_TRUE(p.conn);
  // With the UTC forms off, date-times carry the local clock's seconds under tags 0x66 and 0x46.
  outgoing out = p.Encoder(false);
  const absl::TimeZone berlin = *dbtype::LoadZone("Europe/Berlin");
  // The named instant is 10:00 UTC on 1 July 2024, when Berlin is two hours ahead: 1,719,828,000 +
  // 7,200 = 1,719,835,200. The other is -1 - 7,200 = -7,201.
  out.appendRun("q",
                {{"named", ZonedTime(absl::FromUnixSeconds(1'719'828'000), berlin)},
                 {"offset", ZonedTime::AtOffset(absl::FromUnixSeconds(-1), -7200)}},
                {});
  // PULL_ALL shares tag 0x3F with PULL, and the missing field tells them apart.
  out.appendPullAll();
  out.appendRouteToV43({}, {}, "");
  out.appendRouteToV43({{"address", "h:1"}}, {"b"}, "movies");
  out.send(base::Background(), *p.conn);
  EXPECT_THAT(p.io_errors, ::testing::IsEmpty());
  ExpectSame(
      p.Received(4),
      {
          Struct(0x10, {"q",
                        stub::Map{{"named", Struct(0x66, {1'719'835'200, 0, "Europe/Berlin"})},
                                  {"offset", Struct(0x46, {-7201, 0, -7200})}},
                        stub::Map{}}),
          Struct(0x3F),
          Struct(0x66, {stub::Map{}, stub::List{}, nullptr}),
          Struct(0x66, {stub::Map{{"address", "h:1"}}, stub::List{"b"}, "movies"}),
      });
}

TEST(OutgoingStubTest, AfterARefusedRequestTheNextGoesOutIntact) {
  // Four requests are appended in this test but three steps suffice, since the refused RUN must
  // not reach the stub.
  Peer p = Start(3);
  ASSERT_TRUE(p.conn);
  outgoing out = p.Encoder(true);
  out.appendHello({{"user_agent", "u"}});
  // The map is packed in key order, so the node under "n" is refused before "ok" is packed.
  // Packing still runs to the end of the message, which is then taken out as a whole.
  out.appendRun("RETURN $n", {{"ok", 1}, {"n", dbtype::Node{}}}, {});
  out.appendPullN(-1);
  out.send(base::Background(), *p.conn);
  // An ASSERT, because the next line indexes the first error.
  ASSERT_EQ(p.pack_errors.size(), 1u);
  EXPECT_EQ(p.pack_errors[0].Message(), "Usage of type 'dbtype.Node' is not supported");
  // A later batch on the same connection still frames correctly.
  out.appendReset();
  out.send(base::Background(), *p.conn);
  EXPECT_THAT(p.io_errors, ::testing::IsEmpty());
  ExpectSame(p.Received(3), {Struct(0x01, {stub::Map{{"user_agent", "u"}}}),
                             Struct(0x3F, {stub::Map{{"n", -1}}}), Struct(0x0F)});
}

TEST(OutgoingStubTest, AFailedWriteGoesToTheIoHandlerAndTheRequestsStay) {
  Peer p = Start(1);
  ASSERT_TRUE(p.conn);
  outgoing out = p.Encoder(true);
  out.appendGoodbye();
  base::Context ctx;
  base::CancelFunc cancel;
  std::tie(ctx, cancel) = base::WithCancel(base::Background());
  // Cancelled before the send, so the write fails before any byte of GOODBYE is out. That is what
  // lets the second send deliver the message whole.
  cancel();
  out.send(ctx, *p.conn);
  ASSERT_EQ(p.io_errors.size(), 1u);
  // The handler must get the driver's own cancellation error, not the bare one of the context.
  EXPECT_NE(base::As<errorutil::ConnectionWriteCanceled>(p.io_errors[0]), nullptr)
      << p.io_errors[0].Message();
  // The message's length is still queued along with its bytes, so a later send needs no new
  // append.
  EXPECT_EQ(out.queued().sizes.size(), 1u);
  // Sent again under a live context, it arrives once.
  out.send(base::Background(), *p.conn);
  ExpectSame(p.Received(1), {Struct(0x02)});
}

}  // namespace
}  // namespace zarvo::internal::vask
