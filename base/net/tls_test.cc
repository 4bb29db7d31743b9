/*
 * Drives TlsClient and TlsServer over TCP, first against an OpenSSL server from the test helpers
 * and then against peers built on this library's own Listener. A connection from DialOrNull is
 * handed to TlsClient with a TlsConfig, and the stream that comes back is written, read through
 * ReadText and closed. Certificates and keys come from MakeTestPki, so a case chooses its failure
 * through the leaf options, the expected name or the trusted pool. Many failures are compared by
 * their full message, so a change of wording breaks these tests.
 */
#include "base/net/tls.h"

#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net/dial.h"
#include "base/net/errors.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/peers/openssl_server.h"
#include "test/peers/pki.h"

namespace base::net {
namespace {

using agent::test::peers::LeafOptions;
using agent::test::peers::MakeTestPki;
using agent::test::peers::OpenSslServer;
using agent::test::peers::Pki;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A parse failure is recorded without ending the test and gives a null pool, which leaves RootCAs
// in the state that stands for the system store.
std::shared_ptr<const CertPool> Pool(const std::string& pem) {
  Result<std::shared_ptr<const CertPool>> pool = CertPool::FromPem(pem);
  EXPECT_TRUE(pool) << pool.error().Message();
  return pool ? *pool : nullptr;
}

// Uses EXPECT because gtest's fatal ASSERT macros can return only from void functions. After a
// failed dial the caller goes on with a null stream.
std::unique_ptr<Stream> DialOrNull(const std::string& address) {
  Result<std::unique_ptr<Stream>> c = Dial(Background(), "tcp", address);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Reads until `n` bytes came or the stream failed (then "<error>" ends the text).
std::string ReadText(Stream& s, size_t n, const Context& ctx = Background()) {
  std::string out;
  Bytes buf(n);
  while (out.size() < n) {
    // Asking for no more than the missing bytes leaves later data in the stream for the next call.
    // ReadClientHello depends on this when it reads a header and then its body.
    IoResult r = s.Read(ctx, std::span(buf).first(n - out.size()));
    // Text that arrived earlier stays in front of the error, so a caller can match either part in
    // one string.
    if (r.err) return out + "<" + r.err.Message() + ">";
    out.append(buf.begin(), buf.begin() + static_cast<long>(r.n));
  }
  return out;
}

TEST(TlsTest, ClientAgainstOpenSslServerVerifiesChainAndName) {
  struct Case {
    const char* name;
    LeafOptions leaf;
    std::string server_name;
    bool trust_ca;     // RootCAs holds the test authority (else the system store)
    bool skip_verify;  // InsecureSkipVerify
    // Copied unchanged into MaxVersion; the "TLS 1.2" case is the one that sets a value other than
    // 0.
    int max_version;
    std::string error;  // empty: the handshake succeeds and data flows
  } cases[] = {
      {"authority's certificate, by name", {}, "localhost", true, false, 0, ""},
      {"authority's certificate, by address", {}, "127.0.0.1", true, false, 0, ""},
      {"TLS 1.2", {}, "localhost", true, false, TLS1_2_VERSION, ""},
      {"another host name",
       {},
       "db.example.com",
       true,
       false,
       0,
       "tls: failed to verify certificate: hostname mismatch"},
      {"certificate for another host",
       {.san = "DNS:db.example.com"},
       "localhost",
       true,
       false,
       0,
       "tls: failed to verify certificate: hostname mismatch"},
      {"another address",
       {},
       "127.0.0.2",
       true,
       false,
       0,
       "tls: failed to verify certificate: IP address mismatch"},
      {"expired",
       {.expired = true},
       "localhost",
       true,
       false,
       0,
       "tls: failed to verify certificate: certificate has expired"},
      {"self-signed",
       {.self_signed = true},
       "localhost",
       true,
       false,
       0,
       "tls: failed to verify certificate: self-signed certificate"},
      {"self-signed, not verified", {.self_signed = true}, "localhost", true, true, 0, ""},
      {"expired for another host, not verified",
       {.san = "DNS:x.example", .expired = true},
       "localhost",
       false,
       true,
       0,
       ""},
      {"unknown authority",
       {},
       "localhost",
       false,
       false,
       0,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaf options are fixed when the certificate is made, so each case needs its own keys and its
    // own server.
    Result<Pki> pki = MakeTestPki(c.leaf);
    ASSERT_TRUE(pki) << pki.error().Message();
    auto server = OpenSslServer::Start(pki->server_cert_pem, pki->server_key_pem);
    ASSERT_TRUE(server) << server.error().Message();
    TlsConfig cfg;
    // Without trust_ca the pool stays unset. The test authority is then unknown, and the handshake
    // can succeed only with skip_verify.
    if (c.trust_ca) cfg.RootCAs = Pool(pki->ca_cert_pem);
    cfg.ServerName = c.server_name;
    cfg.InsecureSkipVerify = c.skip_verify;
    cfg.MaxVersion = c.max_version;
    Result<std::unique_ptr<Stream>> tls =
        TlsClient(Background(), DialOrNull((*server)->Address()), cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(tls);
      EXPECT_EQ(tls.error().Message(), c.error);
      // A failed result holds no stream, so the data exchange below must be skipped.
      continue;
    }
    ASSERT_TRUE(tls) << tls.error().Message();
    ASSERT_FALSE((*tls)->Write(Background(), B("hello\n")).err);
    // The server sends the line back reversed with its newline still last: "hello\n" returns as
    // "olleh\n", 6 bytes. This shows that data passed both ways through the session.
    EXPECT_EQ(ReadText(**tls, 6), "olleh\n");
    EXPECT_FALSE((*tls)->Close());
  }
}

TEST(TlsTest, ClientCertificateIsPresentedWhenTheServerAsksForOne) {
  Result<Pki> pki = MakeTestPki();
  // A second call supplies the client's identity and its authority. The server is given that
  // authority to check clients, while the client checks the server against the first one.
  Result<Pki> client = MakeTestPki({.client = true});
  ASSERT_TRUE(pki && client);
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/tls_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ca_file = std::string(dir) + "/client-ca.pem";
  ASSERT_TRUE(agent::test::peers::WriteFile(ca_file, client->ca_cert_pem));
  // With openssl s_server, capital -Verify makes a client certificate mandatory, whereas
  // lower-case -verify merely requests one. The number is the verification depth.
  auto server = OpenSslServer::Start(pki->server_cert_pem, pki->server_key_pem,
                                     {"-Verify", "1", "-CAfile", ca_file});
  ASSERT_TRUE(server) << server.error().Message();

  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    TlsConfig cfg;
    cfg.RootCAs = Pool(pki->ca_cert_pem);
    cfg.ServerName = "localhost";
    if (present) cfg.Certificates = {{client->server_cert_pem, client->server_key_pem}};
    Result<std::unique_ptr<Stream>> tls =
        TlsClient(Background(), DialOrNull((*server)->Address()), cfg);
    // Under TLS 1.3 the server's refusal arrives after the client's side of the handshake.
    std::string got = "<handshake failed>";
    // A write may succeed before the refusal has arrived, in which case the following read reports
    // it. If the handshake or the write itself fails, the placeholder text stays and neither
    // expectation below matches it.
    if (tls && !(*tls)->Write(Background(), B("hi\n")).err) got = ReadText(**tls, 3);
    if (present) {
      EXPECT_EQ(got, "ih\n");
    } else {
      EXPECT_THAT(got, HasSubstr("certificate required"));
    }
  }
  std::filesystem::remove_all(dir);
}

// A peer of our own: accepts one connection and runs `serve` on it.
struct Peer {
  std::unique_ptr<Listener> listener;
  WaitGroup done;

  // Port 0 lets the kernel pick a free port, which tests read back through listener->Addr(). The
  // callback runs on another task, so whatever it captures by reference must outlive this Peer.
  explicit Peer(std::function<void(std::unique_ptr<Stream>)> serve) {
    Result<std::unique_ptr<Listener>> l = Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener = std::move(*l);
    // Counted before the task starts; otherwise the destructor's Wait could return while the task
    // still uses this object.
    done.Add();
    Listener* lp = listener.get();
    EXPECT_FALSE(Go("tls-test-peer", [this, lp, serve = std::move(serve)] {
      Result<std::unique_ptr<Stream>> s = lp->Accept(Background());
      // A failed accept, such as one ended by closing the listener, skips the callback but still
      // reaches Done, so the destructor does not hang.
      if (s) serve(std::move(*s));
      done.Done();
    }));
  }
  // Closes the listener first to release a task still waiting in Accept, then waits for the
  // callback. A callback blocked on its connection must be released by the client's side, or this
  // never returns.
  ~Peer() {
    listener->Close();
    done.Wait();
  }
};

// Reads the client's first record, so that closing after it is a clean close, not a reset.
void ReadClientHello(Stream& s) {
  // A TLS record starts with five bytes: one for the type, two for the version and two for the
  // body length, high byte first.
  const std::string header = ReadText(s, 5);
  if (header.size() != 5) return;
  // The casts keep bytes of 0x80 and above from turning negative where char is signed. Length
  // bytes 0x01 0xF4 give 256 | 244 = 500; with a sign-extended second byte the result would be
  // -12.
  ReadText(s, (static_cast<uint8_t>(header[3]) << 8) | static_cast<uint8_t>(header[4]));
}

TEST(TlsTest, HandshakeFailuresFromPlainPeers) {
  TlsConfig cfg;
  cfg.ServerName = "localhost";
  {
    SCOPED_TRACE("the peer closes: the bare end of stream, for the caller to explain");
    Peer peer([](std::unique_ptr<Stream> s) {
      ReadClientHello(*s);
      s->Close();
    });
    Result<std::unique_ptr<Stream>> tls =
        TlsClient(Background(), DialOrNull(peer.listener->Addr()), cfg);
    ASSERT_FALSE(tls);
    // Compares the error value itself, so wrapping it with a "tls:" prefix would fail here.
    EXPECT_EQ(tls.error(), EndOfStream()) << tls.error().Message();
  }
  {
    SCOPED_TRACE("the peer answers in plain text");
    Peer peer([](std::unique_ptr<Stream> s) {
      ReadClientHello(*s);
      // The client parses this text as a record header: 'H' lands in the type byte and "TT" in the
      // version bytes, hence the version error expected below.
      s->Write(Background(), B("HTTP/1.1 400 Bad Request\r\n\r\n"));
      ReadText(*s, 1);  // until the client goes
    });
    Result<std::unique_ptr<Stream>> tls =
        TlsClient(Background(), DialOrNull(peer.listener->Addr()), cfg);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().Message(), "tls: wrong version number");
  }
  {
    SCOPED_TRACE("neither a name nor skipped verification");
    // The peer sends nothing, so the error expected below has to come from the client's own check
    // of its configuration.
    Peer peer([](std::unique_ptr<Stream> s) { ReadText(*s, 1); });
    Result<std::unique_ptr<Stream>> tls =
        TlsClient(Background(), DialOrNull(peer.listener->Addr()), TlsConfig{});
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().Message(),
              "tls: either ServerName or InsecureSkipVerify must be specified");
  }
}

TEST(TlsTest, HandshakeEndsWithTheContextWhenThePeerIsSilent) {
  // The requested megabyte is far more than the client's first message, so the peer keeps reading
  // and never answers.
  Peer peer([](std::unique_ptr<Stream> s) { ReadText(*s, 1 << 20); });
  TlsConfig cfg;
  cfg.ServerName = "localhost";
  auto [ctx, cancel] = WithTimeout(Background(), 100 * kMillisecond);
  const auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Stream>> tls = TlsClient(ctx, DialOrNull(peer.listener->Addr()), cfg);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error(), DeadlineExceeded());
  // The bound is loose on purpose: a slow machine can pass 100 ms by a wide margin, while a
  // handshake that ignores its context would not end at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  cancel();
}

TEST(TlsTest, OurServerAndClientCarryLargeWritesBothWaysAndClose) {
  Result<Pki> pki = MakeTestPki();
  ASSERT_TRUE(pki);
  TlsConfig server_cfg;
  server_cfg.Certificates = {{pki->server_cert_pem, pki->server_key_pem}};
  // Larger than a socket buffer and many records: the writer and reader must take turns.
  std::string big(3 << 20, 'x');
  // Puts a changing letter every 4099 bytes: 'a' at 0, 'r' at 4099 (4099 % 26 = 17), 'i' at 8198.
  // A lost, repeated or swapped block then shows up in the comparison, which a uniform text could
  // hide.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  // Captures server_cfg by reference, which holds because it is declared before the peer and so
  // destroyed after the peer's task has finished.
  Peer peer([&](std::unique_ptr<Stream> s) {
    Result<std::unique_ptr<Stream>> tls = TlsServer(Background(), std::move(s), server_cfg);
    ASSERT_TRUE(tls) << tls.error().Message();
    // Echo everything back as it comes, reading and writing on one task.
    Bytes buf(64 * 1024);
    for (;;) {
      IoResult r = (*tls)->Read(Background(), buf);
      if (r.err) {
        EXPECT_EQ(r.err, EndOfStream());  // the client's closing alert
        return;
      }
      ASSERT_FALSE((*tls)->Write(Background(), std::span(buf).first(r.n)).err);
    }
  });
  TlsConfig cfg;
  cfg.RootCAs = Pool(pki->ca_cert_pem);
  cfg.ServerName = "localhost";
  Result<std::unique_ptr<Stream>> tls =
      TlsClient(Background(), DialOrNull(peer.listener->Addr()), cfg);
  ASSERT_TRUE(tls) << tls.error().Message();
  Stream& client = **tls;

  Bytes nothing(8);
  // The server has echoed nothing yet, so an immediate read must report zero bytes.
  EXPECT_EQ(client.ReadNow(nothing).n, 0u);
  WaitGroup writing;
  writing.Add();
  // Writing needs its own task. The echoing peer stops reading while its write is blocked, so a
  // client that sent all 3 MiB before reading could leave both sides waiting for each other.
  ASSERT_FALSE(Go("tls-test-writer", [&] {
    EXPECT_EQ(client.Write(Background(), B(big)).n, big.size());
    writing.Done();
  }));
  EXPECT_EQ(ReadText(client, big.size()), big);
  // The writer uses the stream, the text and the wait group by reference, so it must finish before
  // the stream is closed.
  writing.Wait();
  EXPECT_EQ(client.RemoteAddr(), peer.listener->Addr());
  EXPECT_FALSE(client.Close());
  // A second close and a read after closing both report ErrClosed. Is is used here, so the error
  // need not be the bare value.
  EXPECT_TRUE(Is(client.Close(), ErrClosed()));
  EXPECT_TRUE(Is(client.Read(Background(), nothing).err, ErrClosed()));
}

TEST(TlsTest, CertPoolRefusesTextWithoutCertificates) {
  // The last text has proper PEM markers but a body too short to be a certificate, so recognising
  // the markers alone is not enough.
  for (const char* pem : {"", "not a certificate",
                          "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    SCOPED_TRACE(pem);
    EXPECT_FALSE(CertPool::FromPem(pem));
  }
}

}  // namespace
}  // namespace base::net
