// Throughput of the link to the management server: messages per second from producer tasks
// through the outgoing queue and the link's sender to a real server over TLS with gzip, for
// ping-sized and 64 KiB messages. The baseline sends the same messages on one Connect stream
// with a plain gRPC client (same TLS, same gzip, same server) in the same run; the ratio of
// the two rates is the link's overhead (queue hand-over, UTF-8 check, one task per side) less
// what it gains by gathering small messages into shared frames while more wait.

#include <benchmark/benchmark.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "pkg/config/config.h"
#include "pkg/helpers/logger.h"
#include "pkg/proto/message_id.h"
#include "pkg/services/comm/service.h"
#include "test/peers/management_server.h"
#include "test/peers/pki.h"
#include "test/peers/token_server.h"

namespace {

using agent::services::comm::OutgoingMessage;
namespace peers = agent::test::peers;

constexpr int kProducers = 4;
const base::Duration kWait = base::Duration::FromSeconds(120);

// A ping-sized message (range 0) or one carrying 64 KiB of random letters (range 1), which
// gzip shrinks to about three quarters.
OutgoingMessage MakeMessage(bool large) {
  AgentMessage m = agent::proto::NewAgentMessage();
  if (large) {
    std::mt19937 rng(7);
    std::string text(64 << 10, ' ');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    m.mutable_connect()->set_name(std::move(text));
  } else {
    m.mutable_ping()->mutable_sent_at()->set_seconds(1700000000);
  }
  return std::make_shared<const AgentMessage>(std::move(m));
}

// One server, token endpoint and link for the whole run.
struct Fixture {
  Fixture() {
    grpc_init();
    agent::helpers::SetProcessWriter(nullptr);  // no console records in the figures
    // The agent's default level: the per-message trace records (the whole message as text)
    // are not built, as in a running agent.
    agent::helpers::SetMinLevel(agent::helpers::Level::kInfo);
    pki = *peers::MakeTestPki();
    server =
        std::move(*peers::ManagementServer::Start(pki, {.token = "t", .keep_messages = false}));
    tokens = std::move(*peers::TokenServer::Start(pki));
    tokens->SetToken("t");
    char dir[] = "/tmp/bench_link_XXXXXX";
    ca_dir = mkdtemp(dir);
    ca_file = ca_dir + "/ca.pem";
    std::ofstream(ca_file) << pki.ca_cert_pem;
    agent::config::Config cfg;
    cfg.Server.Address = server->address();
    cfg.Token.URL = tokens->url();
    cfg.Token.ClientID = "bench";
    cfg.Token.ClientSecret = "secret";
    link =
        *agent::services::comm::New(cfg, {agent::services::comm::WithServerCertificate(ca_file)});
    link->Start(base::Background());
    server->WaitForStreams(1, kWait);
  }
  ~Fixture() {
    link->Stop(base::Background());
    std::remove(ca_file.c_str());
    rmdir(ca_dir.c_str());
  }

  peers::Pki pki;
  std::unique_ptr<peers::ManagementServer> server;
  std::unique_ptr<peers::TokenServer> tokens;
  std::string ca_dir, ca_file;
  std::shared_ptr<agent::services::comm::Service> link;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();  // lives to the end of the process
  return *f;
}

void BM_Link(benchmark::State& state) {
  Fixture& f = Shared();
  const bool large = state.range(0) == 1;
  const int per_producer = large ? 50 : 2000;
  const OutgoingMessage msg = MakeMessage(large);
  auto out = f.link->Outgoing();
  for (auto _ : state) {
    const size_t target = f.server->MessageCount() + size_t{kProducers} * per_producer;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < per_producer; ++i) (void)out.Send(base::Background(), msg);
      });
    }
    for (auto& t : producers) t.join();
    if (!f.server->WaitForMessages(target, kWait)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kProducers * per_producer);
  state.SetBytesProcessed(state.iterations() * kProducers * per_producer * msg->ByteSizeLong());
}

void BM_PlainClient(benchmark::State& state) {
  Fixture& f = Shared();
  const bool large = state.range(0) == 1;
  const int count = kProducers * (large ? 50 : 2000);
  const OutgoingMessage msg = MakeMessage(large);
  grpc::ChannelArguments args;
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = f.pki.ca_cert_pem;
  auto stub = AgentService::NewStub(
      grpc::CreateCustomChannel(f.server->address(), grpc::SslCredentials(ssl), args));
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer t");
  auto stream = stub->Connect(&ctx);
  for (auto _ : state) {
    const size_t target = f.server->MessageCount() + count;
    for (int i = 0; i < count; ++i) stream->Write(*msg);
    if (!f.server->WaitForMessages(target, kWait)) state.SkipWithError("messages lost");
  }
  stream->WritesDone();
  (void)stream->Finish();
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * msg->ByteSizeLong());
}

BENCHMARK(BM_PlainClient)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Link)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
