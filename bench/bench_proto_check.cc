// Cost of the UTF-8 check that runs before every message to the server is sent, as a ratio to
// encoding the same message (which the sender does anyway). Also the sender's whole work per
// message before it writes: checking and then having gRPC encode the message (two encodings),
// against encoding it once for the wire and checking those bytes.
#include <benchmark/benchmark.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>

#include <string>

#include "pkg/proto/agent.pb.h"
#include "pkg/proto/utf8_check.h"
#include "pkg/services/comm/wire_message.h"

namespace {

// A query-result record: 20 values mixing texts, numbers, a list and a node with properties.
AgentMessage Record() {
  AgentMessage m;
  m.set_id("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  m.set_reply_for("req-1");
  auto* record = m.mutable_quorel_record();
  for (int i = 0; i < 20; ++i) {
    QuorelAnyValue* v = record->add_field_values();
    switch (i % 4) {
      case 0:
        v->mutable_simple_value()->set_string_value("name \xC3\xA9t\xC3\xA9 " + std::to_string(i));
        break;
      case 1:
        v->mutable_simple_value()->set_integer_value(i);
        break;
      case 2:
        for (int j = 0; j < 5; ++j) {
          v->mutable_list_value()->add_value()->mutable_simple_value()->set_string_value("item");
        }
        break;
      default: {
        QuorelNodeValue* node = v->mutable_node_value();
        node->add_labels("Person");
        for (int j = 0; j < 5; ++j) {
          (*node->mutable_properties())["prop" + std::to_string(j)]
              .mutable_simple_value()
              ->set_string_value("value of a property");
        }
      }
    }
  }
  return m;
}

// One metrics cycle: 50 metrics with two labels each.
AgentMessage Metrics() {
  AgentMessage m;
  m.set_id("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  for (int i = 0; i < 50; ++i) {
    Metric* metric = m.mutable_metric()->add_metrics();
    metric->set_instance_id("client:instance");
    metric->set_name("disk.used." + std::to_string(i));
    (*metric->mutable_labels())["type"] = "data";
    (*metric->mutable_labels())["path"] = "/var/lib/db/data";
    metric->set_captured_at(1700000000);
    metric->mutable_gauge()->set_value(i);
  }
  return m;
}

void BM_Encode(benchmark::State& state, AgentMessage (*make)()) {
  const AgentMessage m = make();
  for (auto _ : state) benchmark::DoNotOptimize(m.SerializeAsString());
}

void BM_CheckUtf8(benchmark::State& state, AgentMessage (*make)()) {
  const AgentMessage m = make();
  for (auto _ : state) benchmark::DoNotOptimize(agent::proto::CheckUtf8(m));
}

void BM_CheckThenGrpcEncode(benchmark::State& state, AgentMessage (*make)()) {
  const AgentMessage m = make();
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::proto::CheckUtf8(m));
    grpc::ByteBuffer bytes;
    bool own = false;
    benchmark::DoNotOptimize(grpc::SerializationTraits<AgentMessage>::Serialize(m, &bytes, &own));
  }
}

void BM_EncodeForWire(benchmark::State& state, AgentMessage (*make)()) {
  const AgentMessage m = make();
  for (auto _ : state) benchmark::DoNotOptimize(agent::services::comm::EncodeForWire(m));
}

BENCHMARK_CAPTURE(BM_CheckThenGrpcEncode, record, Record);
BENCHMARK_CAPTURE(BM_EncodeForWire, record, Record);
BENCHMARK_CAPTURE(BM_CheckThenGrpcEncode, metrics, Metrics);
BENCHMARK_CAPTURE(BM_EncodeForWire, metrics, Metrics);
BENCHMARK_CAPTURE(BM_Encode, record, Record);
BENCHMARK_CAPTURE(BM_CheckUtf8, record, Record);
BENCHMARK_CAPTURE(BM_Encode, metrics, Metrics);
BENCHMARK_CAPTURE(BM_CheckUtf8, metrics, Metrics);

}  // namespace
