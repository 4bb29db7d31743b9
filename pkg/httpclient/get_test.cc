/*
 * Checks the proxy rule as a pure function of a URL and a made-up environment, then runs Get
 * against servers inside the test process. The fixture's server offers routes that echo, redirect
 * or send a body of known size, and each test reads the outcome from the Result or from the
 * Exchange's err. Handlers share state with the test body under a mutex. The failure cases use
 * bare listeners, so that no HTTP answer ever comes.
 */
#include "pkg/httpclient/get.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/context.h"
#include "base/url.h"
#include "test/peers/httplib_server.h"
#include "test/peers/loopback_listener.h"

namespace agent::httpclient {
namespace {

using test::peers::HttplibServer;

// Builds a Getenv over a fixed map that the lambda owns, so the cases do not depend on the real
// environment. A missing name gives an empty string, as the Getenv contract asks. The std::less<>
// comparator lets find take the string_view without building a string.
Getenv Env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Each row gives a target URL, the whole environment visible to ProxyFor, and the expected proxy,
// where an empty string means a direct connection.
TEST(ProxyForTest, FollowsThePlatformRule) {
  struct Case {
    std::string target;
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  } cases[] = {
      {"http://vask-7:2004/metrics", {{"HTTP_PROXY", "http://proxy:3128"}}, "http://proxy:3128"},
      {"http://vask-7/metrics", {{"http_proxy", "http://low:1"}}, "http://low:1"},
      {"http://vask-7/metrics",
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http://up:1"},
      // An https URL reads only the https variables.
      {"https://vask-7/metrics", {{"HTTP_PROXY", "http://up:1"}}, ""},
      {"https://vask-7/metrics", {{"https_proxy", "http://tls:1"}}, "http://tls:1"},
      // A proxy without a scheme is an http proxy.
      {"http://vask-7/metrics", {{"HTTP_PROXY", "proxy:3128"}}, "http://proxy:3128"},
      // Never for loopback.
      {"http://localhost:2004/metrics", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://LocalHost:2004/metrics", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://127.0.0.9:2004/metrics", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://[::1]:2004/metrics", {{"HTTP_PROXY", "http://p:1"}}, ""},
      // NO_PROXY before no_proxy; names cover their subdomains.
      {"http://vask-7/metrics", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, ""},
      {"http://db.vask.test/m",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other, vask.test"}},
       ""},
      {"http://vask.test/m", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "vask.test"}}, ""},
      {"http://vask.test/m",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "x"}, {"no_proxy", "vask.test"}},
       "http://p:1"},
      {"http://vask.test/m",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".vask.test"}},
       "http://p:1"},
      {"http://a.vask.test/m", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*.vask.test"}}, ""},
      {"http://notvask.test/m",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "vask.test"}},
       "http://p:1"},
      {"http://10.1.2.3:2004/m", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
      {"http://10.1.2.3:2004/m", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, ""},
      {"http://11.1.2.3:2004/m",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://p:1"},
      // A port in NO_PROXY must be the request's port (80 when the URL has none).
      {"http://vask.test:2004/m",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "vask.test:2004"}},
       ""},
      {"http://vask.test/m",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "vask.test:2004"}},
       "http://p:1"},
      {"http://vask.test/m", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "vask.test:80"}}, ""},
      // Under CGI the HTTP_PROXY variable may come from a request header.
      {"http://vask-7/m", {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, ""},
  };
  for (const Case& c : cases) {
    base::Result<base::URL> target = base::ParseURL(c.target);
    ASSERT_TRUE(target);
    base::Result<std::string> got = ProxyFor(*target, Env(c.env));
    ASSERT_TRUE(got) << c.target << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.target;
  }
  base::Result<base::URL> target = base::ParseURL("http://vask-7/m");
  EXPECT_FALSE(ProxyFor(*target, Env({{"HTTP_PROXY", "%zz"}})));
}

// Members are destroyed in reverse order, so http_ goes before mu_ and seen_, which its "/headers"
// handler uses through the captured this. Keep http_ declared after them.
class GetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_.server().Get("/headers", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler does not run on the test's thread, so seen_ is written here and read in the
      // test under the same mutex.
      std::lock_guard l(mu_);
      seen_ = req.headers;
      res.set_content("vask_up 1\n", "text/plain; version=0.0.4");
    });
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    http_.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The number in the path is the count of redirects still to come: /hop/2 leads to /hop/1,
      // then to /hop/0, which answers after two redirects.
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1), 302);
      }
    });
    http_.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      // A target outside http and https, which the handle's redirect protocol list must refuse.
      res.set_redirect("file:///etc/hostname", 302);
    });
    http_.server().Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'x'), "text/plain");
    });
    // Routes are registered before the server starts. ASSERT in SetUp keeps the test body from
    // running against a server that did not start.
    ASSERT_TRUE(http_.Start());
  }

  std::mutex mu_;
  httplib::Headers seen_;
  HttplibServer http_;
  base::Context ctx_ = base::Background();
};

TEST_F(GetTest, SendsNoHeaderOfItsOwn) {
  base::Result<Exchange> got = Get(ctx_, http_.URL("/headers"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->err);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "vask_up 1\n");
  EXPECT_EQ(got->content_type, "text/plain; version=0.0.4");
  std::lock_guard l(mu_);
  // Accept is the one libcurl would add by default; Get removes it through its header list. The
  // other two are sent only when a handle asks for them, so these checks catch an option added
  // later.
  EXPECT_FALSE(seen_.contains("Accept"));
  EXPECT_FALSE(seen_.contains("User-Agent"));
  EXPECT_FALSE(seen_.contains("Accept-Encoding"));
}

// /hop/10 needs exactly kMaxRedirects redirects and must arrive; /hop/11 needs one more and must
// fail.
TEST_F(GetTest, FollowsTenRedirectsToHttpOnly) {
  base::Result<Exchange> ten = Get(ctx_, http_.URL("/hop/10"));
  ASSERT_TRUE(ten) << ten.error().Message();
  EXPECT_EQ(ten->body, "arrived");

  base::Result<Exchange> eleven = Get(ctx_, http_.URL("/hop/11"));
  // Both forms of failure are accepted: an error from Get when the exchange has no status, or an
  // Exchange with err set when a redirect's status was kept.
  EXPECT_TRUE(!eleven || eleven->err);

  base::Result<Exchange> file = Get(ctx_, http_.URL("/to-file"));
  EXPECT_TRUE(!file || file->err);
  if (file) EXPECT_EQ(file->body.find("arrived"), std::string::npos);
}

// The cap is inclusive: a body of 1000 bytes passes with max_body 1000 and fails with 999. The
// second call still yields an Exchange, because the status line came before the body grew too
// long.
TEST_F(GetTest, BodyCap) {
  base::Result<Exchange> fits = Get(ctx_, http_.URL("/bytes"), {.max_body = 1000});
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->err);
  base::Result<Exchange> over = Get(ctx_, http_.URL("/bytes"), {.max_body = 999});
  ASSERT_TRUE(over);
  ASSERT_TRUE(over->err);
  EXPECT_EQ(over->err.Message(), "reply body exceeds 999 bytes");
}

TEST_F(GetTest, GoesThroughTheProxyExceptForLoopback) {
  HttplibServer proxy;
  std::mutex mu;
  std::string target;
  // A plain http request to a proxy carries the absolute URL in its request line, so target shows
  // what the client asked the proxy for. Returning Handled answers at once, without a route
  // lookup.
  proxy.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(mu);
    target = req.target;
    res.set_content("via proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  ASSERT_TRUE(proxy.Start());
  const std::string proxy_url = proxy.URL("");
  const Getenv env = Env({{"HTTP_PROXY", proxy_url}});

  // A name that is not loopback goes to the proxy, which answers for it: nothing leaves the
  // machine.
  base::Result<Exchange> remote = Get(ctx_, "http://vask-7.test:2004/metrics", {.getenv = env});
  ASSERT_TRUE(remote) << remote.error().Message();
  EXPECT_EQ(remote->body, "via proxy");
  {
    // The lock is held only for this block. If the next request wrongly reached the proxy, its
    // handler would need mu while this thread waited for the reply.
    std::lock_guard l(mu);
    EXPECT_EQ(target, "http://vask-7.test:2004/metrics");
    // Cleared so that the last check shows whether the second request touched the proxy.
    target.clear();
  }
  base::Result<Exchange> local = Get(ctx_, http_.URL("/headers"), {.getenv = env});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->body, "vask_up 1\n");
  std::lock_guard l(mu);
  EXPECT_EQ(target, "");
}

// Goes through the ways to get no reply: a time-out, an ended context, a refused connection and a
// URL that cannot be parsed. The first three fail after the handle is set up, the last one before.
TEST(GetFailureTest, SilentRefusedAndUnparsable) {
  const base::Context ctx = base::Background();
  // Accepted by the system, never answered.
  base::Result<std::unique_ptr<test::peers::LoopbackListener>> silent =
      test::peers::LoopbackListener::Open();
  ASSERT_TRUE(silent);
  const std::string url = base::Sprintf("http://127.0.0.1:%d/metrics", (*silent)->port());
  // The 200 ms limit covers the wait for the reply, since the connection itself succeeds. The
  // error must both answer Timeout() and read as a deadline, wrapped with the method and URL.
  base::Result<Exchange> got = Get(ctx, url, {.timeout = base::Duration::FromMillis(200)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Timeout());
  EXPECT_EQ(got.error().Message(), "Get \"" + url + "\": context deadline exceeded");

  // The caller's context ends it too.
  auto [short_ctx, cancel] = base::WithTimeout(ctx, base::Duration::FromMillis(100));
  // The options keep their 30 s default here, so the end after 100 ms can only come from the
  // context.
  got = Get(short_ctx, url);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), short_ctx.Err()));
  cancel();

  // The listener lives only inside the block. Its port number outlasts it, which gives an address
  // where nothing listens any more.
  int port = 0;
  {
    base::Result<std::unique_ptr<test::peers::LoopbackListener>> gone =
        test::peers::LoopbackListener::Open();
    ASSERT_TRUE(gone);
    port = (*gone)->port();
  }
  got = Get(ctx, base::Sprintf("http://127.0.0.1:%d/metrics", port));
  ASSERT_FALSE(got);
  EXPECT_NE(base::As<base::URLError>(got.error()), nullptr);
  // A refused connection is a transport failure, so it must not look like a request that could not
  // be built.
  EXPECT_EQ(base::As<BuildError>(got.error()), nullptr);

  // The bracket of the IPv6 host is never closed, so ParseURL fails and Get returns before making
  // a handle.
  got = Get(ctx, "http://[::1/metrics");
  ASSERT_FALSE(got);
  EXPECT_NE(base::As<BuildError>(got.error()), nullptr);
}

}  // namespace
}  // namespace agent::httpclient
