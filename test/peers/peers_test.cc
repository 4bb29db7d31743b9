/*
 * Tests the fake management server and the fake token server against real clients: a gRPC stub for
 * the first and libcurl for the second. Each test makes a throwaway certificate authority, starts
 * a server with it, and connects with a client that trusts a chosen authority. Because client and
 * server run concurrently, the tests wait for the server to have seen a stream, message or request
 * before they act on it or check it.
 */
#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>

#include "base/duration.h"
#include "base/task.h"
#include "test/peers/management_server.h"
#include "test/peers/pki.h"
#include "test/peers/token_server.h"

namespace agent::test::peers {
namespace {

// An upper bound for waits that normally end much sooner; reaching it fails the test.
const base::Duration kWait = base::Duration::FromSeconds(20);

// The channel connects lazily, so a wrong address or authority shows up only when a stream is
// used, not here.
std::unique_ptr<AgentService::Stub> Client(const std::string& address, const std::string& ca) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = ca;
  return AgentService::NewStub(grpc::CreateChannel(address, grpc::SslCredentials(ssl)));
}

// mutable_ping() marks the ping as present even though nothing is set in it.
AgentMessage Message(const std::string& id) {
  AgentMessage m;
  m.set_id(id);
  m.mutable_ping();
  return m;
}

class ManagementServerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests can rely on pki_ being
  // filled.
  void SetUp() override {
    auto pki = MakeTestPki();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = *pki;
  }
  // Runs after the test body has returned, when its local servers and streams are already
  // destroyed.
  void TearDown() override { base::JoinAllTasks(); }
  Pki pki_;
};

TEST_F(ManagementServerTest, RecordsMessagesAndAnswersOnTheStream) {
  auto server = ManagementServer::Start(pki_, {.token = "secret"});
  ASSERT_TRUE(server) << server.error().Message();
  auto stub = Client((*server)->address(), pki_.ca_cert_pem);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer secret");
  auto stream = stub->Connect(&ctx);
  ASSERT_TRUE(stream->Write(Message("a")));
  ASSERT_TRUE(stream->Write(Message("b")));
  // Write returning true does not mean that the server has the message yet, so the test waits
  // before it looks at the server's side.
  ASSERT_TRUE((*server)->WaitForMessages(2, kWait));

  ServerMessage out;
  out.set_id("s1");
  out.mutable_pong_message();
  ASSERT_TRUE((*server)->Send(out));
  ServerMessage in;
  ASSERT_TRUE(stream->Read(&in));
  EXPECT_EQ(in.id(), "s1");

  ASSERT_TRUE((*server)->EndStream());
  // With the stream ended, Read has nothing more to deliver and returns false; Finish then yields
  // the status that the server chose.
  EXPECT_FALSE(stream->Read(&in));
  EXPECT_TRUE(stream->Finish().ok());

  const auto got = (*server)->Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message.id(), "a");
  EXPECT_EQ(got[1].message.id(), "b");
  EXPECT_LE(got[0].at, got[1].at);
  EXPECT_EQ(got[0].stream, 1);
  EXPECT_EQ((*server)->Authorizations(), std::vector<std::string>{"Bearer secret"});
}

TEST_F(ManagementServerTest, RefusesAStreamWithoutTheToken) {
  auto server = ManagementServer::Start(pki_, {.token = "secret"});
  ASSERT_TRUE(server);
  auto stub = Client((*server)->address(), pki_.ca_cert_pem);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer wrong");
  auto stream = stub->Connect(&ctx);
  // The result is ignored on purpose: the refusal may arrive before or after this write, so either
  // value is possible.
  stream->Write(Message("a"));
  ServerMessage in;
  EXPECT_FALSE(stream->Read(&in));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ((*server)->StreamsRefused(), 1);
  EXPECT_EQ((*server)->MessageCount(), 0u);
}

TEST_F(ManagementServerTest, EndsAStreamWithAStatusAndRestartsOnTheSamePort) {
  auto server = ManagementServer::Start(pki_);
  ASSERT_TRUE(server);
  const int port = (*server)->port();
  {
    // The block limits the first stub and stream, so both are gone before the server is killed.
    auto stub = Client((*server)->address(), pki_.ca_cert_pem);
    grpc::ClientContext ctx;
    auto stream = stub->Connect(&ctx);
    // Connect returns before the server has necessarily accepted the stream, and EndStream gives
    // false when none is open.
    ASSERT_TRUE((*server)->WaitForStreams(1, kWait));
    ASSERT_TRUE((*server)->EndStream(grpc::Status(grpc::StatusCode::INTERNAL, "boom")));
    ServerMessage in;
    EXPECT_FALSE(stream->Read(&in));
    const grpc::Status st = stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "boom");
  }
  (*server)->Kill();
  // An error object that tests true means failure, so this asserts that the restart worked.
  ASSERT_FALSE((*server)->Restart());
  EXPECT_EQ((*server)->port(), port);
  auto stub = Client((*server)->address(), pki_.ca_cert_pem);
  grpc::ClientContext ctx;
  auto stream = stub->Connect(&ctx);
  ASSERT_TRUE(stream->Write(Message("again")));
  // The first stream sent no message, so a count of one can only come from "again".
  ASSERT_TRUE((*server)->WaitForMessages(1, kWait));
  // Closes the client's sending side; the server is expected to answer that with an OK status,
  // which Finish checks.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(ManagementServerTest, AClientTrustingAnotherAuthorityCannotConnect) {
  auto server = ManagementServer::Start(pki_);
  ASSERT_TRUE(server);
  // The second authority has the same name as the first but a key of its own, so the server's
  // certificate does not verify against it.
  auto other = MakeTestPki();
  ASSERT_TRUE(other);
  auto stub = Client((*server)->address(), other->ca_cert_pem);
  grpc::ClientContext ctx;
  auto stream = stub->Connect(&ctx);
  stream->Write(Message("a"));
  // A failed TLS handshake reaches the caller as UNAVAILABLE, and no stream gets as far as the
  // service.
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ((*server)->StreamsAccepted(), 0);
}

// The libcurl write callback: it may run several times for one reply, so it appends. Returning
// anything but size * n would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// POSTs `body` to `url` trusting `ca`; returns the status (0 on transport failure).
long Post(const std::string& url, const std::string& ca, const std::string& body,
          std::string* reply) {
  CURL* curl = curl_easy_init();
  // CURL_BLOB_COPY makes libcurl keep its own copy; the const_cast is there only because the
  // struct's field is a non-const pointer.
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Setting this turns the request into a POST. libcurl keeps the pointer without copying, so body
  // has to outlive the perform call.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
  long status = 0;
  // An HTTP error such as 401 still counts as CURLE_OK here, so its status is returned; only a
  // transfer that fails leaves 0.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  curl_easy_cleanup(curl);
  return status;
}

using TokenServerTest = ManagementServerTest;

TEST_F(TokenServerTest, AnswersAndRecordsRequests) {
  auto pki = MakeTestPki();
  ASSERT_TRUE(pki);
  auto server = TokenServer::Start(*pki);
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->SetToken("abc");
  std::string reply;
  EXPECT_EQ(Post((*server)->url(), pki->ca_cert_pem, "{\"x\":1}", &reply), 200);
  EXPECT_EQ(reply, "{\"token\":\"abc\"}");

  (*server)->SetReply({.status = 401, .body = "denied"});
  // Collect appends, so the first reply has to be cleared out before the string is used again.
  reply.clear();
  EXPECT_EQ(Post((*server)->url(), pki->ca_cert_pem, "{}", &reply), 401);
  EXPECT_EQ(reply, "denied");

  ASSERT_EQ((*server)->Requests(), 2);
  const auto got = (*server)->Received();
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/oauth/token");
  EXPECT_EQ(got[0].body, "{\"x\":1}");
}

TEST_F(TokenServerTest, StopReleasesAStalledRequest) {
  auto pki = MakeTestPki();
  ASSERT_TRUE(pki);
  auto server = TokenServer::Start(*pki);
  ASSERT_TRUE(server);
  (*server)->Stall(true);
  // Neither an HTTP status nor the 0 of a failed transfer, so the final check proves that Post
  // returned.
  long status = -1;
  std::string reply;
  // Post blocks while the server is stalled, hence a thread of its own.
  std::thread client([&] { status = Post((*server)->url(), pki->ca_cert_pem, "{}", &reply); });
  // Makes sure that the request is already being held when Stop is called.
  ASSERT_TRUE((*server)->WaitForRequests(1, kWait));
  (*server)->Stop();
  // Joining first makes the thread's write to status visible to the check.
  client.join();
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace agent::test::peers
