// The request encoder against hand-written bytes: every request in each of its forms, framing
// in the chunker's buffer, the protocol trace, and what a request that cannot be packed leaves
// behind (nothing).

#include "driver/internal/vask/outgoing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/db/errors.h"
#include "driver/internal/vask/recording_loggers_testing.h"
#include "driver/internal/vask/request_maps.h"

namespace zarvo::internal::vask {
namespace {

using B = std::vector<uint8_t>;
using testing::LogRecord;
using testing::RecordingLogger;

// Joins byte fragments, so that an expected message can mix raw markers with texts built by T.
B Cat(std::initializer_list<B> parts) {
  B out;
  for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A text as Tuplex: a short header (up to 15 bytes) and the bytes.
B T(std::string_view s) {
  // The sum is a valid header only up to 15 bytes: "tx_timeout" has 10 and gives 0x8A, but 16
  // would give 0x90, the marker of an empty list. Longer texts must be spelled out, as the 16-byte
  // query below is with D0 10.
  B out{static_cast<uint8_t>(0x80 + s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The payload of each queued message. Each must sit between a 00 00 placeholder and the 00 00
// end marker, and offset must point past the last one.
std::vector<B> Queued(const chunker& c) {
  // Walks the buffer by the recorded sizes. GOODBYE alone, for example, is 00 00 B0 02 00 00 with
  // size 2, so `at` goes from 0 to 6.
  std::vector<B> out;
  size_t at = 0;
  for (size_t size : c.sizes) {
    EXPECT_LE(at + 2 + size + 2, c.buf.size());
    // EXPECT lets the test go on, so this break is what keeps the reads below inside the buffer
    // when a size is wrong.
    if (at + 2 + size + 2 > c.buf.size()) break;
    EXPECT_EQ(c.buf[at], 0);
    EXPECT_EQ(c.buf[at + 1], 0);
    out.emplace_back(c.buf.begin() + at + 2, c.buf.begin() + at + 2 + size);
    EXPECT_EQ(c.buf[at + 2 + size], 0);
    EXPECT_EQ(c.buf[at + 3 + size], 0);
    at += 2 + size + 2;
  }
  // Bytes that no size accounts for, such as the rest of a half-packed message, would leave `at`
  // short of the end.
  EXPECT_EQ(at, c.buf.size());
  EXPECT_EQ(c.offset, c.buf.size());
  return out;
}

// HELLO maps of each version made of one-letter parts, so their bytes stay readable.
dbtype::Map Hello(int major, int minor) {
  // Every field is filled whatever the version, so a part missing from the expected bytes was left
  // out by newHelloMap for that version and not by this helper.
  helloFields f;
  f.version = {major, minor};
  f.userAgent = "u";
  f.routingContext = {{"address", "h:1"}};
  f.token = {{"scheme", "none"}};
  f.vaskAgent = {.product = "p", .platform = "q", .language = "l"};
  return newHelloMap(f);
}

// Each constant is one whole map entry, key and value, without the header of the map around it. A
// case must supply that header with the right count, as in A2 for two entries.
const B kUserAgent = Cat({T("user_agent"), T("u")});
const B kRouting = Cat({T("routing"), {0xA1}, T("address"), T("h:1")});
const B kScheme = Cat({T("scheme"), T("none")});
const B kPatch = Cat({T("patch_vask"), {0x91}, T("utc")});
// The entries stand in key order (language, platform, product), not in the order in which Hello
// sets them.
const B kVaskAgent = Cat(
    {T("vask_agent"), {0xA3}, T("language"), T("l"), T("platform"), T("q"), T("product"), T("p")});

// `append` must queue exactly one request, and `want` is its payload without the placeholder and
// the end marker.
struct Case {
  const char* name;
  std::function<void(outgoing&)> append;
  B want;
};

TEST(OutgoingTest, EveryRequestInEachOfItsForms) {
  // In the bytes below, B0 to B3 open a structure of that many fields, and A0 and 90 are an empty
  // map and an empty list whose low digit counts entries. Integers take the shortest form: -1 is
  // the single byte FF, 1000 is C9 03 E8 and 300 is C9 01 2C.
  const Case cases[] = {
      // HELLO, B1 01, per version (map entries come in key order from the driver's maps).
      {"HELLO 3.0: user agent and token", [](outgoing& o) { o.appendHello(Hello(3, 0)); },
       Cat({{0xB1, 0x01, 0xA2}, kScheme, kUserAgent})},
      {"HELLO 4.2: and routing", [](outgoing& o) { o.appendHello(Hello(4, 2)); },
       Cat({{0xB1, 0x01, 0xA3}, kRouting, kScheme, kUserAgent})},
      {"HELLO 4.3: and the utc patch", [](outgoing& o) { o.appendHello(Hello(4, 3)); },
       Cat({{0xB1, 0x01, 0xA4}, kPatch, kRouting, kScheme, kUserAgent})},
      {"HELLO 4.4: and the utc patch", [](outgoing& o) { o.appendHello(Hello(4, 4)); },
       Cat({{0xB1, 0x01, 0xA4}, kPatch, kRouting, kScheme, kUserAgent})},
      {"HELLO 5.0: token, no patch", [](outgoing& o) { o.appendHello(Hello(5, 0)); },
       Cat({{0xB1, 0x01, 0xA3}, kRouting, kScheme, kUserAgent})},
      {"HELLO 5.1: no token (LOGON has it)", [](outgoing& o) { o.appendHello(Hello(5, 1)); },
       Cat({{0xB1, 0x01, 0xA2}, kRouting, kUserAgent})},
      {"HELLO 5.3: and the client's identification",
       [](outgoing& o) { o.appendHello(Hello(5, 3)); },
       Cat({{0xB1, 0x01, 0xA3}, kRouting, kUserAgent, kVaskAgent})},
      {"LOGON",
       [](outgoing& o) {
         // The literal's order does not matter: the driver's map sorts by key, so credentials go
         // first and the scheme last.
         o.appendLogon({{"scheme", "basic"}, {"principal", "u"}, {"credentials", "pw"}});
       },
       Cat({{0xB1, 0x6A, 0xA3},
            T("credentials"),
            T("pw"),
            T("principal"),
            T("u"),
            T("scheme"),
            T("basic")})},
      {"LOGOFF", [](outgoing& o) { o.appendLogoff(); }, {0xB0, 0x6B}},
      {"GOODBYE", [](outgoing& o) { o.appendGoodbye(); }, {0xB0, 0x02}},
      {"RESET", [](outgoing& o) { o.appendReset(); }, {0xB0, 0x0F}},
      {"COMMIT", [](outgoing& o) { o.appendCommit(); }, {0xB0, 0x12}},
      {"ROLLBACK", [](outgoing& o) { o.appendRollback(); }, {0xB0, 0x13}},
      {"BEGIN with an empty map", [](outgoing& o) { o.appendBegin({}); }, {0xB1, 0x11, 0xA0}},
      {"BEGIN read with a bookmark",
       [](outgoing& o) {
         // Written mode first, packed bookmarks first, again by key.
         o.appendBegin({{"mode", "r"}, {"bookmarks", dbtype::List{"b"}}});
       },
       Cat({{0xB1, 0x11, 0xA2}, T("bookmarks"), {0x91}, T("b"), T("mode"), T("r")})},
      // RUN in a transaction or without parameters: empty maps (A0) in their places.
      {"RUN, empty maps", [](outgoing& o) { o.appendRun("RETURN 1", {}, {}); },
       Cat({{0xB3, 0x10}, T("RETURN 1"), {0xA0, 0xA0}})},
      {"RUN with parameters and metadata",
       [](outgoing& o) {
         // 1500 is 0x05DC and needs the two-byte form C9 05 DC, while -1 fits in its marker.
         o.appendRun("RETURN $x", {{"x", -1}}, {{"tx_timeout", 1500}});
       },
       Cat({{0xB3, 0x10},
            T("RETURN $x"),
            {0xA1},
            T("x"),
            {0xFF},
            {0xA1},
            T("tx_timeout"),
            {0xC9, 0x05, 0xDC}})},
      {"RUN with a query of 16 bytes", [](outgoing& o) { o.appendRun("MATCH (n) RETURN", {}, {}); },
       Cat({{0xB3, 0x10, 0xD0, 0x10},
            B{'M', 'A', 'T', 'C', 'H', ' ', '(', 'n', ')', ' ', 'R', 'E', 'T', 'U', 'R', 'N'},
            {0xA0, 0xA0}})},
      // PULL and DISCARD: {"n"} or {"n", "qid"}, in that order.
      {"PULL 1000",
       [](outgoing& o) { o.appendPullN(1000); },
       {0xB1, 0x3F, 0xA1, 0x81, 0x6E, 0xC9, 0x03, 0xE8}},
      {"PULL all", [](outgoing& o) { o.appendPullN(-1); }, {0xB1, 0x3F, 0xA1, 0x81, 0x6E, 0xFF}},
      {"PULL with qid",
       [](outgoing& o) { o.appendPullNQid(1000, 7); },
       {0xB1, 0x3F, 0xA2, 0x81, 0x6E, 0xC9, 0x03, 0xE8, 0x83, 0x71, 0x69, 0x64, 0x07}},
      {"DISCARD all",
       [](outgoing& o) { o.appendDiscardN(-1); },
       {0xB1, 0x2F, 0xA1, 0x81, 0x6E, 0xFF}},
      {"DISCARD with a large qid",
       [](outgoing& o) { o.appendDiscardNQid(-1, 300); },
       {0xB1, 0x2F, 0xA2, 0x81, 0x6E, 0xFF, 0x83, 0x71, 0x69, 0x64, 0xC9, 0x01, 0x2C}},
      {"PULL_ALL", [](outgoing& o) { o.appendPullAll(); }, {0xB0, 0x3F}},
      {"TELEMETRY", [](outgoing& o) { o.appendTelemetry(2); }, {0xB1, 0x54, 0x02}},
      // ROUTE, 4.3 form: the database name, or null when it is empty.
      {"ROUTE 4.3, no database",
       [](outgoing& o) {
         // The empty bookmark list still takes its place as 90, and the empty database name
         // becomes C0, so the structure keeps its three fields.
         o.appendRouteToV43({{"address", "h:1"}}, {}, "");
       },
       Cat({{0xB3, 0x66, 0xA1}, T("address"), T("h:1"), {0x90, 0xC0}})},
      {"ROUTE 4.3, database and bookmarks",
       [](outgoing& o) { o.appendRouteToV43({}, {"b1", "b2"}, "db"); },
       Cat({{0xB3, 0x66, 0xA0, 0x92}, T("b1"), T("b2"), T("db")})},
      // ROUTE, 4.4 and 5: an extras map, empty when there is neither database nor user.
      {"ROUTE, no extras",
       [](outgoing& o) { o.appendRoute({}, {}, routeExtras("", "")); },
       {0xB3, 0x66, 0xA0, 0x90, 0xA0}},
      {"ROUTE with database and user",
       [](outgoing& o) { o.appendRoute({{"address", "h:1"}}, {"b"}, routeExtras("db", "me")); },
       Cat({{0xB3, 0x66, 0xA1},
            T("address"),
            T("h:1"),
            {0x91},
            T("b"),
            {0xA2},
            T("db"),
            T("db"),
            T("imp_user"),
            T("me")})},
  };
  for (const Case& c : cases) {
    // A fresh encoder per case keeps one case's bytes out of the next. The handlers may be null
    // because nothing here fails to pack and nothing is sent.
    outgoing out(nullptr, nullptr, nullptr, true);
    c.append(out);
    EXPECT_THAT(Queued(out.queued()), ::testing::ElementsAre(c.want)) << c.name;
  }
}

TEST(OutgoingTest, QueuedRequestsWaitInOneBufferInOrder) {
  outgoing out(nullptr, nullptr, nullptr, false);
  out.appendRun("RETURN 1", {}, {});
  out.appendPullN(1000);
  out.appendTelemetry(0);
  // Three separate messages, each with its own placeholder and end marker, are in the buffer
  // before any send.
  EXPECT_EQ(Queued(out.queued()), (std::vector<B>{Cat({{0xB3, 0x10}, T("RETURN 1"), {0xA0, 0xA0}}),
                                                  {0xB1, 0x3F, 0xA1, 0x81, 0x6E, 0xC9, 0x03, 0xE8},
                                                  {0xB1, 0x54, 0x00}}));
}

TEST(OutgoingTest, DateTimeFormFollowsTheUtcSwitch) {
  // The epoch seen from an offset of 60 seconds: the local clock reads 60 (3C) while the instant
  // is 0, so the two forms differ in the seconds as well as in the tag.
  const dbtype::Map params{{"t", dbtype::ZonedTime::AtOffset(absl::UnixEpoch(), 60)}};
  outgoing out(nullptr, nullptr, nullptr, false);
  out.appendRun("q", params, {});
  // The switch acts when a value is packed, so the RUN already queued keeps its local form.
  out.setUseUtc(true);
  out.appendRun("q", params, {});
  const B head = Cat({{0xB3, 0x10}, T("q"), {0xA1}, T("t")});
  EXPECT_EQ(Queued(out.queued()),
            (std::vector<B>{Cat({head, {0xB3, 0x46, 0x3C, 0x00, 0x3C, 0xA0}}),     // local 60 s
                            Cat({head, {0xB3, 0x49, 0x00, 0x00, 0x3C, 0xA0}})}));  // UTC 0 s
}

// A request that cannot be packed takes nothing with it and leaves nothing behind.
struct FailureFixture {
  // Declared before the encoder, so that the list exists for as long as the handler that writes to
  // it. The handler holds the fixture's address, so the fixture must not be copied or moved.
  std::vector<base::Error> pack_errors;
  outgoing out{[this](const base::Error& e) { pack_errors.push_back(e); }, nullptr, nullptr, true};
};

TEST(OutgoingTest, AFailedRequestLeavesTheChunkerExactlyAsItWas) {
  // The refused value sits at a different depth or field in each case, mostly behind parts that
  // were already packed, so the rollback has real bytes to remove.
  const std::function<void(outgoing&)> failing[] = {
      [](outgoing& o) {
        // "a" and its value are in the buffer by the time the node is refused.
        o.appendRun("RETURN $n", {{"a", 1}, {"n", dbtype::Node{}}}, {});
      },
      [](outgoing& o) {
        // The refusal comes in the third field, inside a nested map, after the query and the empty
        // parameters.
        o.appendRun("q", {}, {{"tx_metadata", dbtype::Map{{"p", dbtype::Path{}}}}});
      },
      [](outgoing& o) {
        // The list header and its first element precede the refused one.
        o.appendBegin({{"x", dbtype::List{1, dbtype::Relationship{}}}});
      },
      [](outgoing& o) {
        o.appendHello({{"bad", dbtype::InvalidValue{}}});
      },
      [](outgoing& o) {
        // The routing map and bookmark list are complete before the extras fail.
        o.appendRoute({}, {}, {{"x", dbtype::Node{}}});
      },
  };
  for (const auto& fail : failing) {
    FailureFixture f;
    // An earlier message makes the rollback stop at a position other than zero; clearing the whole
    // buffer would fail the test.
    f.out.appendHello({{"user_agent", "u"}});
    // Taken by value: queued() returns a reference, which would change along with the encoder.
    const chunker before = f.out.queued();
    fail(f.out);
    EXPECT_EQ(f.out.queued().buf, before.buf);
    EXPECT_EQ(f.out.queued().sizes, before.sizes);
    EXPECT_EQ(f.out.queued().offset, before.offset);
    // One error per request, and an ASSERT because the next line reads it.
    ASSERT_EQ(f.pack_errors.size(), 1u);
    EXPECT_NE(base::As<zarvo::db::UnsupportedTypeError>(f.pack_errors[0]), nullptr);
    // The next request goes in whole behind the earlier one.
    f.out.appendPullN(-1);
    // Correct framing here shows that the size list and the offset were restored along with the
    // bytes.
    EXPECT_EQ(Queued(f.out.queued()), (std::vector<B>{Cat({{0xB1, 0x01, 0xA1}, kUserAgent}),
                                                      {0xB1, 0x3F, 0xA1, 0x81, 0x6E, 0xFF}}));
  }
}

TEST(OutgoingTest, TheFirstRefusedValueIsReportedOnce) {
  FailureFixture f;
  // Three values are refused, in both parameters and metadata. Packing meets the Path under "a"
  // first, and later refusals must not replace that error.
  f.out.appendRun("q", {{"a", dbtype::Path{}}, {"b", dbtype::Node{}}}, {{"c", dbtype::Node{}}});
  ASSERT_EQ(f.pack_errors.size(), 1u);
  EXPECT_EQ(f.pack_errors[0].Message(), "Usage of type 'dbtype.Path' is not supported");
  // The request was the first one, so taking it out leaves nothing at all.
  EXPECT_TRUE(f.out.queued().buf.empty());
}

TEST(OutgoingTest, TraceLinesWithTheLogIdAndHiddenCredentials) {
  auto log = std::make_shared<RecordingLogger>();
  outgoing out(nullptr, nullptr, log, true);
  // Credentials are hidden at the top level of the map only; the entry of the same name inside
  // "routing" is expected in plain text. This line is traced before the log id is set, so its id
  // is empty.
  out.appendHello({{"user_agent", "u"},
                   {"scheme", "basic"},
                   {"credentials", "secret"},
                   {"routing", dbtype::Map{{"credentials", "shown"}}}});
  out.setLogId("c7@h:1");
  out.appendLogon({{"credentials", "secret"}, {"principal", "me"}});
  out.appendRun("RETURN $x", {{"x", dbtype::List{1, 1.5, "é", nullptr, true}}}, {});
  out.appendPullN(1000);
  out.appendDiscardNQid(-1, 3);
  // The trace shows the empty name as given, "", although the message itself carries null.
  out.appendRouteToV43({{"address", "h:1"}}, {"b"}, "");
  out.appendRoute({}, {}, {{"db", "x"}});
  out.appendTelemetry(1);
  out.appendPullAll();
  out.appendLogoff();
  out.appendGoodbye();
  auto client = [](const char* id, const char* text) { return LogRecord{"client", "", id, text}; };
  // The lines are there although nothing is ever sent: tracing happens on append, in the order of
  // the calls.
  EXPECT_THAT(
      log->Records(),
      ::testing::ElementsAre(
          client(
              "",
              R"(HELLO {"credentials":"<redacted>","routing":{"credentials":"shown"},"scheme":"basic","user_agent":"u"})"),
          client("c7@h:1", R"(LOGON {"credentials":"<redacted>","principal":"me"})"),
          client("c7@h:1", R"(RUN "RETURN $x" {"x":[1,1.5,"é",null,true]} {})"),
          client("c7@h:1", R"(PULL {"n":1000})"), client("c7@h:1", R"(DISCARD {"n":-1,"qid":3})"),
          client("c7@h:1", R"(ROUTE {"address":"h:1"} ["b"] "")"),
          client("c7@h:1", R"(ROUTE {} [] {"db":"x"})"), client("c7@h:1", "TELEMETRY 1"),
          client("c7@h:1", "PULL ALL"), client("c7@h:1", "LOGOFF"), client("c7@h:1", "GOODBYE")));
}

TEST(OutgoingTest, ATraceValueJsonCannotExpressEmptiesTheText) {
  auto log = std::make_shared<RecordingLogger>();
  outgoing out(nullptr, nullptr, log, true);
  // JSON has no NaN, and a single such value empties the text of the whole map, not just its own
  // entry.
  out.appendBegin({{"x", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_THAT(log->Records(), ::testing::ElementsAre(LogRecord{"client", "", "", "BEGIN "}));
  // The value itself is sent all the same.
  EXPECT_EQ(out.queued().sizes.size(), 1u);
}

}  // namespace
}  // namespace zarvo::internal::vask
