// Start-up of the agent program: the time from starting the process to the connect message at
// a fake management server, against starting the program for `version` alone (the cost of
// starting the process, loading its libraries and setting up the logger); and the resident
// memory after a spell of idling with no instances, against the resident memory right after
// the connect message.
//
// The idle spell is BENCH_IDLE_SECONDS (default 60).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/task.h"
#include "test/e2e/agent_process.h"
#include "test/peers/management_server.h"
#include "test/peers/pki.h"
#include "test/peers/token_server.h"

namespace {

namespace fs = std::filesystem;
using agent::test::e2e::AgentProcess;
namespace peers = agent::test::peers;

// Upper bound for each wait on an agent process: for its connect message and for its exit.
constexpr base::Duration kLong = base::Duration::FromSeconds(30);

// A configuration folder for an agent with no instances, and the servers it talks to.
struct Setup {
  fs::path dir;
  std::unique_ptr<peers::ManagementServer> server;
  std::unique_ptr<peers::TokenServer> tokens;
  // Handed to every agent process a benchmark starts; it leads the process to the configuration in
  // dir.
  std::map<std::string, std::string> env;

  // Returns null as soon as a step fails; the half-built Setup is then destroyed, which also
  // removes a folder already made.
  static std::unique_ptr<Setup> Make() {
    auto s = std::make_unique<Setup>();
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/bench_startup.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return nullptr;
    s->dir = tmpl;
    auto pki = peers::MakeTestPki();
    if (!pki) return nullptr;
    // Both servers start from the same PKI, whose CA certificate is written to ca.pem below, and
    // the token expected here is the one the token server is set to give.
    auto server = peers::ManagementServer::Start(*pki, {.token = "t0k"});
    auto tokens = peers::TokenServer::Start(*pki);
    if (!server || !tokens) return nullptr;
    s->server = std::move(*server);
    s->tokens = std::move(*tokens);
    s->tokens->SetToken("t0k");
    std::ofstream(s->dir / "ca.pem") << pki->ca_cert_pem;
    std::ofstream(s->dir / "ykt-agent-config.yaml")
        << "server:\n  grpcAddress: " << s->server->address() << "\n"
        << "token:\n  URL: " << s->tokens->url() << "\n  clientID: bench\n"
        << "  clientSecret: s3cret\n"
        << "tls:\n  trustedCerts: " << (s->dir / "ca.pem").string() << "\n";
    // HOME points at the temporary folder too, so files the agent puts under its home directory go
    // away with it.
    s->env = {{"CONFIG_AGENT_CONFIG_PATH", s->dir.string()},
              {"HOME", s->dir.string()},
              {"CONFIG_LOG_LEVEL", "warn"}};
    return s;
  }
  // The servers are shut down before the join, which would otherwise wait on tasks of servers
  // still running; the folder goes last.
  ~Setup() {
    server.reset();
    tokens.reset();
    base::JoinAllTasks();
    fs::remove_all(dir);
  }

  // Waits for the connect message of the agent started at `started`; the time it took.
  std::optional<double> SecondsToConnect(std::chrono::steady_clock::time_point started,
                                         size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + kLong.Chrono();
    for (;;) {
      const auto messages = server->Messages();
      // Messages below index `before` were there before this agent started. With before = 2 and 3
      // messages, only index 2 is examined.
      for (size_t i = before; i < messages.size(); ++i) {
        if (messages[i].message.has_connect()) {
          // Uses the arrival time recorded with the message, so a delay in noticing it here
          // doesn't lengthen the result.
          return std::chrono::duration<double>(messages[i].at - started).count();
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      // Wakes for one message more than already examined, or after 100 ms so that the deadline is
      // checked again.
      server->WaitForMessages(messages.size() + 1, base::Duration::FromMillis(100));
    }
  }
};

// The measured time runs until the process has exited with status 0, so it includes its shutdown.
void BM_StartVersionOnly(benchmark::State& state) {
  auto setup = Setup::Make();
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto agent = AgentProcess::Start({"version"}, setup->env);
    if (!agent || (*agent)->Wait(kLong) != 0) {
      state.SkipWithError("version failed");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}
// Each repetition runs the function anew with its own servers and one process start; only
// statistics over the nine are reported.
BENCHMARK(BM_StartVersionOnly)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_StartToConnectMessage(benchmark::State& state) {
  auto setup = Setup::Make();
  for (auto _ : state) {
    // Counted before the process starts, so its connect message can't fall below the index where
    // the search begins.
    const size_t before = setup->server->MessageCount();
    const auto started = std::chrono::steady_clock::now();
    auto agent = AgentProcess::Start({"console"}, setup->env);
    std::optional<double> took = agent ? setup->SecondsToConnect(started, before) : std::nullopt;
    if (!took) {
      state.SkipWithError("no connect message");
      break;
    }
    state.SetIterationTime(*took);
    // The reported time is the one set above; the pause keeps stopping the agent out of the CPU
    // time as well.
    state.PauseTiming();
    (*agent)->Signal(SIGTERM);
    (*agent)->Wait(kLong);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToConnectMessage)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_IdleResidentMemory(benchmark::State& state) {
  const char* env = std::getenv("BENCH_IDLE_SECONDS");
  // Text that isn't a number gives 0, which means no idle spell.
  const int idle = env ? std::atoi(env) : 60;
  auto setup = Setup::Make();
  for (auto _ : state) {
    const size_t before = setup->server->MessageCount();
    auto agent = AgentProcess::Start({"console"}, setup->env);
    // Only success matters here; the returned seconds are dropped, as the message merely marks
    // when to take the first reading.
    if (!agent || !setup->SecondsToConnect(std::chrono::steady_clock::now(), before)) {
      state.SkipWithError("no connect message");
      break;
    }
    const auto at_connect = agent::test::e2e::ResidentKiB((*agent)->pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle));  // the idle spell being measured
    const auto after_idle = agent::test::e2e::ResidentKiB((*agent)->pid());
    (*agent)->Signal(SIGTERM);
    (*agent)->Wait(kLong);
    // Checked after the agent has been stopped, so a missing reading leaves no process running.
    if (!at_connect || !after_idle) {
      state.SkipWithError("no resident memory figure");
      break;
    }
    state.counters["rss_at_connect_KiB"] = static_cast<double>(*at_connect);
    state.counters["rss_after_idle_KiB"] = static_cast<double>(*after_idle);
    // Growth shows as a value above 1: 40000 KiB at connect and 42000 KiB after idling give 1.05.
    state.counters["idle_vs_connect"] =
        static_cast<double>(*after_idle) / static_cast<double>(*at_connect);
  }
}
// With the default spell, the five repetitions sleep 300 seconds in total.
BENCHMARK(BM_IdleResidentMemory)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
