// Wire bytes that the protocol pins down, written out by hand (checked independently with
// `protoc --decode_raw`), and the decoding of what this build of the schema does not know.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pkg/proto/agent.pb.h"

namespace agent::proto {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Spaces between the digits only group them for the reader.
std::string Unhex(std::string_view spaced) {
  std::string hex;
  for (char c : spaced) {
    if (c != ' ') hex += c;
  }
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

constexpr char kId[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

struct Golden {
  std::string name;
  std::function<std::unique_ptr<Message>()> make;
  std::string hex;
};

template <class M>
std::function<std::unique_ptr<Message>()> Make(std::function<void(M*)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(m.get());
    return m;
  };
}

TEST(Wire, GoldenBytes) {
  const Golden cases[] = {
      // Optional texts are written when set, even when empty: field 4 and 5 with length 0.
      {"register input with empty name and description",
       Make<RegisterMessage>([](RegisterMessage* m) {
         RegisterInput* in = m->mutable_register_input();
         in->set_operating_system("linux/amd64");
         in->set_name("");
         in->set_description("");
       }),
       "0a11 0a0b6c696e75782f616d643634 2200 2a00"},
      // No reply_for (field 2) on the wire; ping is member 20 (two-byte tag a201).
      {"ping without reply_for", Make<AgentMessage>([](AgentMessage* m) {
         m->set_id(kId);
         m->mutable_ping()->mutable_sent_at()->set_seconds(1700000000);
       }),
       "0a24" + Hex(kId) + "a20108 0a06 0880e2cfaa06"},
      {"query error reply", Make<AgentMessage>([](AgentMessage* m) {
         m->set_id("a");
         m->set_reply_for("s1");
         m->mutable_quorel_error()->set_message("boom");
       }),
       "0a0161 12027331 820106 1204626f6f6d"},
      // An empty member is still a member: tag 100 (a206) with length 0.
      {"disconnect", Make<ServerMessage>([](ServerMessage* m) { m->mutable_disconnect(); }),
       "a20600"},
      // INFO is the zero value and is not written; CLEARED is.
      {"info event", Make<GeneralStatusEvent>([](GeneralStatusEvent* m) {
         m->set_severity(INFO);
         m->set_event_key("k");
       }),
       "12016b"},
      {"retraction", Make<GeneralStatusEvent>([](GeneralStatusEvent* m) {
         m->set_severity(CLEARED);
         m->set_event_key("k");
       }),
       "0803 12016b"},
      // Explicit presence: a backoff set to 0 is written.
      {"token with zero backoff", Make<Token>([](Token* m) {
         m->set_client_id("c");
         m->set_backoff(0);
       }),
       "0a0163 2000"},
      // Declared first but numbered 3: written after fields 1 and 2; negative as ten bytes.
      {"query with negative hash", Make<QueryMessage>([](QueryMessage* m) {
         m->set_hashedquery(-2);
         m->set_query("q");
         m->add_query_executions()->set_id("e");
       }),
       "0a0171 12030a0165 18feffffffffffffffff01"},
      {"configuration in milliseconds", Make<ServerMessage>([](ServerMessage* m) {
         m->mutable_configuration()->mutable_ping()->set_intervalmillis(30000);
         m->mutable_configuration()->mutable_metrics()->add_specs()->set_aggregation(DIFF);
       }),
       "1a0c 0a0408b0ea01 1a04 12022001"},
      {"null in a list keeps its place", Make<QuorelRecordMessage>([](QuorelRecordMessage* m) {
         QuorelListValue* list = m->add_field_values()->mutable_list_value();
         list->add_value()->mutable_simple_value()->set_integer_value(1);
         list->add_value();
       }),
       "120a 3a08 0a040a021001 0a00"},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Message> built = c.make();
    EXPECT_EQ(Hex(built->SerializeAsString()), Hex(Unhex(c.hex)));

    std::unique_ptr<Message> decoded(built->New());
    ASSERT_TRUE(decoded->ParseFromString(Unhex(c.hex)));
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, *built));
  }
}

TEST(Wire, UnknownKindsDecodeWithNoMemberAndAreKept) {
  // id "s1", then field 7 (a kind this schema does not define) holding a small message.
  const std::string bytes = Unhex("0a027331 3a030a0178");
  ServerMessage m;
  ASSERT_TRUE(m.ParseFromString(bytes));
  EXPECT_EQ(m.id(), "s1");
  EXPECT_EQ(m.message_case(), ServerMessage::MESSAGE_NOT_SET);
  EXPECT_EQ(m.SerializeAsString(), bytes);  // set aside, not dropped

  // Field 1 is not defined in the reply messages; their field 2 stays empty.
  QuorelFieldsMessage fields;
  ASSERT_TRUE(fields.ParseFromString(Unhex("0a03616263")));
  EXPECT_EQ(fields.field_names_size(), 0);
  QuorelErrorMessage error;
  ASSERT_TRUE(error.ParseFromString(Unhex("0a03616263")));
  EXPECT_EQ(error.message(), "");
}

TEST(Wire, AbsentPartsReadAsZero) {
  Token token;
  ASSERT_TRUE(token.ParseFromString(Unhex("0a0163")));
  EXPECT_FALSE(token.has_backoff());
  EXPECT_EQ(token.backoff(), 0);
  EXPECT_FALSE(token.has_client_secret());
  EXPECT_EQ(token.client_secret(), "");

  // A request without statement reads as empty text and no parameters.
  ServerMessage request;
  ASSERT_TRUE(request.ParseFromString(Unhex("1200")));  // quorel_execution, empty
  ASSERT_EQ(request.message_case(), ServerMessage::kQuorelExecution);
  EXPECT_EQ(request.quorel_execution().statement().quorel(), "");
  EXPECT_EQ(request.quorel_execution().statement().parameters().value_size(), 0);
  EXPECT_EQ(request.quorel_execution().mode(), QUOREL_READ);

  // Sections missing from a configuration give intervals of 0 and no specs.
  const ConfigurationMessage config;
  EXPECT_EQ(config.ping().intervalmillis(), 0);
  EXPECT_EQ(config.instancestatus().intervalmillis(), 0);
  EXPECT_EQ(config.metrics().specs_size(), 0);

  // A mode outside the enum survives decoding as its number.
  QuorelExecutionMessage mode7;
  ASSERT_TRUE(mode7.ParseFromString(Unhex("1007")));
  EXPECT_EQ(static_cast<int>(mode7.mode()), 7);

  // A metric without value, and reading the wrong member of one that has a value.
  Metric metric;
  metric.set_name("cpu.count");
  Metric decoded;
  ASSERT_TRUE(decoded.ParseFromString(metric.SerializeAsString()));
  EXPECT_EQ(decoded.value_case(), Metric::VALUE_NOT_SET);
  decoded.mutable_counter()->set_count(3);
  EXPECT_FALSE(decoded.has_gauge());
  EXPECT_EQ(decoded.gauge().value(), 0);
}

}  // namespace
}  // namespace agent::proto
