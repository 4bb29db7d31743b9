/*
 * Drives CheckUtf8 and CheckUtf8Encoding over messages built in memory and compares the verdict
 * and the error text. Record supplies a deeply nested message that several tests vary by key or
 * text, and a table pairs built messages with the path the error has to name. The other tests
 * cover byte fields, optional strings, unknown field numbers, nesting depth, encodings held by the
 * caller and parallel reads of one message.
 */
#include "pkg/proto/utf8_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/proto/agent.pb.h"

namespace agent::proto {
namespace {

// 0xC3 opens a two-byte sequence whose second byte must lie in 0x80 to 0xBF; '(' is 0x28, so the
// text breaks right after "ok".
constexpr char kBad[] = "ok\xC3(";  // a lead byte without its continuation
// Split in two literals because a hex escape takes every hex digit that follows: joined, \x9F and
// the letter e would read as the single escape \x9FE.
constexpr char kGood[] =
    "gr\xC3\xBC\xC3\x9F"
    "e \xE2\x82\xAC \xF0\x9F\x98\x80";  // 2, 3, 4 bytes

// A record whose first value is a node with a property map holding a list of texts, the way
// query results nest; `text` goes into the innermost string.
AgentMessage Record(const std::string& key, const std::string& text) {
  AgentMessage m;
  m.set_id("id");
  m.set_reply_for("req");
  auto* record = m.mutable_quorel_record();
  // A plain integer takes index 0, so the node lands at field_values[1] and a path that lost its
  // index would show.
  record->add_field_values()->mutable_simple_value()->set_integer_value(1);
  auto* node = record->add_field_values()->mutable_node_value();
  node->add_labels("Person");
  auto* list = (*node->mutable_properties())[key].mutable_list_value();
  list->add_value()->mutable_simple_value()->set_string_value("first");
  // Second in the list after a valid text, hence value[1] in the expected path.
  list->add_value()->mutable_simple_value()->set_string_value(text);
  return m;
}

// In the expected paths a list element carries its index, while a map entry shows only "key" or
// "value", never the key's own text. A bad text under the key "name" therefore gives
// properties.value.list_value.value[1], and a bad key gives properties.key.
TEST(CheckUtf8, FindsTheBadTextWhereverItIs) {
  const struct {
    std::string name;
    std::function<AgentMessage()> make;
    std::string where;  // empty: valid
  } cases[] = {
      {"valid multi-byte everywhere", [] { return Record(kGood, kGood); }, ""},
      {"oneof member deep in a map value", [] { return Record("name", kBad); },
       "quorel_record.field_values[1].node_value.properties.value.list_value.value[1]"
       ".simple_value.string_value"},
      {"map key", [] { return Record(kBad, "x"); },
       "quorel_record.field_values[1].node_value.properties.key"},
      {"string map key in a repeated message",
       [] {
         AgentMessage m;
         // The first metric is valid, so the bad label key must be reported under metrics[1].
         m.mutable_metric()->add_metrics()->set_name("cpu.count");
         (*m.mutable_metric()->add_metrics()->mutable_labels())[kBad] = "v";
         return m;
       },
       "metric.metrics[1].labels.key"},
      {"string map value",
       [] {
         AgentMessage m;
         (*m.mutable_metric()->add_metrics()->mutable_labels())["path"] = kBad;
         return m;
       },
       "metric.metrics[0].labels.value"},
      {"repeated string",
       [] {
         AgentMessage m;
         m.mutable_quorel_fields()->add_field_names("a");
         m.mutable_quorel_fields()->add_field_names(kGood);
         m.mutable_quorel_fields()->add_field_names(kBad);
         return m;
       },
       "quorel_fields.field_names[2]"},
      {"message map value",
       [] {
         AgentMessage m;
         (*m.mutable_connect()->mutable_interfaces())["eth0"].add_addresses(kBad);
         return m;
       },
       "connect.interfaces.value.addresses[0]"},
      {"envelope field",
       [] {
         AgentMessage m = Record("k", "v");
         // Everything inside the record is valid here, which leaves the envelope's own string as
         // the one failure.
         m.set_reply_for(kBad);
         return m;
       },
       "reply_for"},
      {"nested oneof of a status event",
       [] {
         AgentMessage m;
         m.mutable_agent_status_message()
             ->mutable_instance_status_event()
             ->mutable_status_event()
             ->set_hint(kBad);
         return m;
       },
       "agent_status_message.instance_status_event.status_event.hint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is a temporary that is gone after this statement, yet the error is read below,
    // so its text must not point into the message.
    const base::Error err = CheckUtf8(c.make());
    if (c.where.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // A fatal assertion leaves the whole test, so the cases after a failing one do not run.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "string field " + c.where + " contains invalid UTF-8");
    }
  }
}

TEST(CheckUtf8, BytesAreNotText) {
  UpdateRequest update;
  // The explicit length keeps the zero byte: built from the bare literal, the string would end
  // after FF FE.
  update.set_binary(std::string("\xFF\xFE\x00\x80", 4));
  update.set_signature("untrusted comment: signature\n");
  EXPECT_FALSE(CheckUtf8(update));

  QuorelSimpleValue value;
  value.set_bytes_value("\xC0\xAF");
  EXPECT_FALSE(CheckUtf8(value));
  // The payload bits of C0 AF give 0x2F, a slash, which fits in one byte; UTF-8 forbids the longer
  // form.
  value.set_string_value("\xC0\xAF");  // the same bytes as text: an overlong form
  EXPECT_TRUE(CheckUtf8(value));
}

TEST(CheckUtf8, OptionalTextsAreChecked) {
  RegisterMessage m;
  // Set but empty: an empty text is valid, so the check must pass over it without an error.
  m.mutable_register_input()->set_name("");
  m.mutable_register_input()->set_description(kGood);
  EXPECT_FALSE(CheckUtf8(m));
  m.mutable_register_input()->set_description(kBad);
  const base::Error err = CheckUtf8(m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "string field register_input.description contains invalid UTF-8");
}

TEST(CheckUtf8, DataForUnknownNumbersIsNotText) {
  // id "s1"; field 7 holding the bytes ff; a group numbered 9 holding a varint.
  ServerMessage m;
  // A tag is the field number times 8 plus the wire type: 7*8+2 is 3a, and 9*8+3 is 4b, which
  // opens the group that 4c closes. The three parts take 4, 3 and 4 bytes, 11 in all.
  ASSERT_TRUE(
      m.ParseFromString(std::string("\x0a\x02s1"
                                    "\x3a\x01\xff"
                                    "\x4b\x08\x01\x4c",
                                    11)));
  EXPECT_FALSE(CheckUtf8(m));
  // The unknown data is still in the message; a bad text in a known field must be found beside it.
  m.set_id("s\xff");
  const base::Error err = CheckUtf8(m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "string field id contains invalid UTF-8");
}

TEST(CheckUtf8, RefusesNestingTheDecoderWouldRefuse) {
  QuorelAnyValue root;
  QuorelAnyValue* v = &root;
  // 60 rounds make 120 nested messages, past protobuf's default decoding limit of 100; the 40
  // rounds further down make 80 and stay below it.
  for (int i = 0; i < 60; ++i) v = v->mutable_list_value()->add_value();  // two levels each
  v->mutable_simple_value()->set_string_value("deep");
  const base::Error err = CheckUtf8(root);
  ASSERT_TRUE(err);
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest of
  // the long path open.
  EXPECT_EQ(err.Message().rfind(
                "unable to read the encoding of QuorelAnyValue at list_value.value[0]", 0),
            0u)
      << err.Message();

  QuorelAnyValue shallow;
  v = &shallow;
  for (int i = 0; i < 40; ++i) v = v->mutable_list_value()->add_value();
  // The bad text sits at the very bottom, so an error here proves that the check reaches that
  // depth instead of stopping early.
  v->mutable_simple_value()->set_string_value("\xff");
  ASSERT_TRUE(CheckUtf8(shallow));
  EXPECT_NE(CheckUtf8(shallow).Message().find("simple_value.string_value contains invalid"),
            std::string::npos);
}

// A sender checks the bytes it is about to write: the same verdicts, and bytes that do not
// read as the type are refused.
TEST(CheckUtf8, ChecksAnEncodingTheCallerHolds) {
  const AgentMessage bad = Record("name", kBad);
  const std::string encoded = bad.SerializeAsString();
  const base::Error err = CheckUtf8Encoding(AgentMessage::descriptor(), encoded);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), CheckUtf8(bad).Message());
  EXPECT_FALSE(
      CheckUtf8Encoding(AgentMessage::descriptor(), Record(kGood, kGood).SerializeAsString()));
  // The record is the last field encoded, so without the final three bytes its length prefix
  // promises more than is left.
  const base::Error cut =
      CheckUtf8Encoding(AgentMessage::descriptor(), encoded.substr(0, encoded.size() - 3));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut.Message().rfind("unable to read the encoding of AgentMessage", 0), 0u)
      << cut.Message();
}

// A queued message is shared: several tasks may read it, and check it, at once.
TEST(CheckUtf8, ConcurrentChecksOfOneSharedMessage) {
  const auto shared = std::make_shared<const AgentMessage>(Record(kGood, kBad));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated under them.
  std::vector<std::string> results(4);
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] { results[i] = CheckUtf8(*shared).Message(); });
  }
  for (auto& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_NE(results[0], "<nil>");
}

}  // namespace
}  // namespace agent::proto
