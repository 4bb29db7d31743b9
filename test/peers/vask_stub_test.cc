/*
 * Tests the stub server and its value codec without the driver. The codec tests encode values,
 * compare the bytes and decode them back, or feed raw bytes to Decode. The server tests build a
 * Script, start a StubServer from it, talk to it through a plain socket Client, and then read what
 * the server recorded about the connection. Expected replies are built with the same Encode and
 * AppendFramed helpers, so the codec cases, which compare against literal bytes, are what pins the
 * encoding itself.
 */
#include "test/peers/vask_stub.h"

#include <gtest/gtest.h>

#include "base/net/dial.h"
#include "base/task_testing.h"
#include "test/peers/vask_value.h"

namespace agent::test::peers::vask {
namespace {

using B = std::vector<uint8_t>;

B Enc(const Value& v) {
  B out;
  Encode(v, out);
  return out;
}

B Concat(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(VaskValueTest, EncodesTheShortestFormAndDecodesItBack) {
  // The lengths sit on the edges of the size headers: 16 is the first that no longer fits in the
  // marker byte, 256 the first that needs a two-byte size.
  const std::string s16(16, 'x');
  const std::string s256(256, 'y');
  const B bytes256(256, 7);
  struct Case {
    Value v;
    B head;  // the encoding, or its first bytes when `total` is set
    // Used where the payload is too long to spell out. The 16-character text is 2 header bytes
    // plus 16, so 18; the 256-byte values are 3 plus 256, so 259; the list of 16 ones is 2 plus 16
    // one-byte integers.
    size_t total = 0;
  } cases[] = {
      {nullptr, {0xC0}},
      {true, {0xC3}},
      {false, {0xC2}},
      {127, {0x7F}},
      {128, {0xC9, 0x00, 0x80}},
      {-16, {0xF0}},
      {-17, {0xC8, 0xEF}},
      {-128, {0xC8, 0x80}},
      {-129, {0xC9, 0xFF, 0x7F}},
      {32768, {0xCA, 0x00, 0x00, 0x80, 0x00}},
      {2147483648LL, {0xCB, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {INT64_MIN, {0xCB, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {1.0, {0xC1, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"", {0x80}},
      {"é", {0x82, 0xC3, 0xA9}},
      {s16, {0xD0, 0x10}, 18},
      {s256, {0xD1, 0x01, 0x00}, 259},
      {Bytes{}, {0xCC, 0x00}},
      {Bytes{bytes256}, {0xCD, 0x01, 0x00}, 259},
      {List{}, {0x90}},
      {List(16, 1), {0xD4, 0x10}, 18},
      {Map{}, {0xA0}},
      {Map{{"a", 1}, {"b", List{2}}}, {0xA2, 0x81, 'a', 0x01, 0x81, 'b', 0x91, 0x02}},
      {Structure(0x4E, {1, 2, 3}), {0xB3, 0x4E, 0x01, 0x02, 0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v.String());
    const B got = Enc(c.v);
    // Only the prefix is compared. The min keeps the range valid when the encoder wrote fewer
    // bytes than expected, in which case the comparison fails instead of reading past the end.
    EXPECT_EQ(B(got.begin(), got.begin() + std::min(got.size(), c.head.size())), c.head);
    EXPECT_EQ(got.size(), c.total != 0 ? c.total : c.head.size());
    base::Result<Value> back = Decode(got);
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.v);
  }
}

TEST(VaskValueTest, DecodesLongerFormsAndRefusesBadInput) {
  struct Case {
    // The first cases are valid but longer than Encode would write, such as C8 05 for 5, which
    // Encode writes as the single byte 05. They show that decoding does not insist on the shortest
    // form.
    B in;
    std::optional<Value> want;  // none: an error
  } cases[] = {
      {{0xC8, 0x05}, 5},
      {{0xCB, 0, 0, 0, 0, 0, 0, 0, 0x01}, 1},
      {{0xD0, 0x02, 'h', 'i'}, "hi"},
      {{0xD8, 0x01, 0x81, 'k', 0xC0}, Map{{"k", nullptr}}},
      {{0xCE, 0, 0, 0, 1, 9}, Bytes{{9}}},
      {{}, std::nullopt},
      {{0xD1, 0x00}, std::nullopt},                    // the length is cut short
      {{0xD2, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},  // longer than the message
      {{0xD6, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},  // more items than bytes
      {{0xC4}, std::nullopt},                          // unassigned marker
      {{0xA1, 0x01, 0x01}, std::nullopt},              // a key that is no text
      {{0x01, 0x02}, std::nullopt},                    // bytes after the value
  };
  for (const Case& c : cases) {
    base::Result<Value> got = Decode(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got) << got->String();
    }
  }
}

// A plain socket client for driving the stub by hand.
TEST(VaskValueTest, SameValueMatchesMapEntriesByKey) {
  // The two values differ in nothing but the order of map entries, at both the outer and the
  // nested map.
  const Value a =
      List{Map{{"x", 1}, {"y", Map{{"p", true}, {"q", nullptr}}}}, Structure(0x44, {1})};
  const Value b =
      List{Map{{"y", Map{{"q", nullptr}, {"p", true}}}, {"x", 1}}, Structure(0x44, {1})};
  EXPECT_TRUE(SameValue(a, b));
  // Plain equality compares maps as vectors of entries, so order counts there. This is the
  // difference between the two comparisons.
  EXPECT_FALSE(a == b);
  // Each value departs from `a` in one respect: a nested boolean, a key, a missing entry, the
  // structure's tag, a missing list item, and a double 1.0 in place of the integer 1.
  const Value other_values[] = {
      List{Map{{"x", 1}, {"y", Map{{"p", false}, {"q", nullptr}}}}, Structure(0x44, {1})},
      List{Map{{"x", 1}, {"z", Map{{"p", true}, {"q", nullptr}}}}, Structure(0x44, {1})},
      List{Map{{"x", 1}}, Structure(0x44, {1})},
      List{Map{{"x", 1}, {"y", Map{{"p", true}, {"q", nullptr}}}}, Structure(0x45, {1})},
      List{Map{{"x", 1}, {"y", Map{{"p", true}, {"q", nullptr}}}}},
      List{Map{{"x", 1.0}, {"y", Map{{"p", true}, {"q", nullptr}}}}, Structure(0x44, {1})},
  };
  for (const Value& o : other_values) EXPECT_FALSE(SameValue(a, o)) << o.String();
}

struct Client {
  std::unique_ptr<base::net::Stream> s;

  // A failed ASSERT returns from Send alone; the calling test carries on with its next line.
  void Send(const B& bytes) { ASSERT_FALSE(s->Write(base::Background(), bytes).err); }
  // Reads until `n` bytes have arrived or a read fails. A stream that ends early gives a shorter
  // vector, which the caller's comparison then reports.
  B Receive(size_t n) {
    B out(n);
    size_t got = 0;
    // One read may deliver less than was asked for, notably when the stub sends in small chunks,
    // so the rest of the buffer is offered again.
    while (got < n) {
      base::net::IoResult r = s->Read(base::Background(), std::span(out).subspan(got));
      if (r.err) break;
      got += r.n;
    }
    out.resize(got);
    return out;
  }
};

// EXPECT is used because ASSERT needs a function returning void. If the dial fails, the returned
// client holds no stream.
Client Dial(StubServer& stub) {
  base::Result<std::unique_ptr<base::net::Stream>> s =
      base::net::Dial(base::Background(), "tcp", stub.Address());
  EXPECT_TRUE(s) << s.error().Message();
  return Client{s ? std::move(*s) : nullptr};
}

// Sent unchanged in each handshake case, so the stub's handshake record has to begin with exactly
// these 20 bytes.
const B kHello = {0x5C, 0x3A, 0x7E, 0x21, 0, 0, 1, 0xFF, 0, 8, 8, 5, 0, 2, 4, 4, 0, 0, 0, 3};

TEST(StubServerTest, HandshakesAnswerAndRecordWhatTheClientSent) {
  struct Case {
    const char* name;
    Handshake hs;
    B client_after;  // what the client sends after the answer
    // In the manifest answer the 2 counts the versions, and each version is written back to front
    // after a zero: {5, 8, 8} becomes 0, 8, 8, 5. The final 300 takes two bytes, low seven bits
    // first: 44 with the high bit set is AC, then 2, as 44 + 2 * 128 = 300.
    B answer;
  } cases[] = {
      {"classic", Handshake::Classic(5, 4), {}, {0, 0, 4, 5}},
      {"manifest",
       Handshake::Manifest({{5, 8, 8}, {4, 4, 2}}, 300),
       {0, 0, 8, 5, 0},
       {0, 0, 1, 0xFF, 2, 0, 8, 8, 5, 0, 2, 4, 4, 0xAC, 0x02}},
      {"http", Handshake::Raw({'H', 'T', 'T', 'P'}), {}, {'H', 'T', 'T', 'P'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.handshake = c.hs;
    base::Result<std::unique_ptr<StubServer>> stub = StubServer::Start(script);
    ASSERT_TRUE(stub);
    Client client = Dial(**stub);
    client.Send(kHello);
    EXPECT_EQ(client.Receive(c.answer.size()), c.answer);
    // Sent after the answer has been read, as a client choosing from a manifest would do.
    if (!c.client_after.empty()) client.Send(c.client_after);
    // The close comes before the wait, which needs the connection to be marked as ended; the
    // record is read once that has happened.
    client.s->Close();
    ASSERT_TRUE(
        (*stub)->WaitFor([](const auto& conns) { return conns.size() == 1 && conns[0].ended; },
                         base::Duration::FromSeconds(5)));
    const Received r = (*stub)->Connections()[0];
    // The record joins both parts the client sent, before and after the stub's answer.
    EXPECT_EQ(r.handshake, Concat(kHello, c.client_after));
    // The streamed message is evaluated just when the check fails, so failures[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(r.failures.empty()) << r.failures[0];
  }
}

TEST(StubServerTest, FollowsTheScriptAndReportsWhatItDidNotExpect) {
  const Value success = Structure(0x70, {Map{{"server", "Zarvo/5.28"}}});
  Script script;
  // The smallest chunk size splits the reply at each byte, and the keep-alive puts an empty chunk,
  // two zero bytes, in front of it.
  script.framing = {.max_chunk = 1, .keep_alive = true};
  script.steps = {Step::Expect(0x01, {Reply::Message(success)}),
                  Step::Expect(0x10, {Reply::Close()})};
  base::Result<std::unique_ptr<StubServer>> stub = StubServer::Start(script);
  ASSERT_TRUE(stub);
  Client client = Dial(**stub);

  B hello;
  AppendFramed(Enc(Structure(0x01, {Map{{"user_agent", "x"}}})), 0xFFFF, hello);
  client.Send(hello);
  // The reply comes in 1-byte chunks after an empty keep-alive chunk.
  B want = {0, 0};
  AppendFramed(Enc(success), 1, want);
  EXPECT_EQ(client.Receive(want.size()), want);

  B wrong;
  // The structure has no fields and encodes to two bytes, B0 2F, where the second step waits for
  // tag 10.
  AppendFramed(Enc(Structure(0x2F)), 3, wrong);
  client.Send(wrong);
  ASSERT_TRUE((*stub)->WaitFor([](const auto& conns) { return conns[0].ended; },
                               base::Duration::FromSeconds(5)));
  const Received r = (*stub)->Connections()[0];
  // The unexpected message is still recorded, so there are two messages although a single step was
  // completed.
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0], Structure(0x01, {Map{{"user_agent", "x"}}}));
  EXPECT_EQ(r.steps_done, 1u);
  ASSERT_EQ(r.failures.size(), 1u);
  // Steps are numbered from 0, so step 1 is the second one. The tail, #2F(), is what Value::String
  // gives for a structure without fields.
  EXPECT_EQ(r.failures[0], "step 1: expected a message #10, got #2F()");
}

TEST(StubServerTest, TheFirstConnectionsMayFollowStepsOfTheirOwn) {
  const Value first = Structure(0x70, {Map{{"n", 1}}});
  const Value later = Structure(0x70, {Map{{"n", 2}}});
  Script script;
  // One list of steps for the first connection; later connections find none of their own and fall
  // back to `steps`.
  script.per_connection = {{Step::Expect(0x01, {Reply::Message(first)})}};
  script.steps = {Step::Expect(0x01, {Reply::Message(later)})};
  base::Result<std::unique_ptr<StubServer>> stub = StubServer::Start(script);
  ASSERT_TRUE(stub);
  B hello;
  AppendFramed(Enc(Structure(0x01)), 0xFFFF, hello);
  // Three connections, one after another, against the same server. The third shows that the shared
  // steps start afresh for a connection instead of being used up by the second.
  for (const Value& want : {first, later, later}) {
    Client client = Dial(**stub);
    client.Send(hello);
    B framed;
    AppendFramed(Enc(want), 0xFFFF, framed);
    EXPECT_EQ(client.Receive(framed.size()), framed);
  }
}

}  // namespace
}  // namespace agent::test::peers::vask
