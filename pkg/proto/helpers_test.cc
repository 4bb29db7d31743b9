/*
 * Checks the helpers for message ids, enum names and log text against literal expected results.
 * The cases are independent and need no server. They lean on inputs at the edges, such as
 * undefined enum numbers, ill-formed bytes and an empty message.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "pkg/proto/agent.pb.h"
#include "pkg/proto/enum_text.h"
#include "pkg/proto/message_id.h"
#include "pkg/proto/text_form.h"

namespace agent::proto {
namespace {

TEST(MessageId, FreshCanonicalVersion4) {
  // The fixed 4 is the UUID version digit; [89ab] is the digit whose top two bits are the variant,
  // binary 10.
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const AgentMessage m = NewAgentMessage();
    EXPECT_TRUE(std::regex_match(m.id(), canonical)) << m.id();
    EXPECT_TRUE(m.reply_for().empty());
    EXPECT_EQ(m.message_case(), AgentMessage::MESSAGE_NOT_SET);
    seen.insert(m.id());
  }
  // The set drops duplicates, so 100 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(EnumText, NamesAndUnknownNumbers) {
  EXPECT_EQ(EnumText(CLEARED), "CLEARED");
  EXPECT_EQ(EnumText(INFO), "INFO");
  EXPECT_EQ(EnumText(DATABASE_READ_REPLICA), "DATABASE_READ_REPLICA");
  EXPECT_EQ(EnumText(QUOREL_WRITE), "QUOREL_WRITE");
  EXPECT_EQ(EnumText(static_cast<QuorelMode>(7)), "7");
  EXPECT_EQ(EnumText(static_cast<Severity>(-3)), "-3");
  EXPECT_EQ(EnumText(InstanceRole_descriptor(), 3), "INSTANCE_READ_REPLICA");
}

TEST(TextForm, OneLineForLogs) {
  ServerManifest manifest;
  manifest.set_name("hub \xC3\xA9");
  manifest.set_version("5.1.0");
  EXPECT_EQ(TextForm(manifest), "name: \"hub \xC3\xA9\" version: \"5.1.0\"");

  GeneralStatusEvent event;
  event.set_severity(WARNING);
  // 0xFF can't occur in UTF-8, so TextForm switches to escaping and writes it as octal \377, while
  // the well-formed C3 A9 above passes unchanged.
  event.set_title("a\nb\xFF");
  EXPECT_EQ(TextForm(event), "severity: WARNING title: \"a\\nb\\377\"");

  AgentMessage nested;
  nested.mutable_ping()->mutable_sent_at()->set_seconds(5);
  EXPECT_EQ(TextForm(nested), "ping { sent_at { seconds: 5 } }");
  EXPECT_EQ(TextForm(AgentMessage()), "");
}

}  // namespace
}  // namespace agent::proto
