/*
 * Runs command lines through Execute with recording commands in place of the real ones, and checks
 * which command was chosen, what it was handed, what status came back and what was written to each
 * stream. Parse is the way in for the root command tests: it builds the argument list, calls
 * Execute and returns an Outcome. Failure and help cases also check that the recorded command name
 * stayed empty, which shows that nothing was dispatched. The log level lives outside Execute, in
 * the environment and in the logger, so the fixture resets both around its tests.
 */
#include "cmd/agent/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/helpers/logger.h"

namespace agent::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Words = std::vector<std::string>;

// What the root command dispatched to.
struct Ran {
  std::string command;  // "" when none ran
  bool selfRegister = false;
  // For console this holds the program and its arguments, for service the words after the command.
  Words args;
  // Filled by ssc alone; the other commands leave it at its defaults.
  mTLS::SSCOptions ssc;
};

// Everything one Execute call leaves behind: its result, the recorded command and the text of both
// streams.
struct Outcome {
  base::Result<int> status = 0;
  Ran ran;
  std::string err;
  std::string out;
};

// Runs `words` as a command line and reports what happened. Each recording command returns its own
// number, 7 to 10, so a test can tell that the status came from the command that ran and not from
// the 0 that help gives.
Outcome Parse(const Words& words) {
  Outcome r;
  // The lambdas write into r by reference, so r has to be declared first and outlive the Execute
  // call below.
  Commands commands{
      .console =
          [&](const ConsoleArgs& a) {
            r.ran = {"console", a.selfRegister, a.program, {}};
            return 7;
          },
      .service =
          [&](const ServiceArgs& a) {
            r.ran = {"service", a.selfRegister, a.args, {}};
            return 8;
          },
      .version =
          [&] {
            r.ran = {"version", false, {}, {}};
            return 9;
          },
      .ssc =
          [&](const mTLS::SSCOptions& o) {
            r.ran = {"ssc", false, {}, o};
            return 10;
          },
  };
  // Execute skips args[0], so a path must stand there or the first real word would be lost.
  Words args = {"/usr/bin/zarvo-helmix-agent"};
  args.insert(args.end(), words.begin(), words.end());
  std::ostringstream err, out;
  r.status = Execute("zarvo-helmix-agent", args, commands, err, out);
  r.err = err.str();
  r.out = out.str();
  return r;
}

// The environment variable and the minimum level belong to the whole process. Clearing the
// variable before each test keeps the caller's own setting from deciding the result, and TearDown
// puts the level back to info for whatever test runs next.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("CONFIG_LOG_LEVEL"); }
  void TearDown() override {
    unsetenv("CONFIG_LOG_LEVEL");
    helpers::SetMinLevel(helpers::Level::kInfo);
  }
};

TEST_F(RootTest, CommandsAndTheirArguments) {
  struct Case {
    Words words;
    std::string command;
    bool selfRegister;
    Words args;
    int status;
  };
  // The rows show where flag reading stops. Console stops at the first word that is not a flag, or
  // at "--", so {"console", "prog", "-s"} leaves selfRegister false and passes "-s" on. Service
  // keeps looking after its words, so {"service", "uninstall", "--self-register"} sets
  // selfRegister and leaves only "uninstall".
  const Case cases[] = {
      {{"console"}, "console", false, {}, 7},
      {{"console", "-s"}, "console", true, {}, 7},
      // The program's own flags are its own, "-s" included.
      {{"console", "--self-register", "sh", "-c", "echo -s"},
       "console",
       true,
       {"sh", "-c", "echo -s"},
       7},
      {{"console", "prog", "-s"}, "console", false, {"prog", "-s"}, 7},
      {{"console", "--", "sh", "-x"}, "console", false, {"sh", "-x"}, 7},
      {{"console", "-s", "--", "-odd-name"}, "console", true, {"-odd-name"}, 7},
      {{"console", "sh", "--", "x"}, "console", false, {"sh", "--", "x"}, 7},
      {{"service"}, "service", false, {}, 8},
      {{"service", "install"}, "service", false, {"install"}, 8},
      {{"service", "-s", "start", "stop"}, "service", true, {"start", "stop"}, 8},
      {{"service", "uninstall", "--self-register"}, "service", true, {"uninstall"}, 8},
      {{"version"}, "version", false, {}, 9},
  };
  for (const Case& c : cases) {
    const Outcome r = Parse(c.words);
    SCOPED_TRACE(::testing::PrintToString(c.words));
    ASSERT_TRUE(r.status) << r.status.error().Message() << "\n" << r.err;
    EXPECT_EQ(*r.status, c.status);
    EXPECT_EQ(r.ran.command, c.command);
    EXPECT_EQ(r.ran.selfRegister, c.selfRegister);
    EXPECT_EQ(r.ran.args, c.args);
    // A command that runs leaves the error stream empty: no usage or help is mixed into its
    // output.
    EXPECT_THAT(r.err, IsEmpty());
  }
}

TEST_F(RootTest, SscFlags) {
  // Covers the spellings of a flag: short or long, with its value as the next word or after "=".
  // List flags split at commas and add up over repeats in the order given, so "a.local,b.local"
  // followed by "c.local" gives three names.
  const Outcome r = Parse({"ssc", "-o", "/tmp", "--name=agent", "-d", "a.local,b.local", "--dns",
                           "c.local", "--ip=127.0.0.1,::1", "-i", "10.0.0.1"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_EQ(*r.status, 10);
  EXPECT_EQ(r.ran.ssc.output, "/tmp");
  EXPECT_EQ(r.ran.ssc.name, "agent");
  EXPECT_EQ(r.ran.ssc.dns, (Words{"a.local", "b.local", "c.local"}));
  EXPECT_EQ(r.ran.ssc.ip, (Words{"127.0.0.1", "::1", "10.0.0.1"}));

  // Both output and name must be given, although name shows a default.
  for (const Words& w : {Words{"ssc", "-o", "/tmp"}, Words{"ssc", "-n", "x"}}) {
    const Outcome bad = Parse(w);
    EXPECT_FALSE(bad.status);
    // The missing flag is found before dispatch, so the ssc command never sees incomplete options.
    EXPECT_EQ(bad.ran.command, "");
    EXPECT_THAT(bad.err, HasSubstr("Error: "));
    EXPECT_THAT(bad.err, HasSubstr("is required"));
  }
}

TEST_F(RootTest, UsageErrorsPrintErrorAndUsage) {
  struct Case {
    Words words;
    std::string error;  // part of the error's text
  };
  // "-x" is an error here because it stands before any program word, where console reads flags as
  // its own; after "--" and a program, the same text is passed through.
  const Case cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"zarvo-helmix-agent\""},
      {{"--bogus"}, "--bogus"},
      {{"console", "-x"}, "unknown flag: -x"},
      {{"console", "-s", "--self-registr", "prog"}, "unknown flag: --self-registr"},
      {{"version", "extra"}, "extra"},
      {{"help", "nope"}, "unknown help topic \"nope\""},
      {{"completion", "zsh"}, "unsupported shell \"zsh\": only bash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Outcome r = Parse(c.words);
    ASSERT_FALSE(r.status);
    EXPECT_THAT(r.status.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(r.ran.command, "");
    // rfind with position 0 can match only at the start, so a result of 0 means that the stream
    // begins with this text. The usage text after it is not compared.
    EXPECT_EQ(r.err.rfind("Error: " + r.status.error().Message() + "\nUsage:\n", 0), 0u) << r.err;
  }
}

TEST_F(RootTest, HelpTexts) {
  struct Case {
    Words words;
    std::vector<std::string> shows;
  };
  // The empty word list leaves only the program's path, which is how a call without a command
  // looks to Execute.
  const Case cases[] = {
      {{},
       {std::string(kRootLong), "zarvo-helmix-agent <command> [flags]",
        "console     execute the agent as a console application",
        "service     launch agent as a service application",
        "version     shows version of the agent",
        "ssc         generates self signed client certs for agent"}},
      {{"-h"}, {std::string(kRootLong)}},
      {{"help"}, {std::string(kRootLong)}},
      {{"console", "--help"},
       {"execute the agent as a console application",
        "zarvo-helmix-agent console [flags] [--] [program [arguments...]]",
        "-s, --self-register   enable agent self registration"}},
      {{"help", "service"}, {"start|stop|restart|install|uninstall", "-s, --self-register"}},
      {{"ssc", "-h"},
       {"-o, --output string", "target directory, eg. --output=. (required)",
        "(default \"localhost\") (required)", "-i, --ip strings"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Outcome r = Parse(c.words);
    ASSERT_TRUE(r.status);
    // No recording command returns 0, so this status can only come from the help path.
    EXPECT_EQ(*r.status, 0);
    EXPECT_EQ(r.ran.command, "");
    for (const std::string& s : c.shows) EXPECT_THAT(r.err, HasSubstr(s));
  }
}

// The script must be alone on standard output, since a shell evaluates it; the empty error stream
// shows that it was not sent there.
TEST_F(RootTest, CompletionScriptGoesToStandardOutput) {
  const Outcome r = Parse({"completion", "bash"});
  ASSERT_TRUE(r.status);
  EXPECT_THAT(r.out, HasSubstr("complete -o default -F _zarvo_helmix_agent zarvo-helmix-agent"));
  EXPECT_THAT(r.err, IsEmpty());
}

TEST_F(RootTest, LogLevelFromTheEnvironment) {
  struct Case {
    // Unset and set to an empty text are separate cases, and both lead to the default, info.
    std::optional<std::string> env;
    std::optional<helpers::Level> level;  // none: the command fails
  };
  const Case cases[] = {
      {std::nullopt, helpers::Level::kInfo},
      {"", helpers::Level::kInfo},
      {"debug", helpers::Level::kDebug},
      {"INFO", helpers::Level::kInfo},
      {"Warn", helpers::Level::kWarn},
      {"WARN", helpers::Level::kWarn},
      {"error", helpers::Level::kError},
      {"verbose", std::nullopt},
      {"trace", std::nullopt},
      {" info", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    if (c.env) {
      // The last argument, 1, overwrites the value that the previous case left in place.
      setenv("CONFIG_LOG_LEVEL", c.env->c_str(), 1);
    } else {
      unsetenv("CONFIG_LOG_LEVEL");
    }
    // Trace is a level that no accepted name gives, so it serves as a marker: any other level
    // after the call was set by Execute. Starting from info would hide a default that was never
    // applied.
    helpers::SetMinLevel(helpers::Level::kTrace);
    const Outcome r = Parse({"version"});
    if (c.level) {
      ASSERT_TRUE(r.status);
      EXPECT_EQ(r.ran.command, "version");
      EXPECT_EQ(helpers::MinLevel(), *c.level);
    } else {
      // Every command fails before it runs, with the text as given.
      ASSERT_FALSE(r.status);
      // Dereferencing env is fine here because each row without an expected level does set the
      // variable.
      const std::string want =
          "unknown log level '" + *c.env + "': should be one of debug,info,warn,error";
      EXPECT_EQ(r.status.error().Message(), want);
      EXPECT_EQ(r.ran.command, "");
      EXPECT_EQ(r.err.rfind("Error: " + want + "\nUsage:\n", 0), 0u) << r.err;
      // The marker is still there: a rejected text leaves the minimum level as it was.
      EXPECT_EQ(helpers::MinLevel(), helpers::Level::kTrace);
    }
  }
  // Help without a command runs no command, so the level is not looked at.
  setenv("CONFIG_LOG_LEVEL", "verbose", 1);
  EXPECT_TRUE(Parse({}).status);
}

// The default passes through the same check as the value, so a bad default such as "loud" is an
// error too, and the message quotes the default rather than the empty value.
TEST(ParseLogLevelTest, DefaultAppliesToTheEmptyText) {
  EXPECT_EQ(*parseLogLevel("", "warn"), helpers::Level::kWarn);
  EXPECT_EQ(parseLogLevel("", "loud").error().Message(),
            "unknown log level 'loud': should be one of debug,info,warn,error");
}

}  // namespace
}  // namespace agent::cmd
