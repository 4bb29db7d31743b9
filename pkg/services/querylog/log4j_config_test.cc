/*
 * Checks the event template, the XML reader and the XML writer as plain text functions, with no
 * file, socket or Java process involved. The template is parsed as JSON for its structure, scanned
 * byte by byte for its spacing, and its key pattern is run as a regular expression. The reader
 * gets one document that mixes wanted elements with near misses, and the writer one logger whose
 * values hold characters that need escaping. The tests share no state and can run in any order.
 */
#include "pkg/services/querylog/log4j_config.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::services::querylog {
namespace {

using ::testing::ElementsAre;

// Takes ordered_json because it keeps the keys as written; plain nlohmann::json sorts them, and
// the order checks below would then compare against the alphabet.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(EventTemplateTest, Shape) {
  const nlohmann::ordered_json t = nlohmann::ordered_json::parse(kEventTemplate);
  EXPECT_THAT(Keys(t), ElementsAre("time", "level", "includeFullMap", "stacktrace"));
  EXPECT_EQ(t["time"]["$resolver"], "timestamp");
  EXPECT_EQ(t["time"]["pattern"]["format"], "yyyy-MM-dd HH:mm:ss.SSSZ");
  EXPECT_EQ(t["time"]["pattern"]["timeZone"], "UTC");
  EXPECT_EQ(t["level"]["$resolver"], "level");
  EXPECT_EQ(t["level"]["field"], "name");
  EXPECT_THAT(Keys(t["includeFullMap"]), ElementsAre("$resolver", "pattern", "flatten"));
  EXPECT_EQ(t["includeFullMap"]["$resolver"], "map");
  EXPECT_EQ(t["includeFullMap"]["flatten"], true);
  EXPECT_EQ(t["stacktrace"]["$resolver"], "exception");
  EXPECT_EQ(t["stacktrace"]["field"], "stackTrace");
  EXPECT_EQ(t["stacktrace"]["stackTrace"]["stringified"]["truncation"]["pointMatcherStrings"],
            nlohmann::ordered_json({"\r\n", "\r", "\n"}));

  // One line, with one blank after every colon and comma outside texts.
  bool in_text = false;
  for (size_t i = 0; i < kEventTemplate.size(); ++i) {
    const char c = kEventTemplate[i];
    ASSERT_TRUE(c != '\n' && c != '\r' && c != '\t') << i;
    if (c == '\\' && in_text) {
      // Steps over the escaped character, so an escaped quote inside a text does not flip in_text.
      ++i;
    } else if (c == '"') {
      in_text = !in_text;
    } else if (!in_text && (c == ':' || c == ',')) {
      // Ends the test before the two reads below could run past the end of the view.
      ASSERT_LT(i + 2, kEventTemplate.size());
      EXPECT_EQ(kEventTemplate[i + 1], ' ') << i;
      EXPECT_NE(kEventTemplate[i + 2], ' ') << i;
    }
  }
}

TEST(EventTemplateTest, MapPatternTakesExactlyTheEventKeys) {
  const nlohmann::json t = nlohmann::json::parse(kEventTemplate);
  // JSON parsing has already turned each double backslash into a single one, so the expression
  // sees an escaped dot, which matches only a dot.
  const RE2 pattern(t["includeFullMap"]["pattern"].get<std::string>());
  ASSERT_TRUE(pattern.ok());
  const char* wanted[] = {"level",
                          "type",
                          "source",
                          "annotationData",
                          "annotationData.app",
                          "annotationData.type",
                          "time",
                          "id",
                          "transactionId",
                          "elapsedTimeMs",
                          "planning",
                          "waiting",
                          "allocatedBytes",
                          "pageHits",
                          "pageFaults",
                          "event",
                          "database",
                          "executingUser",
                          "runtime",
                          "query",
                          "failureReason"};
  // Ties the list to the 21 alternatives of the pattern.
  EXPECT_EQ(std::size(wanted), 21u);
  for (const char* k : wanted) EXPECT_TRUE(RE2::FullMatch(k, pattern)) << k;
  // Near misses: an unescaped dot would take "annotationDataXapp", a partial match "levels" and
  // "ids", and "query|id" would pass if the bar were an ordinary character.
  for (const char* k : {"annotationDataXapp", "annotationData.", "Level", "levels", "ids", "",
                        "stacktrace", "hiddenNote", "query|id", "type.app"}) {
    EXPECT_FALSE(RE2::FullMatch(k, pattern)) << k;
  }
}

TEST(ParseLog4jConfigurationTest, ReadsTheAgentsElementsOnly) {
  // The lower-case "appenders", "async" and "appenderRef" differ from wanted names only in letter
  // case and must leave no trace in the result.
  const std::string xml = R"(<Anything>
  <appenders><Socket name="lower-case section"/></appenders>
  <Appenders>
    <Socket name="s" host="h" port="1" extra="x"><JsonTemplateLayout eventTemplate="a &#34;b&#34;">t</JsonTemplateLayout></Socket>
    <Socket name="bare"/>
    <Async name="a" blocking="true" bufferSize="5"><AppenderRef ref="s"/><AppenderRef ref="t"/></Async>
    <async name="ignored"/>
  </Appenders>
  <Loggers>
    <Logger name="QueryLogger" additivity="true"><appenderRef ref="ignored"/><AppenderRef ref="r"/></Logger>
  </Loggers>
</Anything>)";
  base::Result<Log4jConfiguration> cfg = ParseLog4jConfiguration(xml);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Two, "s" and "bare"; counting the one in the lower-case section would give three.
  ASSERT_EQ(cfg->Appenders.Socket.size(), 2u);
  const Socket& s = cfg->Appenders.Socket[0];
  EXPECT_EQ(s.Name, "s");
  EXPECT_EQ(s.Host, "h");
  EXPECT_EQ(s.Port, "1");
  ASSERT_TRUE(s.JsonLayout);
  EXPECT_EQ(s.JsonLayout->EventTemplate, "a \"b\"");
  EXPECT_EQ(s.JsonLayout->Text, "t");
  // A socket without a layout element has no value here, which differs from a layout whose texts
  // are empty.
  EXPECT_FALSE(cfg->Appenders.Socket[1].JsonLayout);
  ASSERT_EQ(cfg->Appenders.Async.size(), 1u);
  EXPECT_EQ(cfg->Appenders.Async[0].BufferSize, "5");
  ASSERT_EQ(cfg->Appenders.Async[0].AppenderRef.size(), 2u);
  EXPECT_EQ(cfg->Appenders.Async[0].AppenderRef[1].Ref, "t");
  ASSERT_EQ(cfg->Loggers.Logger.size(), 1u);
  const Logger& l = cfg->Loggers.Logger[0];
  // An absent attribute reads as an empty string, not as an error.
  EXPECT_EQ(l.Level, "");
  EXPECT_EQ(l.Additivity, "true");
  ASSERT_EQ(l.AppenderRef.size(), 1u);
  EXPECT_EQ(l.AppenderRef[0].Ref, "r");
  ASSERT_TRUE(l.Offset);
  // The 27 characters reach through the blank after the name, so an offset at the enclosing
  // "Loggers" tag, which begins with the same letters, would fail.
  EXPECT_EQ(xml.substr(*l.Offset, 27), "<Logger name=\"QueryLogger\" ");
}

TEST(MarshalTest, EscapesAttributeValues) {
  // The empty level leaves its attribute out altogether. In the reference, the tab and the line
  // feed vanish while the carriage return is kept as "&#xD;".
  Logger l{"a\"b<c>&'d", "", "false", {{"x\ty\nz\r"}}, std::nullopt};
  EXPECT_EQ(MarshalLogger(l),
            " <Logger name=\"a&#34;b&lt;c&gt;&amp;&#39;d\" additivity=\"false\">\n"
            "   <AppenderRef ref=\"xyz&#xD;\"></AppenderRef>\n"
            " </Logger>");
}

}  // namespace
}  // namespace agent::services::querylog
