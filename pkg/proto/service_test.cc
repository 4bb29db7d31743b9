// The generated service over a real loopback connection: the typed stubs, and a call by its
// bare method path with hand-encoded bytes, the way a peer built elsewhere reaches it.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/proto/agent.grpc.pb.h"

// gRPC and Abseil are system libraries built without ThreadSanitizer: the locks and atomics
// they synchronise with are invisible to it, so the calls that they make through its
// interceptors (memmove, epoll_wait, ...) look like races. Interceptor calls made from such
// libraries are ignored; this program's own accesses are still checked.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

namespace agent::proto {
namespace {

// Answers every AgentMessage with a pong naming it, and every registration message with an
// answer that authorises the agent once it asks again with a token.
class FakeServer final : public AgentService::Service {
 public:
  grpc::Status Connect(grpc::ServerContext*,
                       grpc::ServerReaderWriter<ServerMessage, AgentMessage>* stream) override {
    AgentMessage in;
    while (stream->Read(&in)) {
      ServerMessage out;
      out.set_id("re:" + in.id());
      out.mutable_pong_message();
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  }

  grpc::Status Register(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<AgentInitConfigMessage, RegisterMessage>* stream) override {
    RegisterMessage in;
    while (stream->Read(&in)) {
      AgentInitConfigMessage out;
      out.mutable_token()->set_client_id("client-" + in.register_input().name());
      out.mutable_token()->set_backoff(250);
      out.set_isauthorized(in.has_token());
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  }
};

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  static std::chrono::system_clock::time_point Deadline() {
    return std::chrono::system_clock::now() + std::chrono::seconds(20);
  }

  FakeServer service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServiceTest, ConnectStreamsBothWays) {
  auto stub = AgentService::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline());
  auto stream = stub->Connect(&ctx);
  for (const std::string id : {"one", "two"}) {
    AgentMessage out;
    out.set_id(id);
    out.mutable_ping()->mutable_sent_at()->set_seconds(1);
    ASSERT_TRUE(stream->Write(out));
    ServerMessage in;
    ASSERT_TRUE(stream->Read(&in));
    EXPECT_EQ(in.id(), "re:" + id);
    EXPECT_EQ(in.message_case(), ServerMessage::kPongMessage);
  }
  ASSERT_TRUE(stream->WritesDone());
  ServerMessage none;
  EXPECT_FALSE(stream->Read(&none));
  const grpc::Status status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_F(ServiceTest, RegisterByBarePathWithRawBytes) {
  grpc::GenericStub generic(channel_);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline());
  // Waits for the operation tagged `tag` and reports whether it succeeded.
  auto await = [&](intptr_t tag) {
    void* got = nullptr;
    bool ok = false;
    if (cq.AsyncNext(&got, &ok, Deadline()) != grpc::CompletionQueue::GOT_EVENT) return false;
    return got == reinterpret_cast<void*>(tag) && ok;
  };

  auto call = generic.PrepareCall(&ctx, "/AgentService/Register", &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(await(1));

  // register_input { name: "n" } written out by hand.
  grpc::Slice request(std::string("\x0a\x03\x22\x01n", 5));
  grpc::ByteBuffer out(&request, 1);
  call->Write(out, reinterpret_cast<void*>(2));
  ASSERT_TRUE(await(2));

  grpc::ByteBuffer in;
  call->Read(&in, reinterpret_cast<void*>(3));
  ASSERT_TRUE(await(3));
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(in.Dump(&slices).ok());
  std::string bytes;
  for (const grpc::Slice& s : slices)
    bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  // token { client_id: "client-n" backoff: 250 }, not authorised (false is not written).
  EXPECT_EQ(bytes, std::string("\x0a\x0d\x0a\x08"
                               "client-n"
                               "\x20\xfa\x01",
                               15));

  call->WritesDone(reinterpret_cast<void*>(4));
  ASSERT_TRUE(await(4));
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(5));
  ASSERT_TRUE(await(5));
  EXPECT_TRUE(status.ok()) << status.error_message();

  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace agent::proto
