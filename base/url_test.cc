#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Expected values are those of Go's net/url for the same inputs.
struct ParseCase {
  const char* in;
  const char* scheme;
  const char* opaque;
  const char* user;  // Userinfo::String(), or "<nil>"
  const char* host;
  const char* path;
  const char* raw_path;
  const char* raw_query;
  const char* fragment;
  bool omit_host;
  const char* string;
  const char* hostname;
  const char* port;
  const char* redacted;
};

constexpr ParseCase kParseCases[] = {
    {"HTTP://www.Example.com:8080/a%20b?x=1&y=2#frag", "http", "", "<nil>", "www.Example.com:8080",
     "/a b", "", "x=1&y=2", "frag", false, "http://www.Example.com:8080/a%20b?x=1&y=2#frag",
     "www.Example.com", "8080", "http://www.Example.com:8080/a%20b?x=1&y=2#frag"},
    {"vask://host:7687", "vask", "", "<nil>", "host:7687", "", "", "", "", false,
     "vask://host:7687", "host", "7687", "vask://host:7687"},
    {"vask+s://user:pw@[::1]:7687/db?policy=x", "vask+s", "", "user:pw", "[::1]:7687", "/db", "",
     "policy=x", "", false, "vask+s://user:pw@[::1]:7687/db?policy=x", "::1", "7687",
     "vask+s://user:xxxxx@[::1]:7687/db?policy=x"},
    {"vask+unix:///var/run/x.sock", "vask+unix", "", "<nil>", "", "/var/run/x.sock", "", "", "",
     false, "vask+unix:///var/run/x.sock", "", "", "vask+unix:///var/run/x.sock"},
    {"vask+ssc://u%40x:p%40ss@db.local", "vask+ssc", "", "u%40x:p%40ss", "db.local", "", "", "", "",
     false, "vask+ssc://u%40x:p%40ss@db.local", "db.local", "", "vask+ssc://u%40x:xxxxx@db.local"},
    {"http://[fe80::1%25en0]:8080/", "http", "", "<nil>", "[fe80::1%en0]:8080", "/", "", "", "",
     false, "http://[fe80::1%25en0]:8080/", "fe80::1%en0", "8080", "http://[fe80::1%25en0]:8080/"},
    {"http://[fe80::1%25%65n0]/", "http", "", "<nil>", "[fe80::1%en0]", "/", "", "", "", false,
     "http://[fe80::1%25en0]/", "fe80::1%en0", "", "http://[fe80::1%25en0]/"},
    {"http://[fe80::1%25en%200]/", "http", "", "<nil>", "[fe80::1%en 0]", "/", "", "", "", false,
     "http://[fe80::1%25en%200]/", "fe80::1%en 0", "", "http://[fe80::1%25en%200]/"},
    {"mailto:someone@example.com", "mailto", "someone@example.com", "<nil>", "", "", "", "", "",
     false, "mailto:someone@example.com", "", "", "mailto:someone@example.com"},
    {"localhost:7687", "localhost", "7687", "<nil>", "", "", "", "", "", false, "localhost:7687",
     "", "", "localhost:7687"},
    {"file:/etc/hosts", "file", "", "<nil>", "", "/etc/hosts", "", "", "", true, "file:/etc/hosts",
     "", "", "file:/etc/hosts"},
    {"file:///etc/hosts", "file", "", "<nil>", "", "/etc/hosts", "", "", "", false,
     "file:///etc/hosts", "", "", "file:///etc/hosts"},
    {"//host/path", "", "", "<nil>", "host", "/path", "", "", "", false, "//host/path", "host", "",
     "//host/path"},
    {"///x", "", "", "<nil>", "", "///x", "", "", "", false, "///x", "", "", "///x"},
    {"/a/b?", "", "", "<nil>", "", "/a/b", "", "", "", false, "/a/b?", "", "", "/a/b?"},
    {"a/b/c", "", "", "<nil>", "", "a/b/c", "", "", "", false, "a/b/c", "", "", "a/b/c"},
    {"./a:b", "", "", "<nil>", "", "./a:b", "", "", "", false, "./a:b", "", "", "./a:b"},
    {"*", "", "", "<nil>", "", "*", "", "", "", false, "*", "", "", "*"},
    {"", "", "", "<nil>", "", "", "", "", "", false, "", "", "", ""},
    {"http:", "http", "", "<nil>", "", "", "", "", "", false, "http:", "", "", "http:"},
    {"http://user@host", "http", "", "user", "host", "", "", "", "", false, "http://user@host",
     "host", "", "http://user@host"},
    {"http://user:@host", "http", "", "user:", "host", "", "", "", "", false, "http://user:@host",
     "host", "", "http://user:xxxxx@host"},
    {"http://:pw@host", "http", "", ":pw", "host", "", "", "", "", false, "http://:pw@host", "host",
     "", "http://:xxxxx@host"},
    {"http://user:p%23w@host/", "http", "", "user:p%23w", "host", "/", "", "", "", false,
     "http://user:p%23w@host/", "host", "", "http://user:xxxxx@host/"},
    {"http://host/a%2fb/c", "http", "", "<nil>", "host", "/a/b/c", "/a%2fb/c", "", "", false,
     "http://host/a%2fb/c", "host", "", "http://host/a%2fb/c"},
    {"http://host/a%2Fb?q#f%2Fg", "http", "", "<nil>", "host", "/a/b", "/a%2Fb", "q", "f/g", false,
     "http://host/a%2Fb?q#f%2Fg", "host", "", "http://host/a%2Fb?q#f%2Fg"},
    {"http://host/%7Efoo", "http", "", "<nil>", "host", "/~foo", "/%7Efoo", "", "", false,
     "http://host/%7Efoo", "host", "", "http://host/%7Efoo"},
    {"http://host/a b", "http", "", "<nil>", "host", "/a b", "/a b", "", "", false,
     "http://host/a%20b", "host", "", "http://host/a%20b"},
    {"http://host/caf%C3%A9", "http", "", "<nil>", "host", "/caf\xc3\xa9", "", "", "", false,
     "http://host/caf%C3%A9", "host", "", "http://host/caf%C3%A9"},
    {"http://host/a%3Fb", "http", "", "<nil>", "host", "/a?b", "", "", "", false,
     "http://host/a%3Fb", "host", "", "http://host/a%3Fb"},
    {"http://host/p?a=1&a=2&b=%zz", "http", "", "<nil>", "host", "/p", "", "a=1&a=2&b=%zz", "",
     false, "http://host/p?a=1&a=2&b=%zz", "host", "", "http://host/p?a=1&a=2&b=%zz"},
    {"http://h?a?b", "http", "", "<nil>", "h", "", "", "a?b", "", false, "http://h?a?b", "h", "",
     "http://h?a?b"},
    {"http://host:/x", "http", "", "<nil>", "host:", "/x", "", "", "", false, "http://host:/x",
     "host", "", "http://host:/x"},
    {"http://host/#", "http", "", "<nil>", "host", "/", "", "", "", false, "http://host/", "host",
     "", "http://host/"},
    {"http://host/#a%20b", "http", "", "<nil>", "host", "/", "", "", "a b", false,
     "http://host/#a%20b", "host", "", "http://host/#a%20b"},
};

TEST(URL, ParsesAndPrintsLikeGo) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.in);
    Result<URL> u = ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->User() ? u->User()->String() : "<nil>", c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_path, c.raw_path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->omit_host, c.omit_host);
    EXPECT_EQ(u->String(), c.string);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Redacted(), c.redacted);

    // Printing is a fixed point: the printed form parses to a URL that prints the same.
    Result<URL> again = ParseURL(u->String());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->String(), u->String());
    EXPECT_EQ(again->path, u->path);
    EXPECT_EQ(again->User(), u->User());
  }
}

TEST(URL, UserinfoIsUnescaped) {
  Result<URL> u = ParseURL("vask+s://ad%3Amin:p%40ss%2Fw@db:7687");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->User());
  EXPECT_EQ(u->User()->Username(), "ad:min");
  EXPECT_EQ(u->User()->Password(), "p@ss/w");
  EXPECT_TRUE(u->User()->PasswordSet());

  Result<URL> no_password = ParseURL("vask://neo@db");
  ASSERT_TRUE(no_password && no_password->User());
  EXPECT_FALSE(no_password->User()->PasswordSet());
  EXPECT_EQ(no_password->Redacted(), "vask://neo@db");
}

TEST(URL, WithoutUserInfoDropsCredentialsOnly) {
  Result<URL> u = ParseURL("vask+s://user:secret@[::1]:7687/db?policy=x#f");
  ASSERT_TRUE(u);
  const URL bare = u->WithoutUserInfo();
  EXPECT_EQ(bare.String(), "vask+s://[::1]:7687/db?policy=x#f");
  EXPECT_FALSE(bare.User());
  EXPECT_TRUE(u->User());  // the original keeps them
  // Without user-info and without path, the authority still prints.
  EXPECT_EQ(ParseURL("vask://u:p@h")->WithoutUserInfo().String(), "vask://h");
}

TEST(URL, WithoutUserInfoCutsTheTextLexically) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"vask://neo:pw@db:7687/x?a=b@c", "vask://db:7687/x?a=b@c"},
      {"vask://neo@db", "vask://db"},
      {"vask://a@b:p@w@[::1]:7687", "vask://[::1]:7687"},  // the last '@' ends the user-info
      {"u:p@host:1", "host:1"},
      {"vask://db:7687/path@x", "vask://db:7687/path@x"},
      {"https://h/t?u=a@b#c@d", "https://h/t?u=a@b#c@d"},
      {"vask+unix:///run/x.sock", "vask+unix:///run/x.sock"},
      {"vask://neo:pw@[::1", "vask://[::1"},  // does not parse; still cut
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutUserInfo(c.in), c.out) << c.in;
}

TEST(URL, ErrorsMatchGo) {
  const struct {
    const char* in;
    const char* message;
  } cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1http://x", "parse \"1http://x\": first path segment in URL cannot contain colon"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://[::1]:x/", "parse \"http://[::1]:x/\": invalid port \":x\" after host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://[::1]:80:/", "parse \"http://[::1]:80:/\": invalid port \":80:\" after host"},
      {"http://host:80a", "parse \"http://host:80a\": invalid port \":80a\" after host"},
      {"http://h\xc3\xa9llo:x/",
       "parse \"http://h\xc3\xa9llo:x/\": invalid port \":x\" after host"},
      {"%zz", "parse \"%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h/%", "parse \"http://h/%\": invalid URL escape \"%\""},
      {"http://h\x01/", "parse \"http://h\\x01/\": net/url: invalid control character in URL"},
      {"http://h\x7f/", "parse \"http://h\\x7f/\": net/url: invalid control character in URL"},
      {"http://h\xff\n/", "parse \"http://h\\xff\\n/\": net/url: invalid control character in URL"},
      {"http://h/\t", "parse \"http://h/\\t\": net/url: invalid control character in URL"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://a%20b/", "parse \"http://a%20b/\": invalid URL escape \"%20\""},
      {"http://a%2Fb/", "parse \"http://a%2Fb/\": invalid URL escape \"%2F\""},
      {"http://[fe80::1%25en%2f0]/",
       "parse \"http://[fe80::1%25en%2f0]/\": invalid URL escape \"%2f\""},
      // Unlike Go, the quoted URL never shows the user-info.
      {"http://us er@host/", "parse \"http://host/\": net/url: invalid userinfo"},
      {"http://us%zzer@host/", "parse \"http://host/\": invalid URL escape \"%zz\""},
      {"http://u:pw@[::1", "parse \"http://[::1\": missing ']' in host"},
      // A bad fragment reports the whole text; a bad rest reports it without the fragment.
      {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
      {"http://h/%zz#frag", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<URL> u = ParseURL(c.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), c.message);
    const URLError* e = As<URLError>(u.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->op, "parse");
    EXPECT_TRUE(WithoutUserInfo(c.in).starts_with(e->url));
    ASSERT_TRUE(e->err);
    EXPECT_TRUE(u.error().Message().ends_with(": " + e->err.Message()));
    EXPECT_EQ(u.error().Unwrap(), e->err);
  }
  EXPECT_NE(As<URLEscapeError>(ParseURL("%zz").error()), nullptr);
  EXPECT_NE(As<URLInvalidHostError>(ParseURL("http://a b/").error()), nullptr);
}

TEST(URL, StringOfBuiltURLs) {
  URL u;
  u.scheme = "vask";
  u.user = Userinfo::NewUserPassword("a@b:c", "p@ss/w?rd:x \xc3\xa9");
  u.host = "fe80::1%en0";
  u.path = "/x y?";
  u.raw_query = "a=b";
  u.fragment = "f g#";
  EXPECT_EQ(u.String(),
            "vask://a%40b%3Ac:p%40ss%2Fw%3Frd%3Ax%20%C3%A9@fe80::1%25en0/x%20y%3F?a=b#f%20g%23");
  EXPECT_EQ(u.Redacted(), "vask://a%40b%3Ac:xxxxx@fe80::1%25en0/x%20y%3F?a=b#f%20g%23");

  const auto built = [](std::string scheme, std::string host, std::string path,
                        std::optional<Userinfo> user = std::nullopt) {
    URL b;
    b.scheme = std::move(scheme);
    b.host = std::move(host);
    b.path = std::move(path);
    b.user = std::move(user);
    return b;
  };
  const struct {
    URL url;
    const char* string;
  } cases[] = {
      {built("http", "h", "rel"), "http://h/rel"},
      {built("http", "h", "a:b"), "http://h/a:b"},
      {built("", "", "a:b/c"), "./a:b/c"},
      {built("", "h", ""), "//h"},
      {built("s", "", "", Userinfo::NewUser("")), "s://@"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url.String(), c.string);
}

TEST(URL, EscapeAndUnescape) {
  EXPECT_EQ(QueryEscape("a b+c/d?e=f&g;h"), "a+b%2Bc%2Fd%3Fe%3Df%26g%3Bh");
  EXPECT_EQ(PathEscape("a b+c/d?e=f&g;h"), "a%20b+c%2Fd%3Fe=f&g%3Bh");
  EXPECT_EQ(QueryEscape("\xc3\xbc~!*'()@:$,"), "%C3%BC~%21%2A%27%28%29%40%3A%24%2C");
  EXPECT_EQ(PathEscape("\xc3\xbc~!*'()@:$,"), "%C3%BC~%21%2A%27%28%29@:$%2C");
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  EXPECT_EQ(*QueryUnescape("a%2fb+"), "a/b ");
  for (const char* bad : {"%zz", "%4", "%", "ab%g1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(QueryUnescape(bad));
    EXPECT_FALSE(PathUnescape(bad));
  }
  EXPECT_EQ(QueryUnescape("x%4").error().Message(), "invalid URL escape \"%4\"");
  EXPECT_EQ(PathUnescape("%zzz").error().Message(), "invalid URL escape \"%zz\"");
  // Escaping then unescaping gives back every byte.
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(*QueryUnescape(QueryEscape(all)), all);
  EXPECT_EQ(*PathUnescape(PathEscape(all)), all);
}

TEST(URL, QueryValues) {
  const struct {
    const char* in;
    const char* encoded;
    const char* error;  // "" for none
  } cases[] = {
      {"a=1&b=2&a=3", "a=1&a=3&b=2", ""},
      {"x=a+b&y=%41;z=1&&=v&k", "=v&k=&x=a+b", "invalid semicolon separator in query"},
      {"c=%zz&d=%yy&e=1", "e=1", "invalid URL escape \"%zz\""},
      {"b=1&a=2;x&c=%zz", "b=1", "invalid semicolon separator in query"},
      {"z=1&=&a", "=&a=&z=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Error err;
    const Values v = ParseQuery(c.in, &err);
    EXPECT_EQ(v.Encode(), c.encoded);
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }

  Result<URL> u = ParseURL("vask://h/?policy=fast&x=a+b&policy=slow&k");
  ASSERT_TRUE(u);
  const Values q = u->Query();
  EXPECT_EQ(q.Get("policy"), "fast");
  EXPECT_EQ(q.All("policy"), (std::vector<std::string>{"fast", "slow"}));
  EXPECT_EQ(q.Get("x"), "a b");
  EXPECT_TRUE(q.Has("k"));
  EXPECT_EQ(q.Get("k"), "");
  EXPECT_FALSE(q.Has("missing"));
  EXPECT_TRUE(q.All("missing").empty());

  Values w = q;
  w.Set("policy", "a&b=c");
  w.Del("x");
  w.Add("k", "v w");
  EXPECT_EQ(w.Encode(), "k=&k=v+w&policy=a%26b%3Dc");
}

}  // namespace
}  // namespace base
