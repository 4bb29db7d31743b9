/*
 * Checks the splitting, joining and number parsing of addresses without touching the network. The
 * split cases run from one table, and inputs that split are also joined again. Error texts are
 * compared whole, so a change of wording fails here.
 */
#include "base/net/addr.h"

#include "gtest/gtest.h"

namespace base::net {
namespace {

TEST(AddrTest, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    // Null when the split must succeed; otherwise host and port are null and are not read.
    const char* err;
  } cases[] = {
      {"127.0.0.1:7687", "127.0.0.1", "7687", nullptr},
      {"[::1]:7687", "::1", "7687", nullptr},
      {"db.example:0", "db.example", "0", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::pair<std::string, std::string>> r = SplitHostPort(c.in);
    if (c.err != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
    // The round trip holds for "[::1]:7687" because joining puts back the brackets that splitting
    // removed.
    EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
  }
}

TEST(AddrTest, ParsePort) {
  EXPECT_EQ(ParsePort("0").value_or(-1), 0);
  EXPECT_EQ(ParsePort("65535").value_or(-1), 65535);
  // "65536" has a permitted length and fails only the range check; "123456" already fails on
  // length.
  for (const char* bad : {"", "65536", "-1", "8o", "123456"}) {
    EXPECT_FALSE(ParsePort(bad)) << bad;
  }
}

}  // namespace
}  // namespace base::net
