/*
 * Runs the edit over small whole files and compares the resulting text byte for byte, so a changed
 * space, quote or line end fails as surely as a wrong value. Each case is parsed from the same
 * text that is then edited, since the edit works from the parser's positions. Forms the edit
 * refuses are checked separately, by a result of none.
 */
#include "pkg/config/token_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace agent::config {
namespace {

// None of these values needs YAML quotes, so the expected texts can show them bare, even where the
// old value was quoted.
Token Registered() {
  Token t;
  t.URL = "https://mgmt/token";
  t.ClientID = "client-7";
  t.ClientSecret = "s3cr3t";
  return t;
}

// Parsing `text` here keeps the node positions in step with the text; a root from any other text
// would point the edit at the wrong bytes.
std::optional<std::string> Edit(const std::string& text, const Token& token = Registered()) {
  return SetTokenInText(text, YAML::Load(text), token);
}

// The exact text each form of file becomes: only the token values change.
TEST(TokenTextTest, EditsOnlyTheTokenValues) {
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"no file", "",
       "token:\n  URL: https://mgmt/token\n  clientID: client-7\n"
       "  clientSecret: s3cr3t\n"},
      {"comments only, no final newline", "# notes",
       "# notes\ntoken:\n  URL: https://mgmt/token\n"
       "  clientID: client-7\n"
       "  clientSecret: s3cr3t\n"},
      {"no token block: appended after the last key",
       "# head\nagentName: 'quoted'   # why\nserver: &srv\n  grpcAddress: mgmt:443\nother: *srv\n",
       "# head\nagentName: 'quoted'   # why\nserver: &srv\n  grpcAddress: mgmt:443\nother: *srv\n"
       "token:\n  URL: https://mgmt/token\n  clientID: client-7\n  clientSecret: s3cr3t\n"},
      {"values replaced in place, comments and other keys kept",
       "a: 1\ntoken:   # filled in by registration\n    extra: kept\n"
       "    URL: \"https://old\"  # old url\n    clientSecret: 'it''s' # secret\n"
       "    clientID: old\nz: [1, 2]\n",
       "a: 1\ntoken:   # filled in by registration\n    extra: kept\n"
       "    URL: https://mgmt/token  # old url\n    clientSecret: s3cr3t # secret\n"
       "    clientID: client-7\nz: [1, 2]\n"},
      {"empty values filled, missing key added at the head of the block",
       "token:\n  URL:\n  clientID: # from the ui\nlast: x\n",
       "token:\n  clientSecret: s3cr3t\n  URL: https://mgmt/token\n"
       "  clientID: client-7 # from the ui\nlast: x\n"},
      {"a token key without a value gets the block under it", "token:   # todo\nnext: 1\n",
       "token:   # todo\n  URL: https://mgmt/token\n  clientID: client-7\n  clientSecret: s3cr3t\n"
       "next: 1\n"},
      {"a token scalar is replaced by the block", "token: leftover\n",
       "token:\n  URL: https://mgmt/token\n  clientID: client-7\n  clientSecret: s3cr3t\n"},
      {"line ends of the file are kept", "a: 1\r\ntoken:\r\n  URL: x\r\n",
       "a: 1\r\ntoken:\r\n  clientID: client-7\r\n  clientSecret: s3cr3t\r\n"
       "  URL: https://mgmt/token\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A result of none compares unequal to a string, so a refused edit fails here without a
    // separate check.
    EXPECT_EQ(Edit(c.before), c.after);
  }
}

TEST(TokenTextTest, ValuesThatNeedQuotingAreQuoted) {
  Token t = Registered();
  // Written plain, the line break would be lost, ": " would start a mapping and " #" a comment.
  t.ClientSecret = "two\nlines: #x";
  // A plain empty value would read back as null, so the empty string has to appear as "".
  t.ClientID = "";
  // The secret stays on one line because its line break is written as an escape, and the keys keep
  // the file's order, not the order of a new block.
  EXPECT_EQ(Edit("token:\n  clientSecret: old\n  clientID: old\n  URL: x\n", t),
            "token:\n  clientSecret: \"two\\nlines: #x\"\n  clientID: \"\"\n"
            "  URL: https://mgmt/token\n");
}

// Forms the edit does not take on; Save then rewrites the document.
TEST(TokenTextTest, FormsWithoutASafeEditGiveNone) {
  // Each text is valid YAML, so the load succeeds and the refusal comes from the edit itself.
  for (const char* text : {
           "token: {URL: a, clientID: b}\n",         // flow mapping
           "{a: 1}\n",                               // flow document
           "token:\n  URL: |\n    a\n",              // block scalar
           "token:\n  URL: \"a\n    b\"\n",          // quoted over two lines
           "token:\n  URL: &u a\nother: *u\n",       // anchored value
           "x: &id old\ntoken:\n  clientID: *id\n",  // alias as value
           "token:\n  URL: !!str a\n",               // tagged value
           "token:\n  URL:\n    - a\n",              // not a scalar
           "token:\n  - a\n",                        // token is a list
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Edit(text), std::nullopt);
  }
}

}  // namespace
}  // namespace agent::config
