/*
 * Exercises the logger from the event calls down to the written text. A fake clock and a string
 * stream make console lines exact, while MemoryWriter keeps records for checks that do not depend
 * on formatting. Other tests cover colour detection on real descriptors, JSON escaping, level
 * filtering, concurrent writers and the exit after a fatal record. The minimum level, the process
 * writer and the environment are shared by the whole process, so tests that change them for a
 * while put them back.
 */
#include "pkg/helpers/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/helpers/console_writer.h"
#include "pkg/helpers/log_json.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::helpers {
namespace {

using base::Duration;

// Restores the process-wide minimum level after a test changes it.
class LevelGuard {
 public:
  LevelGuard() : saved_(MinLevel()) {}
  // Runs on every way out of the test, a failed ASSERT included, so a changed level does not leak
  // into the next test.
  ~LevelGuard() { SetMinLevel(saved_); }

 private:
  Level saved_;
};

// A logger on a fake clock (2024-01-01T00:00:00Z) writing the console form to a string.
struct ConsoleFixture {
  // Members are built in declaration order, so out and clock exist before log takes them, and log
  // is destroyed before the stream it writes to.
  explicit ConsoleFixture(bool color = false, absl::TimeZone zone = absl::UTCTimeZone())
      : clock(std::make_shared<base::FakeClock>()),
        log(std::make_shared<ConsoleWriter>(ConsoleOptions{&out, color, zone}), clock) {}

  std::string Lines() const { return out.str(); }

  std::ostringstream out;
  std::shared_ptr<base::FakeClock> clock;
  Logger log;
};

TEST(ConsoleWriterTest, LinesForATableOfRecords) {
  LevelGuard guard;
  // The table holds trace and debug records, which a higher minimum would drop and so leave their
  // lines empty.
  SetMinLevel(Level::kTrace);
  const std::vector<std::string> ids = {"a", "b c"};
  struct Case {
    std::string name;
    std::function<void(const Logger&)> log;
    std::string line;
  };
  // Expected lines leave out the final newline, which the comparison adds. After the message comes
  // the error, then the other fields sorted by name, whatever the order of the calls.
  const std::vector<Case> cases = {
      {"plain info", [](const Logger& l) { l.Info().Msg("Successfully started agent"); },
       "2024-01-01T00:00:00Z | INFO  | Successfully started agent"},
      {"error first, then the others by name, values upper-cased",
       [](const Logger& l) {
         // Path is added before the error but printed after it. The error text has blanks, so it
         // is quoted, and it keeps its case, unlike the path.
         l.Warn()
             .Str("path", "/var/log/agent")
             .Err(base::New("mkdir /var/log/agent: permission denied"))
             .Msg("unable to create log directory, logs will be written to stderr");
       },
       "2024-01-01T00:00:00Z | WARN  | unable to create log directory, logs will be written to "
       "stderr error=\"mkdir /var/log/agent: permission denied\" path:/VAR/LOG/AGENT"},
      {"error without blanks stays unquoted and keeps its case",
       [](const Logger& l) { l.Error().Err(base::New("EOF")).Msg("read failed"); },
       "2024-01-01T00:00:00Z | ERROR | read failed error=EOF"},
      {"numbers and durations",
       [](const Logger& l) {
         // 250'000'000 nanoseconds print as 250ms and are then upper-cased to 250MS. Sorting puts
         // delay before name and tries although it was added last.
         l.Trace()
             .Str("name", "communications")
             .Int("tries", 3)
             .Dur("delay", Duration(250'000'000))
             .Msgf("delaying %s", "action");
       },
       "2024-01-01T00:00:00Z | TRACE | delaying action delay:250MS name:COMMUNICATIONS tries:3"},
      {"texts with quotes, blanks and control characters are quoted with escapes",
       [](const Logger& l) {
         // The tab and the inner quotes of q become escapes within a quoted text. A lone backslash
         // forces neither quotes nor escaping, so s prints as A\B.
         l.Debug().Str("q", "say \"hi\"\tnow").Str("r", "two words").Str("s", "a\\b").Msg("m");
       },
       "2024-01-01T00:00:00Z | DEBUG | m q:\"SAY \\\"HI\\\"\\tNOW\" r:\"TWO WORDS\" s:A\\B"},
      {"escapes keep their case",
       [](const Logger& l) { l.Info().Str("v", "caf\xc3\xa9\x7f\x01").Msg("m"); },
       "2024-01-01T00:00:00Z | INFO  | m v:\"CAF\xc3\xa9\\x7f\\x01\""},
      {"other values in their JSON form",
       [&ids](const Logger& l) {
         // Upper-casing reaches into JSON values as well: null turns into NULL and 1e+21 into
         // 1E+21. The console form is thus for reading, not for parsing back.
         l.Error()
             .Bool("ok", true)
             .Float("ratio", 0.5)
             .Float("big", 1e21)
             .Int("neg", -7)
             .Strs("ids", ids)
             .RawJSON("obj", R"({"k":null})")
             .Msg("values");
       },
       "2024-01-01T00:00:00Z | ERROR | values big:1E+21 ids:[\"A\",\"B C\"] neg:-7 "
       "obj:{\"K\":NULL} ok:TRUE ratio:0.5"},
      {"no message: no double blank", [](const Logger& l) { l.Info().Str("a", "b").Send(); },
       "2024-01-01T00:00:00Z | INFO  | a:B"},
      {"a name given twice shows its last value",
       [](const Logger& l) { l.Info().Str("k", "first").Str("k", "second").Msg("m"); },
       "2024-01-01T00:00:00Z | INFO  | m k:SECOND"},
      {"preset fields of a child logger",
       [](const Logger& l) {
         // Preset fields get no special place on the console: address sorts before name, though
         // name was set on the child logger first.
         l.With().Str("name", "ping").Build().Info().Str("address", "h:1").Msg("sent");
       },
       "2024-01-01T00:00:00Z | INFO  | sent address:H:1 name:PING"},
      {"only ASCII letters change case",
       [](const Logger& l) { l.Info().Str("city", "zürich").Msg("m"); },
       "2024-01-01T00:00:00Z | INFO  | m city:ZüRICH"},
      {"a null error adds nothing", [](const Logger& l) { l.Warn().Err(nullptr).Msg("m"); },
       "2024-01-01T00:00:00Z | WARN  | m"},
      {"Stringer formats with %v",
       [](const Logger& l) { l.Info().Stringer("d", Duration::FromSeconds(90)).Msg("m"); },
       "2024-01-01T00:00:00Z | INFO  | m d:1M30S"},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case gives an empty stream, so Lines() holds just that case's
    // output, and a clock at its starting time.
    ConsoleFixture f;
    c.log(f.log);
    EXPECT_EQ(f.Lines(), c.line + "\n") << c.name;
  }
}

TEST(ConsoleWriterTest, LocalOffsetAndColours) {
  // The zone lies 7200 seconds east of UTC, so the clock's 00:00:00Z shows as 02:00:00+02:00.
  ConsoleFixture f(/*color=*/true, absl::FixedTimeZone(2 * 3600));
  // Colour goes to the time, the error's name and the error's value; the level, the message and
  // the path field stay plain.
  f.log.Warn().Str("path", "/x").Err(base::New("bad thing")).Msg("m");
  EXPECT_EQ(f.Lines(),
            "\x1b[90m2024-01-01T02:00:00+02:00\x1b[0m | WARN  | m "
            "\x1b[36merror=\x1b[0m\x1b[1;31m\"bad thing\"\x1b[0m path:/X\n");
}

// A terminal (the far end of a pseudo-terminal), a pipe and a file as the console's descriptor.
struct ConsoleTarget {
  std::string name;
  int write_fd = -1;
  int read_fd = -1;
};

// The caller owns the descriptors and closes both ends of each target. Whatever is written to
// write_fd can be read from read_fd.
std::vector<ConsoleTarget> OpenConsoleTargets(const std::string& file) {
  std::vector<ConsoleTarget> targets;
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  // The far end can be opened only after grantpt and unlockpt have succeeded on the master.
  EXPECT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(terminal, 0);
  targets.push_back({"terminal", terminal, master});
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  targets.push_back({"pipe", pipe_fds[1], pipe_fds[0]});
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // The file is opened a second time because a separate open has its own offset: reading starts at
  // byte 0, not where the writer stopped.
  targets.push_back({"file", fd, ::open(file.c_str(), O_RDONLY)});
  return targets;
}

TEST(ConsoleWriterTest, ColoursOnlyOnATerminalAndNeverWithNoColor) {
  const std::string file = testing::TempDir() + "helpers_console_colours";
  std::vector<ConsoleTarget> targets = OpenConsoleTargets(file);
  // An empty NO_COLOR counts the same as an unset one: the terminal stays coloured with either and
  // loses its colours with \"1\". A pipe or a file is plain even when the variable is absent.
  const struct {
    std::string target;
    const char* no_color;  // null: unset
    bool colored;
  } cases[] = {
      {"terminal", nullptr, true}, {"terminal", "", true}, {"terminal", "1", false},
      {"pipe", nullptr, false},    {"pipe", "", false},    {"file", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
    if (c.no_color) {
      ASSERT_EQ(setenv("NO_COLOR", c.no_color, 1), 0);
    } else {
      unsetenv("NO_COLOR");
    }
    const ConsoleTarget& t =
        *std::find_if(targets.begin(), targets.end(), [&](auto& x) { return x.name == c.target; });
    EXPECT_EQ(ColorWanted(t.write_fd), c.colored);
    // With color left as nullopt the writer has to decide by itself. It is built after NO_COLOR is
    // set, so it meets this case's environment.
    ConsoleWriter writer(
        ConsoleOptions{.color = std::nullopt, .zone = absl::UTCTimeZone(), .fd = t.write_fd});
    // The writer lives on the stack, so the shared_ptr gets a deleter that does nothing; the
    // default one would delete a local object.
    Logger(std::shared_ptr<Writer>(&writer, [](Writer*) {})).Error().Err(base::New("x")).Msg("m");
    pollfd ready{.fd = t.read_fd, .events = POLLIN, .revents = 0};
    // Waits at most 5000 ms, so a record that never arrives on the terminal or pipe fails the test
    // instead of blocking in read.
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    char buf[512];
    // Reading also empties the terminal or pipe, so the next case on the same target sees its own
    // line alone.
    const ssize_t n = ::read(t.read_fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string line(buf, static_cast<size_t>(n));
    EXPECT_THAT(line, ::testing::HasSubstr(" | ERROR | m "));
    EXPECT_EQ(line.find("\x1b[") != std::string::npos, c.colored) << line;
  }
  unsetenv("NO_COLOR");
  for (const ConsoleTarget& t : targets) {
    ::close(t.write_fd);
    ::close(t.read_fd);
  }
  std::filesystem::remove(file);
}

TEST(JsonRecordTest, KeysInOrderAndEscapes) {
  auto mem = std::make_shared<MemoryWriter>();
  Record r;
  r.level = Level::kWarn;
  // 1704067200 is 2024-01-01T00:00:00Z. The extra 999 ms are cut off, not rounded up, and the zone
  // five hours west moves the time to 19:00:00 on the day before.
  r.time = base::Time(std::chrono::seconds(1704067200)) + Duration(999'000'000);
  r.fields.Add("path", ValueKind::kString, "/var/log/agent");
  r.fields.Add("error", ValueKind::kString, "mkdir: \"x\"\n");
  // The kind decides the form: a kNumber value is written as it stands, without quotes, while
  // kString values are quoted and escaped.
  r.fields.Add("tries", ValueKind::kNumber, "3");
  r.message = "unable to create log directory";
  std::string line;
  AppendJSONRecord(&line, r, absl::FixedTimeZone(-5 * 3600));
  EXPECT_EQ(line,
            R"({"level":"warn","path":"/var/log/agent","error":"mkdir: \"x\"\n","tries":3,)"
            R"("time":"2023-12-31T19:00:00-05:00","message":"unable to create log directory"})");

  const struct {
    std::string in, out;
  } strings[] = {
      {"plain", R"("plain")"},
      {"a\\b\"c", R"("a\\b\"c")"},
      {"\t\r\n\x01\x1f", R"("\t\r\n\u0001\u001f")"},
      {"zürich €", "\"zürich €\""},
      {"bad \xff\xfe end", R"("bad \ufffd\ufffd end")"},
      {"", R"("")"},
  };
  for (const auto& s : strings) {
    std::string out;
    AppendJSONString(&out, s.in);
    EXPECT_EQ(out, s.out);
  }
}

// A value whose formatting is counted, to show what the filtered path skips.
struct Counted {
  // A pointer lets the const String() count, and copies of the value made on the way add to the
  // same counter.
  int* formatted;
  std::string String() const {
    ++*formatted;
    return "counted";
  }
};

TEST(LoggerTest, RecordsBelowTheMinimumLevelAreNeverFormatted) {
  LevelGuard guard;
  auto mem = std::make_shared<MemoryWriter>();
  const Logger log(mem);
  int formatted = 0;
  const Counted value{&formatted};

  SetMinLevel(Level::kInfo);
  Event debug = log.Debug();
  EXPECT_FALSE(debug.Enabled());
  // Both the field and the message arguments are passed unformatted, so a disabled event can drop
  // them without calling String().
  debug.Stringer("v", value).Msgf("value %v", value);
  log.Trace().Msgf("%v", value);
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(mem->Records().empty());

  log.Info().Stringer("v", value).Msgf("value %v", value);
  // One call is for the field v and one for the %v in the message.
  EXPECT_EQ(formatted, 2);
  ASSERT_EQ(mem->Records().size(), 1u);
  EXPECT_EQ(mem->Records()[0].message, "value counted");
  EXPECT_EQ(mem->Records()[0].Field("v"), "counted");

  // Raising the minimum affects an existing logger at once: the warning is dropped and the error
  // becomes the second record kept.
  SetMinLevel(Level::kError);
  log.Warn().Msg("dropped");
  log.Error().Msg("kept");
  ASSERT_EQ(mem->Records().size(), 2u);
  EXPECT_EQ(mem->Records()[1].level, Level::kError);
}

TEST(LoggerTest, ChildLoggersKeepPresetFieldsFirstAndFollowTheProcessWriter) {
  auto mem = std::make_shared<MemoryWriter>();
  const std::shared_ptr<Writer> previous = SetProcessWriter(mem);
  const Logger child = Log().With().Str("name", "ping").Build();
  const Logger grandchild = child.With().Int("n", 2).Build();
  grandchild.Info().Str("x", "y").Msg("hello");
  SetProcessWriter(previous);

  const std::vector<KeptRecord> records = mem->Records();
  ASSERT_EQ(records.size(), 1u);
  // Comparing the whole vector checks the order as well: the parent's preset, the grandchild's,
  // then the event's own field. Numbers are kept as text, hence \"2\".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"name", "ping"}, {"n", "2"}, {"x", "y"}};
  EXPECT_EQ(records[0].fields, want);
}

TEST(LoggerTest, ManyThreadsLogWholeLines) {
  std::ostringstream out;
  // All eight threads share this logger and its one stream, so the writer itself has to keep lines
  // from mixing.
  const Logger log(std::make_shared<ConsoleWriter>(ConsoleOptions{&out, false}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info().Int("t", t).Int("i", i).Msg("line");
    });
  }
  for (std::thread& t : threads) t.join();
  std::istringstream in(out.str());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Fields are sorted, so i precedes t although t is added first. A line broken by another
    // thread would miss this text or upset the count of 1600.
    EXPECT_NE(line.find("| INFO  | line i:"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 8 * 200);
}

// Holds its output until Flush, to show that a fatal record flushes every writer.
class HoldingWriter final : public Writer {
 public:
  explicit HoldingWriter(std::string path) : path_(std::move(path)) {}
  base::Error Write(const Record& record) override {
    base::MutexLock l(&mu_);
    // Keeps the level and message only, so the field k of the fatal record below does not show in
    // the expected text.
    held_ += std::string(LevelName(record.level)) + " " + record.message + "\n";
    return nullptr;
  }
  void Flush() override {
    base::MutexLock l(&mu_);
    // The temporary stream closes at the end of the statement, which puts the text in the file
    // before Flush returns. Clearing held_ afterwards keeps a second Flush from appending the same
    // lines again.
    std::ofstream(path_, std::ios::app) << held_;
    held_.clear();
  }

 private:
  const std::string path_;
  base::Mutex mu_;
  std::string held_ ABSL_GUARDED_BY(mu_);
};

TEST(LoggerDeathTest, FatalFlushesEveryWriterAndExitsWithOneFromAnyThread) {
  // This style runs the test binary anew for the child instead of continuing from a bare fork,
  // which suits a statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this test from the top and inherits the environment, so the parent
  // names the folder there: unique per test process, the same in its child.
  if (!std::getenv("HELPERS_LOGGER_FATAL_DIR")) {
    const std::string unique =
        testing::TempDir() + "helpers_logger_fatal_" + std::to_string(getpid());
    setenv("HELPERS_LOGGER_FATAL_DIR", unique.c_str(), 1);
  }
  const std::string dir = std::getenv("HELPERS_LOGGER_FATAL_DIR");
  // Parent and child both pass here before the child logs anything, so old output is removed but
  // none of this run's is lost.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string process_out = dir + "/process.txt";
  const std::string own_out = dir + "/own.txt";
  // The fatal record goes to a logger with its own writer, on a second thread, while \"before\"
  // waits in the process writer. Exit status 1 shows that Fatal ended the process; had it
  // returned, _Exit(0) would give status 0.
  EXPECT_EXIT(
      {
        SetProcessWriter(std::make_shared<HoldingWriter>(process_out));
        Log().Info().Msg("before");
        const Logger own(std::make_shared<HoldingWriter>(own_out));
        std::thread([&own] { own.Fatal().Str("k", "v").Msg("the end"); }).join();
        std::_Exit(0);  // not reached
      },
      testing::ExitedWithCode(1), "");
  // Text reaches these files through Flush alone, so finding both lines proves that both writers
  // were flushed before the exit.
  std::ifstream process_in(process_out), own_in(own_out);
  std::stringstream process_text, own_text;
  process_text << process_in.rdbuf();
  own_text << own_in.rdbuf();
  EXPECT_EQ(process_text.str(), "info before\n");
  EXPECT_EQ(own_text.str(), "fatal the end\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace agent::helpers
