/*
 * Checks target URI parsing with three tables of cases: URIs that are accepted, URIs that are
 * refused, and routing contexts built from a query. The routing test chains the two functions,
 * giving routingContextFromUrl the URL that ParseTarget has already adjusted. A failed ASSERT
 * leaves the whole test, so later rows of that table do not run.
 */
#include "driver/internal/connector/target.h"

#include <map>
#include <string>

#include "base/net/dial.h"
#include "driver/internal/errorutil/kinds.h"
#include "gtest/gtest.h"

namespace zarvo::internal::connector {
namespace {

using Ctx = std::map<std::string, std::string>;

// Every supported scheme appears at least once. The upper-case VASK row expects a lower-case
// scheme in the rebuilt URL, and the [::1] row expects the port after the bracket.
TEST(TargetTest, SchemesChooseTransportEncryptionAndRouting) {
  struct Case {
    std::string uri;
    std::string network;
    std::string address;
    std::string url;  // the URI after the port rule
    bool routing;
    bool skip_encryption;
    bool skip_verify;
  } cases[] = {
      {"vask://localhost", "tcp", "localhost:7687", "vask://localhost:7687", false, true, false},
      {"vask://localhost:7688", "tcp", "localhost:7688", "vask://localhost:7688", false, true,
       false},
      {"VASK://db.example.com/", "tcp", "db.example.com:7687", "vask://db.example.com:7687/", false,
       true, false},
      {"vask+s://db.example.com", "tcp", "db.example.com:7687", "vask+s://db.example.com:7687",
       false, false, false},
      {"vask+ssc://10.0.0.1:9000", "tcp", "10.0.0.1:9000", "vask+ssc://10.0.0.1:9000", false, false,
       true},
      {"vask+unix:///var/run/db.sock", "unix", "/var/run/db.sock", "vask+unix:///var/run/db.sock",
       false, true, false},
      {"zarvo://db", "tcp", "db:7687", "zarvo://db:7687", true, true, false},
      {"zarvo+s://[::1]", "tcp", "[::1]:7687", "zarvo+s://[::1]:7687", true, false, false},
      {"zarvo+ssc://db:1234?region=eu", "tcp", "db:1234", "zarvo+ssc://db:1234?region=eu", true,
       false, true},
      {"zarvo://user:secret@db", "tcp", "db:7687", "zarvo://user:secret@db:7687", true, true,
       false},
      // An empty port is no port: the default joins the colon already there.
      {"vask://db:", "tcp", "db:7687", "vask://db:7687", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    base::Result<Target> t = ParseTarget(c.uri);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Network, c.network);
    EXPECT_EQ(t->Address, c.address);
    EXPECT_EQ(t->Url.String(), c.url);
    EXPECT_EQ(t->Routing, c.routing);
    EXPECT_EQ(t->SkipEncryption, c.skip_encryption);
    EXPECT_EQ(t->SkipVerify, c.skip_verify);
  }
}

// localhost:7687 is refused as a scheme named localhost, because the text before the colon is read
// as the scheme. An empty URI leaves the scheme blank in the message, hence its two spaces.
TEST(TargetTest, RefusedTargetsSayWhy) {
  struct Case {
    std::string uri;
    std::string error;
    bool usage;  // a UsageError (else the URL parser's own error)
  } cases[] = {
      {"ftp://db", "URI scheme ftp is not supported", true},
      {"localhost:7687", "URI scheme localhost is not supported", true},
      {"", "URI scheme  is not supported", true},
      {"vask+unix://host/var/run/db.sock", "Host part should be empty for scheme vask+unix", true},
      {"vask://db?policy=fast", "Routing context is not supported for URL scheme vask", true},
      {"vask+s://db:7687?x", "Routing context is not supported for URL scheme vask+s", true},
      {"vask+unix:///tmp/s.sock?x=1", "Routing context is not supported for URL scheme vask+unix",
       true},
      // The parser's error keeps no user-info.
      {"vask://user:secret@[::1", "parse \"vask://[::1\": missing ']' in host", false},
      {"vask://db:port", "parse \"vask://db:port\": invalid port \":port\" after host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    base::Result<Target> t = ParseTarget(c.uri);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), c.error);
    // Checked in both directions: a parser error must not be turned into a UsageError, just as a
    // scheme rule's refusal must be one.
    EXPECT_EQ(base::As<errorutil::UsageError>(t.error()) != nullptr, c.usage);
  }
}

// The escapes around eu in the third row decode to a no-break space in front and U+3000 and a tab
// behind, so trimming meets multi-byte runes at both ends.
TEST(TargetTest, RoutingContextComesFromTheQueryAndTheHost) {
  struct Case {
    std::string uri;
    // Compared only when error is empty; the refused rows leave it empty.
    Ctx want;
    std::string error;
  } cases[] = {
      {"zarvo://db?region=eu&policy=%20fast",
       {{"region", "eu"}, {"policy", "fast"}, {"address", "db:7687"}},
       ""},
      {"zarvo+s://db:1234", {{"address", "db:1234"}}, ""},
      {"zarvo://db?region=%C2%A0eu%E3%80%80%09", {{"region", "eu"}, {"address", "db:7687"}}, ""},
      {"zarvo://db?%20k=v", {{" k", "v"}, {"address", "db:7687"}}, ""},  // keys are not trimmed
      {"zarvo://db?address=x", {}, "Illegal key 'address' for routing context"},
      {"zarvo://db?region=eu&region=us", {}, "Duplicated routing context key 'region'"},
      {"zarvo://db?region=%20%20", {}, "Empty routing context value for key 'region'"},
      {"zarvo://db?region", {}, "Empty routing context value for key 'region'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // Parsing must succeed even in rows that expect an error: a bad context key or value is found
    // only by the second call.
    base::Result<Target> t = ParseTarget(c.uri);
    ASSERT_TRUE(t) << t.error().Message();
    base::Result<Ctx> got = routingContextFromUrl(t->Url);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_NE(base::As<errorutil::UsageError>(got.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Compares whole maps, so an extra key fails as well as a missing one.
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace zarvo::internal::connector
