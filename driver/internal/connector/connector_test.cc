// The connector against real peers on this machine: the Vask stub server over TCP, behind TLS
// and on a Unix-domain socket, `openssl s_server`, and listeners that never answer.

#include "driver/internal/connector/connector.h"

#include <atomic>
#include <chrono>
#include <filesystem>

#include "base/net/dial.h"
#include "base/net/errors.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "base/task_testing.h"  // joins the peers' tasks before the process ends
#include "driver/internal/connector/target.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/racing/racing.h"
#include "driver/internal/vask/vask_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/peers/openssl_server.h"
#include "test/peers/pki.h"
#include "test/peers/silent_listener.h"

namespace zarvo::internal::connector {
namespace {

using agent::test::peers::LeafOptions;
using agent::test::peers::MakeTestPki;
using agent::test::peers::OpenSslServer;
using agent::test::peers::Pki;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vask::testing::Answer;
using vask::testing::HelloSteps;
using vask::testing::kGoodbye;
using vask::testing::kHello;
using vask::testing::RecordingErrorListener;
using vask::testing::RecordingLogger;
using vask::testing::Then;
namespace stub = vask::testing::stub;

// A connector filled from `uri` as the driver fills it, over settings changed by `configure`.
std::shared_ptr<Connector> ConnectorFor(const std::string& uri,
                                        const config::Configurer& configure = {}) {
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  base::Result<Target> t = ParseTarget(uri);
  EXPECT_TRUE(t) << t.error().Message();
  auto cfg = std::make_shared<config::Config>();
  cfg->UserAgent = "helmix-test/1.0";
  // The changes go in before validation, so a test's settings are checked and normalised like the
  // rest.
  if (configure) configure(*cfg);
  EXPECT_EQ(config::validateAndNormaliseConfig(*cfg), nullptr);
  auto c = std::make_shared<Connector>();
  // A target that did not parse has already been recorded as a failure; the connector goes back
  // unfilled because there is nothing to copy from.
  if (!t) return c;
  c->SkipEncryption = t->SkipEncryption;
  c->SkipVerify = t->SkipVerify;
  c->Network = t->Network;
  c->LogId = "7";
  // For other schemes RoutingContext stays absent, which the transport test sees as a HELLO
  // without a "routing" entry.
  if (t->Routing) {
    base::Result<std::map<std::string, std::string>> routing = routingContextFromUrl(t->Url);
    EXPECT_TRUE(routing);
    if (routing) c->RoutingContext = *routing;
  }
  c->Config = cfg;
  return c;
}

// What the stub plays for one connection: the handshake, the HELLO exchange, then a goodbye. The
// goodbye is an expected step, so a client has to close its connection in the protocol's way to
// complete the script. Without a certificate the stub speaks plain Vask.
stub::Script HelloScript(std::optional<base::net::Certificate> tls = std::nullopt) {
  stub::Script script;
  script.tls = std::move(tls);
  script.handshake = stub::Handshake::Classic(5, 4);
  script.steps = Then(HelloSteps(4), {stub::Step::Expect(kGoodbye, {})});
  return script;
}

// A PEM text that does not parse records a failure and gives null, which leaves RootCAs unset.
std::shared_ptr<const base::net::CertPool> Pool(const std::string& pem) {
  base::Result<std::shared_ptr<const base::net::CertPool>> pool = base::net::CertPool::FromPem(pem);
  EXPECT_TRUE(pool);
  return pool ? *pool : nullptr;
}

// What one call to Connect reports, both to the listener and to the log. Each case makes its own,
// so nothing carries over from the case before.
struct Calls {
  std::shared_ptr<RecordingErrorListener> listener = std::make_shared<RecordingErrorListener>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();

  // The operations the listener was told of, with the error texts.
  std::vector<std::string> Told() {
    // One line per call, such as "OnDialError db: address db: missing port in address", so a
    // single matcher checks operation, server, text and number of calls.
    std::vector<std::string> out;
    for (const auto& c : listener->Calls())
      out.push_back(c.op + " " + c.server + ": " + c.err.Message());
    return out;
  }
};

// Gives the same client certificate every time and counts how often it is asked, which shows
// whether a connection consulted it at all.
class CountingProvider final : public zarvo::auth::ClientCertificateProvider {
 public:
  explicit CountingProvider(base::net::Certificate cert) : cert_(std::move(cert)) {}
  std::shared_ptr<const base::net::Certificate> GetCertificate() override {
    ++calls;
    return std::make_shared<base::net::Certificate>(cert_);
  }
  std::atomic<int> calls{0};

 private:
  base::net::Certificate cert_;
};

// Runs one successful connection per scheme, through BindConnect as the pool would, and then
// checks both ends: what the client reports and what the stub received.
TEST(ConnectorTest, OpensAuthenticatedConnectionsOverEachTransport) {
  base::Result<Pki> pki = MakeTestPki();
  base::Result<Pki> self_signed = MakeTestPki({.self_signed = true});
  base::Result<Pki> client = MakeTestPki({.client = true});
  ASSERT_TRUE(pki && self_signed && client);
  const base::net::Certificate server_cert{pki->server_cert_pem, pki->server_key_pem};
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/connector_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // MakeTestPki puts the leaf in the server_* fields whatever its options, so the client's
  // certificate is read from there too.
  auto provider = std::make_shared<CountingProvider>(
      base::net::Certificate{client->server_cert_pem, client->server_key_pem});

  struct Case {
    const char* name;
    std::string scheme;
    std::optional<base::net::Certificate> tls;  // the stub's certificate
    std::string unix_path;                      // the stub listens here instead of on TCP
    std::optional<std::map<std::string, std::string>> routing;  // "address" filled in below
  } cases[] = {
      {"tcp", "vask", std::nullopt, "", std::nullopt},
      {"tcp, routing", "zarvo", std::nullopt, "", {{{"region", "eu"}}}},
      {"tls from the configured authority", "vask+s", server_cert, "", std::nullopt},
      {"tls, routing", "zarvo+s", server_cert, "", {{{"region", "eu"}}}},
      {"tls, self-signed without verification", "vask+ssc",
       base::net::Certificate{self_signed->server_cert_pem, self_signed->server_key_pem}, "",
       std::nullopt},
      {"unix", "vask+unix", std::nullopt, std::string(dir) + "/db.sock", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is made anew for each case because it carries that case's certificate.
    base::Result<std::unique_ptr<stub::StubServer>> server =
        c.unix_path.empty() ? stub::StubServer::Start(HelloScript(c.tls))
                            : stub::StubServer::Start(HelloScript(c.tls), "unix", c.unix_path);
    ASSERT_TRUE(server) << server.error().Message();
    const std::string address = (*server)->Address();
    std::string uri = c.scheme + "://" + (c.unix_path.empty() ? address : c.unix_path);
    // The certificate names localhost, so the TLS cases reach the stub by that name.
    if (c.tls) uri = c.scheme + "://localhost:" + address.substr(address.rfind(':') + 1);
    if (c.routing) uri += "?region=eu";
    std::shared_ptr<Connector> connector = ConnectorFor(uri, [&](config::Config& cfg) {
      // These roots do not cover the self-signed certificate of the "vask+ssc" case; it connects
      // because that scheme turns verification off.
      cfg.RootCAs = Pool(pki->ca_cert_pem);
      cfg.ClientCertificateProvider = provider;
    });
    // The address handed to Connect is the parsed one, such as "localhost:40123" for a TLS case,
    // or the bare path for a Unix-domain socket.
    const std::string target = c.unix_path.empty() ? ParseTarget(uri)->Address : c.unix_path;
    Calls calls;
    connector->Log = calls.log;
    // The provider is shared by all cases, so only the difference from this count belongs to the
    // connection below.
    const int asked = provider->calls;

    pool::Connect connect = BindConnect(connector);
    base::Result<std::shared_ptr<db::Connection>> conn =
        connect(base::Background(), target, vask::testing::BasicAuth(), calls.listener, nullptr);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->ServerName(), target);
    EXPECT_EQ((*conn)->Version().Major, 5);
    // The certificate is fetched while the TLS settings are built: once for a TLS case, and not at
    // all when encryption is skipped.
    EXPECT_EQ(provider->calls - asked, c.tls ? 1 : 0);
    (*conn)->Close(base::Background());

    // The stub runs alongside the test, so its record is complete only after the connection has
    // ended. Reading it earlier could miss the goodbye or a late failure.
    ASSERT_TRUE((*server)->WaitFor([](const auto& got) { return !got.empty() && got[0].ended; },
                                   base::Duration::FromSeconds(5)));
    const stub::Received got = (*server)->Connections()[0];
    EXPECT_THAT(got.failures, ElementsAre());
    // Fatal, because the next line reads the first message.
    ASSERT_FALSE(got.messages.empty());
    ASSERT_EQ(got.messages[0].Tag(), kHello);
    const stub::Value& hello = vask::testing::Field(got.messages[0], 0);
    ASSERT_NE(hello.Get("user_agent"), nullptr);
    EXPECT_EQ(*hello.Get("user_agent"), stub::Value("helmix-test/1.0"));
    if (c.routing) {
      ASSERT_NE(hello.Get("routing"), nullptr);
      // The routing entry holds the address dialled next to the query's own "region", and nothing
      // more.
      EXPECT_EQ(*hello.Get("routing"),
                stub::Value(stub::Map{{"address", target}, {"region", "eu"}}));
    } else {
      EXPECT_EQ(hello.Get("routing"), nullptr);
    }
    // A successful attempt tells the listener nothing.
    EXPECT_THAT(calls.Told(), ElementsAre());
    // "7" is the LogId set in ConnectorFor, so this also shows that the driver's id reaches the
    // log.
    EXPECT_THAT(calls.log->Records(), testing::Contains(vask::testing::LogRecord{
                                          "debug", "driver", "7", "dialing " + target}));
  }
  std::filesystem::remove_all(dir);
}

// A plain server that reads the client's first TLS record whole and hangs up (so that the
// client sees the end of the stream, not a reset).
struct HangUpPeer {
  // The constructor starts the task that serves a single client; the destructor waits for it, so
  // the task never outlives the members it uses.
  std::unique_ptr<base::net::Listener> listener;
  base::WaitGroup done;

  HangUpPeer() {
    // Port 0 lets the system pick a free one; the test reads it back from the listener.
    listener = std::move(*base::net::Listener::Listen("tcp", "127.0.0.1:0"));
    // Counted before the task starts, so that Wait cannot find zero and return while the task has
    // yet to run.
    done.Add();
    EXPECT_FALSE(base::Go("hang-up-peer", [this] {
      // Accept also fails when the destructor closes the listener, and then the task goes straight
      // to Done.
      if (auto s = listener->Accept(base::Background())) {
        racing::RacingReader r(**s);
        // A TLS record starts with five bytes: a type, a two-byte version and a two-byte length.
        std::vector<uint8_t> header(5);
        if (!r.ReadFull(base::Background(), header).err) {
          // The length is big-endian: bytes 2 and 0 give 2 << 8 | 0 = 512 bytes to read.
          std::vector<uint8_t> body(header[3] << 8 | header[4]);
          r.ReadFull(base::Background(), body);
        }
        (*s)->Close();
      }
      done.Done();
    }));
  }
  ~HangUpPeer() {
    // In the cases that use the stub nobody dials this peer, so its task still sits in Accept.
    // Closing comes first to release it; waiting first would never end.
    listener->Close();
    done.Wait();
  }
};

// Each case breaks the TLS stage in one way and expects the same text from the returned error and
// from the single call to the listener.
TEST(ConnectorTest, TlsFailuresAreToldToTheListenerAndReturnedAsTlsErrors) {
  struct Case {
    const char* name;
    LeafOptions leaf;
    bool stub_tls;       // else the stub speaks plain Vask on its port
    bool trust;          // RootCAs holds the authority (else the system store)
    std::string scheme;  // "vask+s" or "vask+ssc"
    std::string error;
  } cases[] = {
      {"certificate for another host",
       {.san = "DNS:db.example.com"},
       true,
       true,
       "vask+s",
       "tls: failed to verify certificate: hostname mismatch"},
      {"expired",
       {.expired = true},
       true,
       true,
       "vask+s",
       "tls: failed to verify certificate: certificate has expired"},
      {"self-signed, verified",
       {.self_signed = true},
       true,
       true,
       "vask+s",
       "tls: failed to verify certificate: self-signed certificate"},
      {"unknown authority",
       {},
       true,
       false,
       "vask+s",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"server without TLS",
       {},
       false,
       true,
       "vask+ssc",
       "remote end closed the connection, check that TLS is enabled on the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own authority and leaf, shaped by its options, so the flaw under test is
    // the only difference.
    base::Result<Pki> pki = MakeTestPki(c.leaf);
    ASSERT_TRUE(pki);
    stub::Script script =
        HelloScript(base::net::Certificate{pki->server_cert_pem, pki->server_key_pem});
    base::Result<std::unique_ptr<stub::StubServer>> server =
        stub::StubServer::Start(std::move(script));
    ASSERT_TRUE(server);
    // Started in every case but dialled only when stub_tls is false.
    HangUpPeer plain;
    const std::string port =
        c.stub_tls ? (*server)->Address().substr(10) : std::to_string(plain.listener->Port());
    const std::string address = "localhost:" + port;
    std::shared_ptr<Connector> connector =
        ConnectorFor(c.scheme + "://" + address, [&](config::Config& cfg) {
          // Without the pool the authority is unknown to the client, which is the whole point of
          // the "unknown authority" case.
          if (c.trust) cfg.RootCAs = Pool(pki->ca_cert_pem);
        });
    Calls calls;
    base::Result<std::shared_ptr<db::Connection>> conn = connector->Connect(
        base::Background(), address, vask::testing::BasicAuth(), calls.listener, nullptr);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), c.error);
    // The message alone would not show the wrapping, since TlsError gives the text of the error
    // inside it.
    EXPECT_NE(base::As<errorutil::TlsError>(conn.error()), nullptr);
    EXPECT_THAT(calls.Told(), ElementsAre("OnDialError " + address + ": " + c.error));
    // The socket of the failed attempt is closed: the peer sees the end.
    if (c.stub_tls) {
      // Only the stub can be asked about this; the plain peer closes its side by itself.
      EXPECT_TRUE((*server)->WaitFor([](const auto& got) { return !got.empty() && got[0].ended; },
                                     base::Duration::FromSeconds(5)));
    }
  }
}

// The reverse mismatch of "server without TLS": here the client speaks plain Vask and the peer
// expects TLS, so the TLS stage is skipped and the failure belongs to the handshake.
TEST(ConnectorTest, PlainConnectionToATlsPortFailsCleanly) {
  base::Result<Pki> pki = MakeTestPki();
  ASSERT_TRUE(pki);
  auto server = OpenSslServer::Start(pki->server_cert_pem, pki->server_key_pem);
  ASSERT_TRUE(server) << server.error().Message();
  std::shared_ptr<Connector> connector = ConnectorFor("vask://" + (*server)->Address());
  Calls calls;
  // A peer that stayed silent would end the call with a deadline error after ten seconds, which
  // fails the comparison below instead of hanging the test.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::kSecond);
  base::Result<std::shared_ptr<db::Connection>> conn = connector->Connect(
      ctx, (*server)->Address(), vask::testing::BasicAuth(), calls.listener, nullptr);
  cancel();
  ASSERT_FALSE(conn);
  // The TLS server hangs up on the opening bytes: the handshake's read fails and tells the
  // listener itself; no time-out, and no TLS error.
  EXPECT_EQ(conn.error(), base::net::EndOfStream()) << conn.error().Message();
  EXPECT_THAT(calls.Told(), ElementsAre("OnDialError " + (*server)->Address() + ": EOF"));
}

// Covers the first stage alone: each case fails before there is a socket, and Connect passes the
// dial's error on without wrapping it.
TEST(ConnectorTest, DialFailuresAreToldToTheListenerAndReturnedUnchanged) {
  // A port nobody listens on.
  base::Result<std::unique_ptr<base::net::Listener>> closed =
      base::net::Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(closed);
  // The address must be read while the listener is open; once it is closed, the system refuses
  // connections to that port.
  const std::string refused = (*closed)->Addr();
  (*closed)->Close();
  // Dials to it never finish.
  auto silent_listener = agent::test::peers::SilentListener::Open();
  ASSERT_TRUE(silent_listener) << silent_listener.error().Message();
  // The listener stays in scope to the end of the test, so this address keeps swallowing dials in
  // both time-out cases.
  const std::string silent = (*silent_listener)->Address();

  struct Case {
    const char* name;
    std::string address;
    base::Duration dial_timeout;  // SocketConnectTimeout
    base::Duration ctx_timeout;   // the call's context (0: none)
    std::string error;
  } cases[] = {
      {"refused",
       refused,
       5 * base::kSecond,
       {},
       "dial tcp " + refused + ": connect: connection refused"},
      {"the dial time-out",
       silent,
       200 * base::kMillisecond,
       {},
       "dial tcp " + silent + ": context deadline exceeded"},
      {"the call's context, no dial time-out", silent, -base::kSecond, 200 * base::kMillisecond,
       "dial tcp " + silent + ": context deadline exceeded"},
  };
  // The two time-out cases share one error text, because the dial runs under a context either way.
  // In the last case a negative SocketConnectTimeout switches off the dial's own limit, so only
  // the caller's 200 ms can end it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Connector> connector =
        ConnectorFor("vask://" + c.address,
                     [&](config::Config& cfg) { cfg.SocketConnectTimeout = c.dial_timeout; });
    Calls calls;
    base::Context ctx = base::Background();
    base::CancelFunc cancel;
    // `cancel` is assigned only here, so the same condition guards the call at the end of the
    // loop.
    if (c.ctx_timeout > base::Duration()) {
      std::tie(ctx, cancel) = base::WithTimeout(ctx, c.ctx_timeout);
    }
    const auto start = std::chrono::steady_clock::now();
    base::Result<std::shared_ptr<db::Connection>> conn =
        connector->Connect(ctx, c.address, vask::testing::BasicAuth(), calls.listener, nullptr);
    ASSERT_FALSE(conn);
    // Four seconds lies below the refused case's five-second dial limit, so a refusal has to be
    // reported at once and not when that limit runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(conn.error().Message(), c.error);
    // The dial's own error type is still there, so callers can tell this failure from a TlsError.
    EXPECT_NE(base::As<base::net::OpError>(conn.error()), nullptr);
    EXPECT_THAT(calls.Told(), ElementsAre("OnDialError " + c.address + ": " + c.error));
    if (c.ctx_timeout > base::Duration()) cancel();
  }
}

// Shows in one attempt that a supplied socket replaces the dial, and that Connect closes it when
// the address cannot be split.
TEST(ConnectorTest, SuppliedSocketIsUsedAndAnAddressWithoutPortFailsBeforeTls) {
  base::Result<std::unique_ptr<stub::StubServer>> server = stub::StubServer::Start(HelloScript());
  ASSERT_TRUE(server);
  // The scheme has to ask for TLS, since the address is split only to find the host for it.
  std::shared_ptr<Connector> connector = ConnectorFor("vask+s://db");
  std::vector<std::string> supplied;
  // Ignores the name "db" when dialling and goes to the stub, so nothing has to resolve it; the
  // address is recorded as Connect passed it.
  connector->SupplyConnection = [&](const base::Context& ctx, const std::string& address) {
    supplied.push_back(address);
    return base::net::Dial(ctx, "tcp", (*server)->Address());
  };
  Calls calls;
  base::Result<std::shared_ptr<db::Connection>> conn = connector->Connect(
      base::Background(), "db", vask::testing::BasicAuth(), calls.listener, nullptr);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "address db: missing port in address");
  EXPECT_THAT(supplied, ElementsAre("db"));
  EXPECT_THAT(calls.Told(), ElementsAre("OnDialError db: address db: missing port in address"));
  // The stub sees its connection end, which proves the socket was closed on the path that never
  // reaches TLS.
  EXPECT_TRUE((*server)->WaitFor([](const auto& got) { return !got.empty() && got[0].ended; },
                                 base::Duration::FromSeconds(5)));
}

}  // namespace
}  // namespace zarvo::internal::connector
