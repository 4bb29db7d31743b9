// Text from outside (instance names, server texts, error texts) cannot start a line of its own
// or drive a terminal, in either writer.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "base/fmt.h"
#include "gtest/gtest.h"
#include "pkg/helpers/console_writer.h"
#include "pkg/helpers/file_writer.h"
#include "pkg/helpers/logger.h"

namespace agent::helpers {
namespace {

namespace fs = std::filesystem;

// After the line feed comes text shaped like a genuine console record, so one unescaped byte would
// produce a believable second line.
constexpr std::string_view kForged = "db\n2024-01-01T00:00:00Z | ERROR | forged";

// Runs each case through a console logger and a file logger and compares the complete output, so a
// stray line break or an extra record fails the test as surely as a wrong escape.
TEST(ForgedLinesTest, ControlCharactersAreEscapedByBothWriters) {
  const Level saved = MinLevel();
  SetMinLevel(Level::kTrace);
  const std::string dir = testing::TempDir() + "helpers_forged_lines";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto clock = std::make_shared<base::FakeClock>();  // 2024-01-01T00:00:00Z

  struct Case {
    std::string name;
    // Takes the logger as an argument so that the same call feeds both writers.
    std::function<void(const Logger&)> log;
    std::string console;  // after "<time> | INFO  | "
    std::string json;     // between "{\"level\":\"info\"" and ",\"time\""
  };
  const std::vector<Case> cases = {
      {"a name in the message",
       [](const Logger& l) { l.Info().Msgf("monitored instance '%s'", kForged); },
       "monitored instance 'db\\n2024-01-01T00:00:00Z | ERROR | forged'",
       ",\"message\":\"monitored instance 'db\\n2024-01-01T00:00:00Z | ERROR | forged'\"}"},
      {"carriage return, terminal commands and the other control bytes in the message",
       [](const Logger& l) { l.Info().Msg(std::string("a\rb\x1b[2Jc\x7f\x00\x01\t\b\f\v\a", 16)); },
       "a\\rb\\x1b[2Jc\\x7f\\x00\\x01\\t\\b\\f\\v\\a",
       ",\"message\":\"a\\rb\\u001b[2Jc\\u007f\\u0000\\u0001\\t\\u0008\\u000c\\u000b\\u0007\"}"},
      {"a text field", [](const Logger& l) { l.Info().Str("name", kForged).Msg("m"); },
       "m name:\"DB\\n2024-01-01T00:00:00Z | ERROR | FORGED\"",
       ",\"name\":\"db\\n2024-01-01T00:00:00Z | ERROR | forged\",\"message\":\"m\"}"},
      {"the error", [](const Logger& l) { l.Info().Err(base::New(std::string(kForged))).Msg("m"); },
       "m error=\"db\\n2024-01-01T00:00:00Z | ERROR | forged\"",
       ",\"error\":\"db\\n2024-01-01T00:00:00Z | ERROR | forged\",\"message\":\"m\"}"},
      {"a field name", [](const Logger& l) { l.Info().Str("a\rb", "v").Msg("m"); }, "m a\\rb:V",
       ",\"a\\rb\":\"v\",\"message\":\"m\"}"},
      {"line breaks between JSON tokens",
       [](const Logger& l) { l.Info().RawJSON("obj", "{\n\"k\":\r1}").Msg("m"); },
       "m obj:{\\n\"K\":\\r1}", ",\"obj\":{ \"k\": 1},\"message\":\"m\"}"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::ostringstream console;
    // Each case gets its own file, because the writer appends and a shared one would also hold the
    // records of earlier cases.
    const std::string file = dir + "/agent" + std::to_string(i) + ".log";
    auto file_writer = std::make_shared<RotatingFileWriter>(
        RotatingFileOptions{file, 1 << 20, clock, absl::UTCTimeZone()});
    c.log(Logger(
        std::make_shared<ConsoleWriter>(ConsoleOptions{&console, false, absl::UTCTimeZone()}),
        clock));
    c.log(Logger(file_writer, clock));
    EXPECT_EQ(console.str(), "2024-01-01T00:00:00Z | INFO  | " + c.console + "\n");
    std::stringstream json;
    // The file writer is still alive here, so the test also relies on a record having reached the
    // file by the time the log call returns.
    json << std::ifstream(file).rdbuf();
    const std::string expected = "{\"level\":\"info\"" + c.json + "\n";
    // The time sits between the fields and the message.
    const std::string got = json.str();
    constexpr std::string_view kTime = ",\"time\":\"2024-01-01T00:00:00Z\"";
    const size_t time = got.find(kTime);
    ASSERT_NE(time, std::string::npos) << got;
    // Cuts the time out and joins the two halves, so each case need only state its fields and
    // message: {"level":"info","name":"v","time":"...","message":"m"} is compared as
    // {"level":"info","name":"v","message":"m"}.
    EXPECT_EQ(got.substr(0, time) + got.substr(time + kTime.size()), expected);
  }
  SetMinLevel(saved);
  fs::remove_all(dir);
}

// The console writer looks for control bytes a word at a time: every byte value at every place
// of a text longer than a word.
TEST(ForgedLinesTest, EveryControlByteIsFoundWhereverItStands) {
  const Level saved = MinLevel();
  SetMinLevel(Level::kTrace);
  std::ostringstream out;
  const Logger log(
      std::make_shared<ConsoleWriter>(ConsoleOptions{&out, false, absl::UTCTimeZone()}),
      std::make_shared<base::FakeClock>());
  // Bytes with a short escape; any other control byte is expected as two hex digits, so 0x1b
  // becomes \x1b.
  const std::map<int, std::string> named = {{'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
                                            {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"},
                                            {'\v', "\\v"}};
  // 17 bytes make two eight-byte words and one left over, so the byte under test visits every
  // position within a word as well as the tail.
  for (size_t at = 0; at < 17; ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string message(17, 'm');
      message[at] = static_cast<char>(b);
      std::string shown = message;
      // Bytes from 0x80 up are expected unchanged, even though a lone one is not valid UTF-8.
      if (b < 0x20 || b == 0x7f) {
        const auto it = named.find(b);
        shown.replace(at, 1, it != named.end() ? it->second : base::Sprintf("\\x%02x", b));
      }
      // The logger keeps a pointer to this stream, so it is emptied for each message rather than
      // replaced.
      out.str("");
      log.Info().Msg(message);
      ASSERT_EQ(out.str(), "2024-01-01T00:00:00Z | INFO  | " + shown + "\n") << at << " " << b;
    }
  }
  SetMinLevel(saved);
}

}  // namespace
}  // namespace agent::helpers
