/*
 * Runs the token credentials against a local token server and uses its request count to tell
 * cached answers from new requests. The fixture starts one server for each test and trusts the CA
 * it was started with, and Make builds credentials aimed at it. A test sets the server's reply or
 * stalls it before asking for metadata, then checks the header or the error text.
 */
#include "pkg/token/token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "pkg/token/call_credentials.h"
#include "test/peers/env_guard.h"
#include "test/peers/pki.h"
#include "test/peers/token_server.h"

namespace agent::token {
namespace {

using test::peers::EnvGuard;
using test::peers::TokenReply;
using test::peers::TokenServer;

const base::Duration kWait = base::Duration::FromSeconds(20);

class TokenTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves server_ null and skips the test body, but TearDown still runs,
  // where resetting a null pointer does nothing.
  void SetUp() override {
    auto pki = test::peers::MakeTestPki();
    ASSERT_TRUE(pki) << pki.error().Message();
    tls_ = std::make_shared<TLSConfig>(TLSConfig{.RootCAs = pki->ca_cert_pem});
    auto server = TokenServer::Start(*pki);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  // Joins the finished tasks of the peers (the sanitizers report threads left unjoined).
  void TearDown() override {
    server_.reset();
    base::JoinAllTasks();
  }

  std::shared_ptr<token> Make(std::shared_ptr<base::Clock> clock = nullptr) {
    return New(server_->url(), "agent-7", "s3cret", tls_, std::move(clock));
  }

  std::shared_ptr<const TLSConfig> tls_;
  std::unique_ptr<TokenServer> server_;
};

// The second pass must be answered from the cache, so two calls leave a single request on the
// server.
TEST_F(TokenTest, PostsTheClientCredentialsAndCachesTheToken) {
  server_->SetToken("abc");
  auto creds = Make();
  for (int i = 0; i < 2; ++i) {
    auto md = creds->GetRequestMetadata(base::Background());
    ASSERT_TRUE(md) << md.error().Message();
    EXPECT_EQ(*md, (Metadata{{"authorization", "Bearer abc"}}));
  }
  // This is an ASSERT because Received()[0] on the next line needs a request to exist.
  ASSERT_EQ(server_->Requests(), 1);
  const auto req = server_->Received()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/oauth/token");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"client_id":"agent-7","client_secret":"s3cret"})");
  EXPECT_FALSE(creds->LastError());
  EXPECT_FALSE(creds->RequireTransportSecurity());
}

// The fake clock stands still unless advanced, so the expiry is exactly the starting time plus
// kTokenLifetime.
TEST_F(TokenTest, TheTokenIsUsedUpToItsExpiryAndRenewedAfter) {
  auto clock = std::make_shared<base::FakeClock>();
  auto creds = Make(clock);
  server_->SetToken("first");
  ASSERT_TRUE(creds->GetRequestMetadata(base::Background()));
  // The server's token changes while the first is cached, so the header text shows which source
  // answered.
  server_->SetToken("second");

  clock->Advance(kTokenLifetime);  // exactly at the expiry time: still valid
  auto md = creds->GetRequestMetadata(base::Background());
  ASSERT_TRUE(md);
  EXPECT_EQ(md->at("authorization"), "Bearer first");
  EXPECT_EQ(server_->Requests(), 1);

  // One unit past the expiry makes `now <= expires` false, and the request count goes from 1 to 2.
  clock->Advance(base::Duration(1));
  md = creds->GetRequestMetadata(base::Background());
  ASSERT_TRUE(md);
  EXPECT_EQ(md->at("authorization"), "Bearer second");
  EXPECT_EQ(server_->Requests(), 2);
}

// A `want` that ends in '>' is the complete message; the others are prefixes, since the JSON
// parser's own wording may follow. The 3000-byte body must come back as its first 1024 bytes and
// "...".
TEST_F(TokenTest, ARejectedOrUnreadableReplyIsAnError) {
  const std::string long_body(3000, 'x');
  struct Case {
    const char* name;
    TokenReply reply;
    std::string want;
  } cases[] = {
      {"unauthorised",
       {.status = 401, .body = "bad client"},
       "oauth bad response, expected status code (200) but got (401): <bad client>"},
      {"redirect not followed",
       {.status = 302, .body = "", .headers = {{"Location", "https://127.0.0.1:1/elsewhere"}}},
       "oauth bad response, expected status code (200) but got (302): <>"},
      {"long body capped",
       {.status = 500, .body = long_body},
       "oauth bad response, expected status code (200) but got (500): <" +
           long_body.substr(0, kMaxQuotedBody) + "...>"},
      {"not JSON", {.status = 200, .body = "<html>"}, "can't decode oauth "},
      {"token not a text",
       {.status = 200, .body = R"({"token": 5})"},
       "can't decode oauth cannot decode a JSON number as the token text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetReply(c.reply);
    // New credentials for each case keep a cached token or an earlier error from reaching the next
    // one.
    auto creds = Make();
    auto md = creds->GetRequestMetadata(base::Background());
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error().Message().substr(0, c.want.size()), c.want);
    if (c.want.back() == '>') {
      EXPECT_EQ(md.error().Message(), c.want);
    }
    EXPECT_EQ(creds->LastError(), md.error());
  }
}

// An empty token still yields a header, but isValid refuses it, so the cache never answers and the
// count follows `i`: 1, then 2.
TEST_F(TokenTest, AReplyWithoutATokenGivesAnEmptyBearerAndIsNotCached) {
  server_->SetReply({.status = 200, .body = R"({"access": "x"})"});
  auto creds = Make();
  for (int i = 1; i <= 2; ++i) {
    auto md = creds->GetRequestMetadata(base::Background());
    ASSERT_TRUE(md);
    EXPECT_EQ(md->at("authorization"), "Bearer ");
    EXPECT_EQ(server_->Requests(), i);
  }
}

// The URL names the live server's port, so the refusal comes from the scheme check and not from a
// dead address.
TEST_F(TokenTest, OnlyHttpsIsUsed) {
  auto creds = New("http://127.0.0.1:" + std::to_string(server_->port()) + "/oauth/token", "id",
                   "secret", tls_);
  auto md = creds->GetRequestMetadata(base::Background());
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().Message(),
            "can't create oauth request unsupported token URL scheme \"http\": only https is "
            "allowed, so that the client secret never travels in the clear");
  EXPECT_EQ(server_->Requests(), 0);
}

// The client trusts the CA of a second PKI, so the TLS handshake fails before any HTTP request is
// sent and the count stays 0. Only the prefix is compared because the rest is the TLS failure's
// own wording.
TEST_F(TokenTest, TheServerMustBeTrustedByTheLinksRoots) {
  auto other = test::peers::MakeTestPki();
  ASSERT_TRUE(other);
  auto creds = New(server_->url(), "id", "secret",
                   std::make_shared<TLSConfig>(TLSConfig{.RootCAs = other->ca_cert_pem}));
  auto md = creds->GetRequestMetadata(base::Background());
  ASSERT_FALSE(md);
  const std::string prefix = "oauth request failure Post \"" + server_->url() + "\": ";
  EXPECT_EQ(md.error().Message().substr(0, prefix.size()), prefix);
  EXPECT_EQ(server_->Requests(), 0);
}

// A proxy taken from these variables would make the request fail, so success shows that the empty
// CURLOPT_PROXY overrides them.
TEST_F(TokenTest, ProxyVariablesAreIgnored) {
  EnvGuard env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.Set(name, "http://127.0.0.1:1");  // nothing listens there
  }
  auto md = Make()->GetRequestMetadata(base::Background());
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(server_->Requests(), 1);
}

TEST_F(TokenTest, AnEndedContextEndsARequestInFlight) {
  server_->Stall(true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Waiting for the request to arrive makes the cancel hit an exchange in flight rather than a
  // context that ended before the call.
  std::thread stopper([&, cancel = cancel] {
    ASSERT_TRUE(server_->WaitForRequests(1, kWait));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto md = Make()->GetRequestMetadata(ctx);
  stopper.join();
  ASSERT_FALSE(md);
  EXPECT_TRUE(base::Is(md.error(), base::Canceled())) << md.error().Message();
  // Five seconds is below the 10 s kRequestTimeout, so passing shows that the cancel ended the
  // exchange and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The server is still stalled, so the 200 ms deadline passes long before kRequestTimeout.
  auto [short_ctx, short_cancel] =
      base::WithTimeout(base::Background(), base::Duration::FromMillis(200));
  md = Make()->GetRequestMetadata(short_ctx);
  ASSERT_FALSE(md);
  EXPECT_TRUE(base::Is(md.error(), base::DeadlineExceeded())) << md.error().Message();
  server_->Stall(false);
}

// The stall holds the first request open while other callers queue for the slot. Once released, a
// queued caller finds the token on its second cache look and a late one on its first, so the count
// is 1 in either order.
TEST_F(TokenTest, ConcurrentCallersShareOneRequest) {
  server_->SetToken("shared");
  server_->Stall(true);
  auto creds = Make();
  std::vector<std::thread> callers;
  std::vector<std::string> got(4);
  for (size_t i = 0; i < got.size(); ++i) {
    // `i` is captured by value because the loop changes it. Each thread writes only its own
    // element, so `got` needs no lock, and a failed call leaves an empty string that the
    // comparison catches.
    callers.emplace_back([&, i] {
      auto md = creds->GetRequestMetadata(base::Background());
      if (md) got[i] = md->at("authorization");
    });
  }
  ASSERT_TRUE(server_->WaitForRequests(1, kWait));
  server_->Stall(false);
  for (auto& t : callers) t.join();
  EXPECT_EQ(got, std::vector<std::string>(4, "Bearer shared"));
  EXPECT_EQ(server_->Requests(), 1);
}

}  // namespace
}  // namespace agent::token
