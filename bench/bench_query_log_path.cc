// The query-log path as a whole: events over one loopback connection into a real query-log
// service (reading, framing, decoding, filters, the incoming queue, masking, hashing, batching,
// the transmitter), next to simdjson's bare DOM parse of the same lines in the same run.
//
// Corpus: the Java log4j2 peer logs 20,000 seeded events (queries of 150 B, 2 KiB and 20 KiB
// at 70/25/5 %, with literals and multi-byte text, 10 % at ERROR with a failure reason) through
// the agent's layout straight into a socket appender (the asynchronous wrapper drops events
// under load), and this program captures the bytes. Run: a child process replays the capture
// 10 times over one connection into the service; the DBMS id is offered first, and a drain
// takes the batches off the outgoing queue until all 200,000 executions have arrived.
//
// Figure: events per CPU-second of this process (the child writer not counted; the drain's
// serialisation of the batches measured apart and left out) over simdjson's events per
// CPU-second. The service's incoming queue is sized to hold the whole replay and its maximum
// delay is 200 ms, so that neither the overflow pause nor the 30 s wait for the last partial
// batch enters the measurement.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/services/querylog/log4j_config.h"
#include "pkg/services/querylog/service.h"
#include "simdjson.h"
#include "test/peers/log4j_peer.h"

namespace {

namespace querylog = agent::services::querylog;

constexpr int kEvents = 20000;
constexpr int kReplays = 10;

double CpuSeconds(int who) {
  rusage r{};
  getrusage(who, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string XmlAttribute(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// CPU seconds of this process's threads by name, summed.
std::map<std::string, double> ThreadCpu() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) {
        stime = std::stod(field);
        break;
      }
    }
    out[name] += (utime + stime) / tick;
  }
  return out;
}

// A loopback listener (plain sockets, one connection) that keeps everything sent to it.
int ListenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// The peer's 20,000 events as they arrive on a socket appender.
std::string CaptureCorpus(std::string* error) {
  base::Result<agent::test::peers::Log4jPeer> peer = agent::test::peers::Log4jPeer::Build();
  if (!peer) {
    *error = peer.error().Message();
    return "";
  }
  int port = 0;
  const int lfd = ListenLoopback(&port);
  if (lfd < 0) {
    *error = "cannot listen";
    return "";
  }
  std::string captured;
  std::thread reader([&] {
    const int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    std::vector<char> buf(1 << 20);
    for (;;) {
      const ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      captured.append(buf.data(), static_cast<size_t>(n));
    }
    close(c);
  });

  const std::filesystem::path config =
      std::filesystem::temp_directory_path() / ("bench-query-log-" + std::to_string(getpid()));
  std::ofstream(config)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Configuration status=\"WARN\">\n"
      << " <Appenders>\n  <Socket name=\"capture\" host=\"127.0.0.1\" port=\"" << port << "\">\n"
      << "   <JsonTemplateLayout eventTemplate=\"" << XmlAttribute(querylog::kEventTemplate)
      << "\"/>\n  </Socket>\n </Appenders>\n <Loggers>\n"
      << "  <Logger name=\"QueryLogger\" level=\"INFO\" additivity=\"false\">\n"
      << "   <AppenderRef ref=\"capture\"/>\n  </Logger>\n  <Root level=\"WARN\"/>\n"
      << " </Loggers>\n</Configuration>\n";
  base::Result<agent::test::peers::Log4jPeer::Run> run = peer->Emit(
      config.string(),
      {"--count", std::to_string(kEvents), "--seed", "2026", "--size-mix", "150:70,2048:25,20480:5",
       "--multibyte", "true", "--error-share", "0.1", "--annotation", "quorel"},
      base::Duration::FromSeconds(300));
  std::filesystem::remove(config);
  reader.join();
  close(lfd);
  if (!run || run->exit_code != 0) {
    *error = run ? run->output : run.error().Message();
    return "";
  }
  return captured;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    if (nl > from) lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

// Events per CPU-second of simdjson's DOM parse over the lines, kReplays times.
double ParseRate(const std::vector<std::string>& lines) {
  std::vector<simdjson::padded_string> padded;
  for (const std::string& l : lines) padded.emplace_back(l);
  simdjson::dom::parser parser;
  const double cpu0 = ThreadCpuSeconds();
  for (int r = 0; r < kReplays; ++r) {
    for (const simdjson::padded_string& p : padded) {
      simdjson::dom::element doc;
      if (parser.parse(p).get(doc) != simdjson::SUCCESS) return 0;
      benchmark::DoNotOptimize(doc);
    }
  }
  return static_cast<double>(padded.size()) * kReplays / (ThreadCpuSeconds() - cpu0);
}

// Connects to port and writes the corpus kReplays times; async-signal-safe calls only.
[[noreturn]] void Writer(int startFd, int port, const std::string& corpus) {
  char go = 0;
  if (read(startFd, &go, 1) != 1) _exit(3);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(4);
  for (int r = 0; r < kReplays; ++r) {
    size_t off = 0;
    while (off < corpus.size()) {
      const ssize_t n = write(fd, corpus.data() + off, corpus.size() - off);
      if (n <= 0) _exit(5);
      off += static_cast<size_t>(n);
    }
  }
  close(fd);
  _exit(0);
}

void BM_QueryLogPath(benchmark::State& state) {
  std::string error;
  const std::string corpus = CaptureCorpus(&error);
  if (corpus.empty()) {
    state.SkipWithError(("corpus capture failed: " + error).c_str());
    for (auto _ : state) {
    }
    return;
  }
  const std::vector<std::string> lines = SplitLines(corpus);
  if (lines.size() != kEvents) {
    state.SkipWithError(("captured " + std::to_string(lines.size()) + " events").c_str());
    for (auto _ : state) {
    }
    return;
  }
  const double parseRate = ParseRate(lines);

  base::Result<std::unique_ptr<base::net::Listener>> made =
      base::net::Listener::Listen("tcp4", "127.0.0.1:0");
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  std::shared_ptr<base::net::Listener> listener = std::move(*made);
  const int port = static_cast<int>(listener->Port());

  // The writer is forked before the service starts any task.
  int startPipe[2];
  if (pipe(startPipe) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t child = fork();
  if (child == 0) Writer(startPipe[0], port, corpus);
  close(startPipe[0]);

  const int64_t total = static_cast<int64_t>(kEvents) * kReplays;
  agent::events::OutgoingQueue out(200);
  auto alerts = agent::events::NewInstanceEventHandler(out, "vask-client:vask-7");
  querylog::InstanceInfoQueue dbmsIds(1);
  (void)dbmsIds.TrySend({"vask-dbms-7"});
  base::Result<std::shared_ptr<querylog::Service>> svc = querylog::New(
      out, std::to_string(port), "", false, false, "", false, "vask-client:vask-7",
      200 * base::kMillisecond, dbmsIds, alerts, nullptr,
      {querylog::WithListener(listener),
       querylog::WithIncomingQueueSize(static_cast<size_t>(total), uint64_t{4} << 30)});
  if (!svc) {
    state.SkipWithError(svc.error().Message().c_str());
    return;
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());

  std::atomic<int64_t> executions{0};
  std::atomic<int64_t> batches{0};
  std::atomic<int64_t> serialisedBytes{0};
  std::atomic<double> serialiseCpu{0};
  std::thread drain([&, ctx = ctx] {
    std::string wire;
    double cpu = 0;
    for (;;) {
      base::RecvResult<agent::events::Message> m = out.Recv(ctx);
      if (!m) break;
      if (!(*m)->has_query_log_message_list()) continue;
      const double c0 = ThreadCpuSeconds();
      (*m)->SerializeToString(&wire);
      cpu += ThreadCpuSeconds() - c0;
      serialisedBytes += static_cast<int64_t>(wire.size());
      int64_t n = 0;
      for (const QueryMessage& q : (*m)->query_log_message_list().queries()) {
        n += q.query_executions_size();
      }
      batches += 1;
      if ((executions += n) >= total) break;
    }
    serialiseCpu = cpu;
  });

  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (base::Error err = (*svc)->Start(ctx)) {
      state.SkipWithError(err.Message().c_str());
      cancel();
      drain.join();
      break;
    }
    (void)write(startPipe[1], "g", 1);
    drain.join();
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0 - serialiseCpu.load();
  const std::map<std::string, double> threads = ThreadCpu();
  close(startPipe[1]);
  cancel();
  (void)(*svc)->Stop(base::Background());
  base::JoinAllTasks();
  int status = 0;
  waitpid(child, &status, 0);

  const double pathRate = static_cast<double>(executions.load()) / cpu;
  state.counters["events"] = static_cast<double>(executions.load());
  state.counters["path_events_per_cpu_s"] = pathRate;
  state.counters["parse_events_per_cpu_s"] = parseRate;
  state.counters["ratio"] = pathRate / parseRate;
  state.counters["wall_events_per_s"] = static_cast<double>(executions.load()) / wall;
  state.counters["cpu_s"] = cpu;
  state.counters["batches"] = static_cast<double>(batches.load());
  state.counters["serialise_cpu_s"] = serialiseCpu.load();
  state.counters["serialised_MB"] = static_cast<double>(serialisedBytes.load()) / 1e6;
  state.counters["dropped"] =
      static_cast<double>((*svc)->GetDroppedIncomingBufferFull() +
                          (*svc)->GetDroppedIncomingError() + (*svc)->GetDroppedProcessingError());
  for (const auto& [name, seconds] : threads) {
    if (name.starts_with("querylog-")) state.counters[name.substr(9) + "_cpu_s"] = seconds;
  }
  state.SetLabel(std::to_string(corpus.size() / lines.size()) + " B per event average");
}

BENCHMARK(BM_QueryLogPath)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
