/*
 * Checks the reader from outside, by comparing whole records for lines that are accepted and error
 * texts for lines that are refused. A record is flattened into a map of field name to text, and
 * each expectation starts from the map of an empty record with only the changed fields overlaid.
 * Most tests run many inputs through one reader, so state left from an earlier input would show up
 * as a wrong field or a wrong error. The later tests aim at that reuse directly, with a long line
 * before short ones and with leftover bytes that could pass for JSON.
 */
#include "pkg/instance/raw_query_log_message.h"

#include <map>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::instance {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::string_view_literals::operator""sv;

// Every field read from a line, as text, so that a case names only what it expects to change
// and any stray write shows up.
using Fields = std::map<std::string, std::string>;

// ParsedAnnotationData is left out because reading a line does not set it; ReadsLines checks it on
// its own. A new field that is read from the line has to be added here, or a stray write to it
// goes unnoticed.
Fields FieldsOf(const RawQueryLogMessage& m) {
  // The "raw:" prefix keeps a missing key apart from any text that is present: a JSON null gives
  // "raw:null", a missing key gives "absent". The inherited Type is listed as FlatType, since
  // m.Type alone means the event's own.
  return {
      {"Time", m.Time},
      {"Level", m.Level},
      {"AllocatedBytes", std::to_string(m.AllocatedBytes)},
      {"RawAnnotationData", m.RawAnnotationData ? "raw:" + *m.RawAnnotationData : "absent"},
      {"App", m.FlatJsonAnnotationData::App},
      {"FlatType", m.FlatJsonAnnotationData::Type},
      {"Database", m.Database},
      {"ElapsedTimeMs", std::to_string(m.ElapsedTimeMs)},
      {"Event", m.Event},
      {"ExecutingUser", m.ExecutingUser},
      {"ID", m.ID},
      {"PageFaults", std::to_string(m.PageFaults)},
      {"PageHits", std::to_string(m.PageHits)},
      {"Planning", std::to_string(m.Planning)},
      {"Query", m.Query},
      {"FailureReason", m.FailureReason},
      {"Runtime", m.Runtime},
      {"Source", m.Source},
      {"TransactionID", std::to_string(m.TransactionID)},
      {"Type", m.Type},
      {"Waiting", std::to_string(m.Waiting)},
  };
}

// Builds the full expected map: the fields of a default record, with the given ones replaced.
// With({{"ID", "1"}}) thus also demands that each number is "0", each other text is empty and
// RawAnnotationData is "absent".
Fields With(Fields changed) {
  Fields all = FieldsOf(RawQueryLogMessage{});
  for (auto& [k, v] : changed) {
    // A misspelt field name would otherwise add an entry that no record has, and the failure would
    // look like a fault of the reader.
    EXPECT_TRUE(all.contains(k)) << "no field " << k;
    all[k] = v;
  }
  return all;
}

// The nested annotation object and the two flat keys carry different values, so a mix-up between
// them shows. Inside the raw string, \t is a JSON escape of two characters that the reader decodes
// to a tab. The stacktrace key is not in the table and is skipped.
const char kFullEvent[] =
    R"({"time": "2024-03-01 10:11:12.345+0000", "level": "INFO", "allocatedBytes": 1024, )"
    R"("annotationData": {"app": "console", "type": "user-direct"}, )"
    R"("annotationData.app": "flat-app", "annotationData.type": "flat-type", )"
    R"("database": "zarvo", "elapsedTimeMs": 17, "event": "success", )"
    R"("executingUser": "alice", "id": "42", "pageFaults": 3, "pageHits": 150, )"
    R"("planning": 2, "query": "MATCH (n) RETURN n", "failureReason": "", )"
    R"("runtime": "pipelined", "source": "vask-session\tvask\tconsole/1.0\t\tclient/127.0.0.1:5000", )"
    R"("transactionId": 9001, "type": "query", "waiting": 1, "stacktrace": null})";

TEST(QueryLogEventReaderTest, ReadsLines) {
  // A field set to its default value is not listed in want: the full event has an empty
  // failureReason, and "waiting": -0 reads as 0. Numbers are range-checked only where a field
  // takes them, so 2.5e400 and a 30-digit integer pass under the unknown key "extra".
  const struct {
    const char* name;
    std::string line;
    Fields want;
  } cases[] = {
      {"every field", kFullEvent,
       With({{"Time", "2024-03-01 10:11:12.345+0000"},
             {"Level", "INFO"},
             {"AllocatedBytes", "1024"},
             {"RawAnnotationData", R"(raw:{"app": "console", "type": "user-direct"})"},
             {"App", "flat-app"},
             {"FlatType", "flat-type"},
             {"Database", "zarvo"},
             {"ElapsedTimeMs", "17"},
             {"Event", "success"},
             {"ExecutingUser", "alice"},
             {"ID", "42"},
             {"PageFaults", "3"},
             {"PageHits", "150"},
             {"Planning", "2"},
             {"Query", "MATCH (n) RETURN n"},
             {"Runtime", "pipelined"},
             {"Source", "vask-session\tvask\tconsole/1.0\t\tclient/127.0.0.1:5000"},
             {"TransactionID", "9001"},
             {"Type", "query"},
             {"Waiting", "1"}})},
      {"no keys", "{}", With({})},
      {"whitespace around the object", " \t{ \"id\" : \"1\" }\r\n ", With({{"ID", "1"}})},
      {"null at the top level", "null", With({})},
      // Annotation data in its three forms.
      {"map-notation text keeps quotes and escapes",
       R"({"annotationData": "{app: \u0027console\u0027, type: 'user-direct'}"})",
       With({{"RawAnnotationData", R"(raw:"{app: \u0027console\u0027, type: 'user-direct'}")"}})},
      {"object keeps its spacing, not the blanks after it",
       "{\"annotationData\" :  { \"app\" : \"a\",\n\"type\":\"t\" }  \t, \"id\": \"1\"}",
       With({{"RawAnnotationData", "raw:{ \"app\" : \"a\",\n\"type\":\"t\" }"}, {"ID", "1"}})},
      {"object as the last member", R"({"annotationData": {"app": {"deep": [1, {}]}}})",
       With({{"RawAnnotationData", R"(raw:{"app": {"deep": [1, {}]}})"}})},
      {"flat keys", R"({"annotationData.app": "console", "annotationData.type": "user"})",
       With({{"App", "console"}, {"FlatType", "user"}})},
      {"null annotation data is the text null", R"({"annotationData": null})",
       With({{"RawAnnotationData", "raw:null"}})},
      {"other JSON types are kept too", R"({"annotationData": [1, "x"], "id": "1"})",
       With({{"RawAnnotationData", R"(raw:[1, "x"])"}, {"ID", "1"}})},
      {"a number as annotation data", R"({"annotationData": -1.5e3 })",
       With({{"RawAnnotationData", "raw:-1.5e3"}})},
      // Key matching and repeated keys.
      {"keys in any letter case",
       R"({"TIME": "t", "ElapsedTimeMS": 5, "ANNOTATIONDATA.app": "x", "TYPE": "query"})",
       With({{"Time", "t"}, {"ElapsedTimeMs", "5"}, {"App", "x"}, {"Type", "query"}})},
      {"escaped key", R"({"\u0074ime": "t", "annotationData\u002eapp": "a"})",
       With({{"Time", "t"}, {"App", "a"}})},
      {"last repeated key wins", R"({"id": "1", "id": "2", "waiting": 1, "Waiting": 2})",
       With({{"ID", "2"}, {"Waiting", "2"}})},
      {"null after a value empties it",
       R"({"id": "1", "ID": null, "planning": 4, "planning": null})", With({})},
      {"nulls leave fields empty",
       R"({"time": null, "elapsedTimeMs": null, "annotationData.app": null})", With({})},
      {"unknown keys are skipped",
       R"({"extra": {"a": [1, 2.5e400, 123456789012345678901234567890, true, false, null,)"
       R"( "x\n\u00e9"]}, "stacktrace": "", "id": "7", "annotationData.other": 1})",
       With({{"ID", "7"}})},
      {"similar keys are not the same key", R"({"times": "x", "tim": "y", "annotationdata.": 1})",
       With({})},
      // Text.
      {"non-ASCII text", "{\"query\": \"MATCH (p {name: 'Zoë'}) // 日本語 😀\"}",
       With({{"Query", "MATCH (p {name: 'Zoë'}) // 日本語 😀"}})},
      {"escaped text",
       R"({"query": "say \"hi\" \\ \/ \b\f\n\r\t \u00e9\u65e5 \ud83d\ude00 \u0000end"})",
       With({{"Query", std::string("say \"hi\" \\ / \b\f\n\r\t é日 😀 \0end"sv)}})},
      {"empty text", R"({"failureReason": ""})", With({})},
      // Numbers.
      {"64-bit limits",
       R"({"allocatedBytes": -9223372036854775808, "pageHits": 9223372036854775807, "waiting": -0})",
       With({{"AllocatedBytes", "-9223372036854775808"}, {"PageHits", "9223372036854775807"}})},
  };
  // One reader serves every case. The second case, "{}", follows the full event and must still
  // give an empty record.
  QueryLogEventReader reader;
  for (const auto& c : cases) {
    const base::Result<RawQueryLogMessage> got = reader.Read(c.line);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    // Comparing whole maps also catches a value that landed in a field the case does not mention.
    EXPECT_EQ(FieldsOf(*got), c.want) << c.name;
    EXPECT_EQ(got->ParsedAnnotationData, nullptr) << c.name;
  }
}

// Seen through the base class, the event reports its flat annotation type, while its own Type
// member holds the record type. The full event gives "flat-type" for the first and "query" for the
// second, so swapping the two table rows would fail here.
TEST(QueryLogEventReaderTest, EventAnswersItsFlatAnnotation) {
  QueryLogEventReader reader;
  const base::Result<RawQueryLogMessage> got = reader.Read(kFullEvent);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Binding to the base reference makes the calls go through the AnnotationData interface, as they
  // do for a caller that does not know which form the data has.
  const AnnotationData& data = *got;
  EXPECT_EQ(data.GetApp(), "flat-app");
  EXPECT_EQ(data.GetType(), "flat-type");
  EXPECT_EQ(got->Type, "query");
}

// Covers refused lines. A number must be written as a whole number, not merely have a whole value:
// 1e3 equals 1000 but is refused. The range ends at 9223372036854775807, so 9223372036854775808 is
// the first value too large. Errors quote a key as the line spells it, hence "TIME" rather than
// "time".
TEST(QueryLogEventReaderTest, RejectsLinesWithAClearError) {
  const struct {
    const char* name;
    // A std::string rather than a C string, because the last case ends in a NUL byte that has to
    // count as part of the line.
    std::string line;
    std::string error;  // after "invalid query-log event: "
  } cases[] = {
      // Wrong types.
      {"text for a number", R"({"elapsedTimeMs": "17"})",
       R"(member "elapsedTimeMs": expected a whole number, found a string)"},
      {"fraction", R"({"elapsedTimeMs": 1.5})",
       R"(member "elapsedTimeMs": 1.5 is not a whole number in the signed 64-bit range)"},
      {"exponent", R"({"pageHits": 1e3})",
       R"(member "pageHits": 1e3 is not a whole number in the signed 64-bit range)"},
      {"past the 64-bit range", R"({"transactionId": 9223372036854775808})",
       "member \"transactionId\": 9223372036854775808 is not a whole number in the signed 64-bit "
       "range"},
      {"below the 64-bit range", R"({"waiting": -9223372036854775809})",
       "member \"waiting\": -9223372036854775809 is not a whole number in the signed 64-bit "
       "range"},
      {"boolean for a number", R"({"planning": true})",
       R"(member "planning": expected a whole number, found a boolean)"},
      {"number for text", R"({"id": 42})", R"(member "id": expected a string, found a number)"},
      {"object for text", R"({"query": {"text": "x"}})",
       R"(member "query": expected a string, found an object)"},
      {"array for flat annotation", R"({"annotationData.app": ["x"]})",
       R"(member "annotationData.app": expected a string, found an array)"},
      {"wrong type in any letter case", R"({"TIME": false})",
       R"(member "TIME": expected a string, found a boolean)"},
      // Broken numbers and literals, in read and in skipped members.
      {"leading zero", R"({"pageFaults": 012})",
       R"(member "pageFaults": not valid JSON: bad number "012")"},
      {"bad literal in a skipped member", R"({"x": tru, "id": "1"})",
       R"(member "x": not valid JSON)"},
      {"bad literal for text", R"({"id": nul})", R"(member "id": not valid JSON)"},
      {"bad number in a skipped member", R"({"x": [1, -], "id": "1"})",
       R"(member "x": not valid JSON)"},
      {"bad escape", R"({"query": "a\x"})", R"(member "query": not valid JSON)"},
      {"lone surrogate", R"({"query": "\ud800"})", R"(member "query": not valid JSON)"},
      {"bad escape in a key", R"({"\q": 1})", "not valid JSON"},
      // Truncated lines.
      {"cut inside a text", R"({"time": "2024-03-01 10:11:12.345+0000", "query": "MATCH (n) RET)",
       "truncated JSON: a string is not closed"},
      {"cut after a value", R"({"time": "t", "id": "1")",
       "the JSON object does not end where the text ends (truncated, or more text follows)"},
      {"cut after a colon", R"({"time": )",
       "the JSON object does not end where the text ends (truncated, or more text follows)"},
      {"only an opening brace", "{", "the JSON object does not end where the text ends"},
      // Garbage and what is not one object.
      {"empty line", "", "no JSON value"},
      {"blank line", " \r\n", "no JSON value"},
      {"words", "hello world", "not a JSON object"},
      {"array", R"([{"id": "1"}])", "not a JSON object"},
      {"text", R"("id")", "not a JSON object"},
      {"log text", "2024-03-01 10:11:12.345+0000 INFO  query took 17 ms", "not"},
      {"text after the object", R"({"id": "1"} trailing)", "the JSON object does not end"},
      {"second object", R"({"id": "1"} {"id": "2"})", "more text follows the JSON object"},
      {"stray brace", R"({"id": "1"}})", "more text follows the JSON object"},
      {"missing comma", R"({"id": "1" "time": "t"})", "not valid JSON"},
      // A colon after a value, in a member that is read, in one that is skipped, and where
      // the stray text would close the object early.
      {"colon after a text", R"({"level": "INFO": "x", "id": "1"})", "not valid JSON"},
      {"colon after a skipped text", R"({"x": "a": "b", "id": "1"})", "not valid JSON"},
      {"colon after a raw text", R"({"annotationData": "a": "b"})", "not valid JSON"},
      {"colon in a nested object", R"({"x": {"a": "b": "c"}, "id": "1"})", "not valid JSON"},
      {"colon and a stray brace", R"({"level": "INFO": "C", "type": "u"}, "id": "1"})",
       "not valid JSON"},
      {"colon after a number", R"({"waiting": 1: 2, "id": "1"})", "not valid JSON"},
      {"colon after a skipped number", R"({"x": 1: 2, "id": "1"})", "not valid JSON"},
      {"missing value", R"({"id": , "time": "t"})", "not valid JSON"},
      {"trailing comma", R"({"id": "1",})", "not valid JSON"},
      {"single quotes", R"({'id': '1'})", "not valid JSON"},
      {"invalid UTF-8", "{\"query\": \"caf\xc3\"}", "not valid UTF-8"},
      {"control character", "{\"query\": \"a\tb\"}",
       "a control character in a JSON string is not escaped"},
      {"NUL byte after the object", std::string("{\"id\": \"1\"}\0"sv), "more text follows"},
  };
  // Shared by all cases, so each bad line is followed by a good one on the same parser.
  QueryLogEventReader reader;
  for (const auto& c : cases) {
    const base::Result<RawQueryLogMessage> got = reader.Read(c.line);
    ASSERT_FALSE(got.has_value()) << c.name;
    // The prefix is matched at the start of the message, but the rest only as a substring: many
    // cases give just the part that tells the kinds of error apart, such as "not valid JSON",
    // without the member name before it.
    EXPECT_THAT(got.error().Message(), StartsWith("invalid query-log event: ")) << c.name;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.name;
    // The reader is reused: a good line right after a bad one reads in full.
    const base::Result<RawQueryLogMessage> next = reader.Read(kFullEvent);
    // An error can stop the parser midway, for instance inside an open string or a nested array.
    // The next call has to start afresh and not carry that state over.
    ASSERT_TRUE(next.has_value()) << c.name << ": " << next.error().Message();
    EXPECT_EQ(next->TransactionID, 9001) << c.name;
  }
}

// The limit counts the levels within a member's value; the event's own braces are not included, as
// a value of exactly kMaxJsonDepth nested arrays is still accepted.
TEST(QueryLogEventReaderTest, NestingIsBounded) {
  const auto nested = [](size_t levels) {
    // nested(2) gives {"id": "1", "x": [[]]}. The arrays sit under a key that is not in the table,
    // so the limit is shown to hold for skipped values too.
    return R"({"id": "1", "x": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  QueryLogEventReader reader;
  EXPECT_TRUE(reader.Read(nested(kMaxJsonDepth)).has_value());
  // One level too many and a depth far beyond the limit must end in the same error, so the depth
  // of the input does not decide how the reader fails.
  for (const size_t levels : {size_t{kMaxJsonDepth} + 1, size_t{200000}}) {
    const base::Result<RawQueryLogMessage> got = reader.Read(nested(levels));
    ASSERT_FALSE(got.has_value()) << levels;
    EXPECT_EQ(got.error().Message(),
              R"(invalid query-log event: member "x": JSON nested deeper than 1024 levels)");
  }
}

// Moves from a line of about three megabytes to very short ones on one reader, so its storage has
// to grow and then be used for less than it holds.
TEST(QueryLogEventReaderTest, LongLinesAndShortOnesAfterThem) {
  QueryLogEventReader reader;
  // 3 << 20 is 3145728 characters, all of them the same plain letter, so the query reads back
  // unchanged.
  const std::string query(3 << 20, 'q');
  const base::Result<RawQueryLogMessage> big =
      reader.Read(R"({"query": ")" + query + R"(", "id": "1"})");
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  // EXPECT_EQ on the whole string would also catch a cut or a repeated piece somewhere in the
  // middle.
  EXPECT_EQ(big->Query, query);
  // The buffer holds the long line's bytes past the short one's end: they must not be read.
  const base::Result<RawQueryLogMessage> small = reader.Read(R"({"id": "2"})");
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  // The whole record is compared, so the long query must not turn up again in the short line's
  // result.
  EXPECT_EQ(FieldsOf(*small), With({{"ID", "2"}}));
  // This line lacks its closing brace and is one byte shorter than the one before it. If that
  // line's bytes are still in the buffer, its brace stands exactly where this one is missing, and
  // counting it would make the cut line look complete.
  EXPECT_FALSE(reader.Read(R"({"id": "3")").has_value());
}

// A reused reader must give the same verdict and the same message as a fresh one, whatever it read
// before.
TEST(QueryLogEventReaderTest, BytesLeftByALongerTextDoNotCount) {
  // simdjson looks past the end of this text; a brace left there by the text before must not
  // make it read as one object followed by more text.
  const std::string text = R"({"":"":""})";
  // This reader has read nothing else, so its message is the baseline for the reused one.
  QueryLogEventReader fresh;
  const base::Result<RawQueryLogMessage> want = fresh.Read(text);
  ASSERT_FALSE(want.has_value());
  // Its first text is 200 closing braces, far more than the ten bytes of the text under test, so
  // braces may remain right behind that text. The result of the first read does not matter, only
  // what it leaves behind.
  QueryLogEventReader reused;
  (void)reused.Read(std::string(200, '}'));
  const base::Result<RawQueryLogMessage> got = reused.Read(text);
  ASSERT_FALSE(got.has_value());
  // Comparing with the baseline catches a change of error that a check for mere failure would
  // miss, such as a complaint about more text following the object. The check after it pins down
  // which error both must give.
  EXPECT_EQ(got.error().Message(), want.error().Message());
  EXPECT_THAT(got.error().Message(), HasSubstr("not valid JSON"));
}

// Covers the separate entry point for the object form of annotation data, which follows the same
// rules as event lines: keys in either letter case, unknown keys ignored, null leaves a field
// empty.
TEST(QueryLogEventReaderTest, ReadsJsonAnnotationData) {
  // In the fourth row app is null and type comes twice, so app ends empty and type keeps the later
  // value "u". The text null reads as an object without keys.
  const struct {
    std::string raw;
    std::string app, type;
  } cases[] = {
      {R"({"app": "console", "type": "user-direct"})", "console", "user-direct"},
      {R"({"APP": "a", "Type": "t", "other": [1]})", "a", "t"},
      {R"({"type": "t"})", "", "t"},
      {R"({"app": null, "type": "t", "type": "u"})", "", "u"},
      {"{}", "", ""},
      {"null", "", ""},
  };
  // Serves the good and the bad inputs below, so the failures run on a parser that has already
  // been used.
  QueryLogEventReader reader;
  for (const auto& c : cases) {
    const base::Result<JsonAnnotationData> got = reader.ReadJsonAnnotationData(c.raw);
    ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().Message();
    // Read through the getters, which is how the other annotation forms are queried as well.
    EXPECT_EQ(got->GetApp(), c.app) << c.raw;
    EXPECT_EQ(got->GetType(), c.type) << c.raw;
  }
  // The first row is a JSON string that holds map notation. It is valid JSON, but not an object,
  // so this method refuses it, although Read accepts the same value as raw annotation data.
  const struct {
    std::string raw;
    std::string error;
  } bad[] = {
      {R"("{app: 'console'}")", "invalid annotation data: not a JSON object"},
      {R"({"app": 1})",
       R"(invalid annotation data: member "app": expected a string, found a number)"},
      {R"({"app": "a")", "invalid annotation data: the JSON object does not end"},
  };
  for (const auto& c : bad) {
    const base::Result<JsonAnnotationData> got = reader.ReadJsonAnnotationData(c.raw);
    ASSERT_FALSE(got.has_value()) << c.raw;
    // Only the start is compared, because the message for the cut object goes on with an
    // explanation in brackets.
    EXPECT_THAT(got.error().Message(), StartsWith(c.error)) << c.raw;
  }
}

}  // namespace
}  // namespace agent::instance
