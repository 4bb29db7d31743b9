// De-chunking a 64 MiB stream of 8 KiB Vask messages that the stub server sends over loopback,
// next to reading the same bytes with a plain blocking recv loop (8 KiB at a time) in the same
// run. The transport side reads through base::net and the read-ahead socket and takes each
// message whole with dechunkMessage, as a connection does. Each iteration opens a connection,
// asks for the stream with one byte and reads until the server closes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/net/dial.h"
#include "bench/plain_recv.h"
#include "driver/internal/vask/dechunk.h"
#include "driver/internal/vask/socket_connection.h"
#include "test/peers/vask_stub.h"
#include "test/peers/vask_value.h"

namespace {

namespace stub = agent::test::peers::vask;

constexpr size_t kStreamBytes = size_t{64} << 20;
constexpr size_t kMessageBytes = 8 << 10;
constexpr size_t kMessages = kStreamBytes / kMessageBytes;

// A RECORD-like message of 8 KiB: a structure holding one list with one byte array.
std::vector<uint8_t> Stream() {
  std::vector<uint8_t> encoded;
  stub::Encode(stub::Structure(
                   0x71, {stub::List{stub::Bytes{std::vector<uint8_t>(kMessageBytes - 6, 0x5A)}}}),
               encoded);
  std::vector<uint8_t> stream;
  stream.reserve(kMessages * (encoded.size() + 4));
  for (size_t i = 0; i < kMessages; ++i) stub::AppendFramed(encoded, 0xFFFF, stream);
  return stream;
}

stub::StubServer& Server() {
  static stub::StubServer* const server = [] {
    stub::Script script;
    script.steps = {
        stub::Step::ExpectBytes(1, {stub::Reply::Bytes(Stream()), stub::Reply::Close()})};
    base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(script);
    if (!s) std::abort();
    return s->release();
  }();
  return *server;
}

size_t StreamSize() {
  static const size_t size = Stream().size();
  return size;
}

void BM_PlainRecv(benchmark::State& state) {
  const std::string addr = Server().Address();
  for (auto _ : state) {
    if (PlainRecvAll(addr) != StreamSize()) state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * StreamSize()));
}

void BM_Dechunk(benchmark::State& state) {
  std::vector<uint8_t> msg_buf(4096);
  uint64_t sum = 0;
  for (auto _ : state) {
    base::Result<std::unique_ptr<base::net::Stream>> c =
        base::net::Dial(base::Background(), "tcp", Server().Address());
    if (!c) std::abort();
    std::unique_ptr<zarvo::internal::vask::socketConnection> conn =
        zarvo::internal::vask::bufferedConnection(std::move(*c), 0);
    const uint8_t go = 1;
    if (conn->Write(base::Background(), std::span(&go, 1)).err) std::abort();
    size_t messages = 0;
    for (;;) {
      base::Result<std::span<const uint8_t>> m = zarvo::internal::vask::dechunkMessage(
          base::Background(), *conn, msg_buf, base::Duration(-1));
      if (!m) break;
      sum += (*m)[m->size() - 1];
      ++messages;
    }
    if (messages != kMessages) state.SkipWithError("short stream");
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * StreamSize()));
}

BENCHMARK(BM_PlainRecv)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dechunk)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
