#include "pkg/strings/matcher.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace agent::strings {
namespace {

struct MatchCase {
  std::string pattern;
  std::string name;
  bool want;
};

TEST(GlobMatcherTest, Syntax) {
  const MatchCase cases[] = {
      // Literals match the whole name only.
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "xabc", false},
      {"", "", true},
      {"", "a", false},
      // Single and double asterisks: any run, dots and the empty run included.
      {"a*c", "ac", true},
      {"a*c", "a.b.c", true},
      {"a*c", "a.b.cd", false},
      {"*", "", true},
      {"**", "zarvo.dbms.x", true},
      {"**.vask.x", ".vask.x", true},
      {"**.vask.x", "zarvo.dbms.vask.x", true},
      {"**.vask.x", "zarvo.vask.xy", false},
      {"a***b", "a.b", true},
      {"a*b", "a\nb", true},
      // Question mark: exactly one character (not one byte).
      {"a?c", "abc", true},
      {"a?c", "a.c", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"a?c", "a\u00e9c", true},
      {"a?c", "a\nc", true},
      // Classes, ranges and negation.
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"[a-cx-z]", "y", true},
      {"[a-cx-z]", "m", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "x", false},
      {"[!abc]", "\n", true},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[\\]]", "]", true},
      {"[\\!a]", "!", true},
      {"[*?{]", "?", true},
      {"[*?{]", "x", false},
      {"[\xCE\xB1-\xCF\x89]", "\xCE\xBB", true},
      // Alternatives, empty and nested ones, with constructs inside.
      {"{foo,bar}.x", "bar.x", true},
      {"{foo,bar}.x", "baz.x", false},
      {"{a,b{c,d}}", "bd", true},
      {"{a,b{c,d}}", "b", false},
      {"{,x}y", "y", true},
      {"{,x}y", "xy", true},
      {"{a*,b?}", "a.z.z", true},
      {"{a*,b?}", "bcd", false},
      {"{}", "", true},
      {"{[,]}", ",", true},
      // Escapes make the next character literal.
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\?c", "a?c", true},
      {"a\\?c", "abc", false},
      {"\\{a,b\\}", "{a,b}", true},
      {"{a\\,b,c}", "a,b", true},
      {"\\[a]", "[a]", true},
      {"\\a", "a", true},
      // Outside its construct a glob character, and every regular-expression character, is
      // an ordinary one.
      {"a,b", "a,b", true},
      {"a}b", "a}b", true},
      {"a]b", "a]b", true},
      {"a.b", "axb", false},
      {"(a|b)", "a", false},
      {"(a|b)", "(a|b)", true},
      {"^a+$", "^a+$", true},
      {"^a+$", "aa", false},
      {"\\d", "d", true},
      {"\\d", "5", false},
      {"(?i)A", "a", false},
      {"(?i)A", "(?i)A", true},
      {"a\xE2\x82\xAC", "a\xE2\x82\xAC", true},
      // A byte that is not UTF-8 is one character of its own.
      {"a?c",
       "a\xFF"
       "c",
       true},
      {"[!x]", "\xC3", true},
      {"a*", "a\xC3\xA9\xFF", true},
      {"\xC3\xA9?", "\xC3\xA9\x80", true},
  };
  for (const MatchCase& c : cases) {
    auto m = NewGlobMatcher(c.pattern);
    ASSERT_TRUE(m) << c.pattern << ": " << m.error().Message();
    EXPECT_EQ((*m)->Matches(c.name), c.want) << "pattern " << c.pattern << " name " << c.name;
  }
}

TEST(GlobMatcherTest, CompileErrors) {
  const std::string deep_ok = std::string(64, '{') + "a" + std::string(64, '}');
  const std::string too_deep = std::string(65, '{') + "a" + std::string(65, '}');
  for (const std::string& pattern :
       std::vector<std::string>{"[abc", "[!", "[]", "[!]", "[a-", "{a,b", "{a,{b}", "{", "abc\\",
                                "[a\\", "{a\\", "[z-a]", "a\xFF", std::string("a\xC3"), too_deep}) {
    auto m = NewGlobMatcher(pattern);
    EXPECT_FALSE(m) << "pattern " << pattern;
  }
  auto deep = NewGlobMatcher(deep_ok);
  ASSERT_TRUE(deep) << deep.error().Message();
  EXPECT_TRUE((*deep)->Matches("a"));
}

TEST(GlobMatcherTest, ErrorNamesThePattern) {
  auto m = NewGlobMatcher("x.[ab");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("\"x.[ab\""), std::string::npos) << m.error().Message();
}

TEST(GlobMatcherTest, AnyMatcherAcceptsEverything) {
  const auto& any = AnyMatcher();
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any, AnyMatcher());  // one shared matcher
  for (const char* name : {"", "a", "zarvo.dbms.vask.connections_opened", "\n", "\xFF"}) {
    EXPECT_TRUE(any->Matches(name)) << name;
  }
}

TEST(GlobMatcherTest, AnyMatcherOfSeveralPatterns) {
  const std::string_view patterns[] = {"a.*", "{b,c}?", "x\\|y", "[!a-z]"};
  auto any = NewGlobAnyMatcher(patterns);
  ASSERT_TRUE(any) << any.error().Message();
  for (const char* name : {"a.", "a.b.c", "bz", "cz", "x|y", "7"}) {
    EXPECT_TRUE((*any)->Matches(name)) << name;
  }
  // Each alternative is anchored on its own: no pattern leaks into another.
  for (const char* name : {"a", "b", "bzz", "x", "y", "x|ya.", "k", "zx|y"}) {
    EXPECT_FALSE((*any)->Matches(name)) << name;
  }

  auto none = NewGlobAnyMatcher({});
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->Matches(""));

  const std::string_view with_bad[] = {"a.*", "{b", "c"};
  auto bad = NewGlobAnyMatcher(with_bad);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("\"{b\""), std::string::npos) << bad.error().Message();
}

// A pattern that makes a backtracking matcher take exponential time still answers at once.
TEST(GlobMatcherTest, HostilePatternOnLongName) {
  auto m = NewGlobMatcher("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(m);
  const std::string name(100000, 'a');
  EXPECT_FALSE((*m)->Matches(name));
  EXPECT_TRUE((*m)->Matches(name + "b"));
}

}  // namespace
}  // namespace agent::strings
