/*
 * Exercises a Service end to end without systemd: real unit files go into a temporary folder, and
 * a small shell script takes the place of `systemctl`. The fixture fills a Host with both paths
 * and a recording log, and builds each Service from it. Control actions are judged by their error
 * text, the unit file on disk and the argument lines the script wrote down. Run is judged by the
 * calls the fake program saw, the log records and the datagrams that reach a local notification
 * socket.
 */
#include "pkg/service/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"

namespace agent::service {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so TakeCalls yields an empty list when no
// `systemctl` call was made.
std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lock is needed because a test may call Run on a second thread; records() hands out a copy
// taken under it.
class RecordingLog final : public SystemLog {
 public:
  void Info(std::string_view text) override { Add("info: " + std::string(text)); }
  void Error(std::string_view text) override { Add("error: " + std::string(text)); }
  std::vector<std::string> records() {
    base::MutexLock lock(&mu_);
    return records_;
  }

 private:
  void Add(std::string r) {
    base::MutexLock lock(&mu_);
    records_.push_back(std::move(r));
  }
  base::Mutex mu_;
  std::vector<std::string> records_ ABSL_GUARDED_BY(mu_);
};

// Both results are read without any guard of their own by the test, so they are set before Run is
// called. The recorded calls add up over several runs of the same program.
class Program final : public Interface {
 public:
  base::Error Start(Service&) override {
    base::MutexLock lock(&mu_);
    calls_.push_back("Start");
    return start_err;
  }
  base::Error Stop(Service&) override {
    base::MutexLock lock(&mu_);
    calls_.push_back("Stop");
    return stop_err;
  }
  std::vector<std::string> calls() {
    base::MutexLock lock(&mu_);
    return calls_;
  }
  base::Error start_err;
  base::Error stop_err;

 private:
  base::Mutex mu_;
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mu_);
};

// A temporary unit folder and a fake `systemctl` that records each call's arguments as one
// line and fails (exit 1, a complaint on stderr) for a verb named in the file "fail".
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/service_test.XXXXXX";
    // mkdtemp replaces the X's in place, so the template is a writable array and dir_ is taken
    // from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "units");
    const fs::path script = dir_ / "systemctl";
    // The call is recorded before the verb is checked, so a failing call still shows up in
    // "calls". grep -x matches the whole line, and its complaint about an absent "fail" file is
    // discarded, which lets every verb succeed by default. The temporary stream closes at the end
    // of the statement, so the script is complete before it is run.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$*\" >> '" << (dir_ / "calls").string() << "'\n"
                          << "if grep -qx \"$1\" '" << (dir_ / "fail").string()
                          << "' 2>/dev/null; then echo \"Failed to $1 unit: Access denied\" >&2; "
                             "exit 1; fi\n";
    // The script is executed directly, so it needs the execute permission.
    fs::permissions(script, fs::perms::owner_all);
    host_.UnitDir = (dir_ / "units").string();
    host_.Systemctl = script.string();
    // The space in the path makes the expected ExecStart line show quoting.
    host_.Executable = "/opt/zarvo helmix/agent";
    host_.Log = log_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The service gets a copy of host_, so a later change to host_ takes effect only in a service
  // made after it.
  std::unique_ptr<Service> Make() {
    auto s = New(&program_, DefaultConfig(), host_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  static Config DefaultConfig() {
    return Config{.Name = "zarvo-helmix-agent",
                  .DisplayName = "Zarvo Helmix Agent",
                  .Description = "Agent for Zarvo Helmix",
                  .Arguments = {"service"},
                  .Option = {{"OnFailure", "restart"}}};
  }
  // The calls made since the last look.
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> calls;
    std::istringstream in(Read(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    // Removing the record makes the next look start empty; removing a file that is not there is no
    // error.
    fs::remove(dir_ / "calls");
    return calls;
  }
  // Opening the file truncates it, so only the verb named last fails.
  void FailVerb(const std::string& verb) { std::ofstream(dir_ / "fail") << verb << "\n"; }

  fs::path dir_;
  Host host_;
  Program program_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
};

using Calls = std::vector<std::string>;

TEST_F(ServiceTest, InstallWritesTheUnitAndUninstallRemovesIt) {
  auto svc = Make();
  const fs::path unit = dir_ / "units" / "zarvo-helmix-agent.service";
  ASSERT_EQ(svc->UnitPath(), unit.string());

  EXPECT_FALSE(Control(*svc, "install"));
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(TakeCalls(), (Calls{"daemon-reload", "enable zarvo-helmix-agent.service"}));
  EXPECT_EQ(Read(unit),
            "# Agent for Zarvo Helmix\n"
            "[Unit]\n"
            "Description=Zarvo Helmix Agent\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "StartLimitIntervalSec=10\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/zarvo helmix/agent\" service\n"
            "Restart=on-failure\n"
            "RestartSec=1\n"
            "SyslogIdentifier=zarvo-helmix-agent\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // Installing over an existing unit fails and leaves it alone.
  base::Error err = Control(*svc, "install");
  EXPECT_EQ(err.Message(),
            "Failed to install Zarvo Helmix Agent: unit file " + unit.string() + " already exists");
  // No call at all shows that the existing file was noticed before `systemctl` was involved.
  EXPECT_TRUE(TakeCalls().empty());

  EXPECT_FALSE(Control(*svc, "uninstall"));
  EXPECT_EQ(TakeCalls(), (Calls{"disable zarvo-helmix-agent.service", "daemon-reload"}));
  EXPECT_FALSE(fs::exists(unit));

  err = Control(*svc, "uninstall");
  EXPECT_EQ(err.Message(), "Failed to uninstall Zarvo Helmix Agent: unit file " + unit.string() +
                               " does not exist");
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(ServiceTest, ControlRunsSystemctlWithTheUnit) {
  auto svc = Make();
  for (const std::string action : {"start", "stop", "restart"}) {
    EXPECT_FALSE(Control(*svc, action)) << action;
    EXPECT_EQ(TakeCalls(), Calls{action + " zarvo-helmix-agent.service"});
  }
  // "reload" is a verb `systemctl` itself knows, but it is not in ControlAction, so it must be
  // refused without a call.
  EXPECT_EQ(Control(*svc, "reload").Message(), "Unknown action reload");
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(ServiceTest, SystemctlFailuresAreReported) {
  auto svc = Make();
  FailVerb("start");
  EXPECT_EQ(Control(*svc, "start").Message(),
            "Failed to start Zarvo Helmix Agent: " + host_.Systemctl +
                " start zarvo-helmix-agent.service: exit status 1: Failed to start unit: "
                "Access denied");

  // An install that cannot enable the unit leaves no unit file behind.
  FailVerb("enable");
  // Drops the record of the failed start, so that the comparison below sees only the install's
  // calls.
  TakeCalls();
  base::Error err = Control(*svc, "install");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("enable zarvo-helmix-agent.service: exit status 1"),
            std::string::npos)
      << err.Message();
  EXPECT_FALSE(fs::exists(svc->UnitPath()));
  // The first reload follows the writing of the unit; the second, after the failed enable, makes
  // the manager forget the removed file.
  EXPECT_EQ(TakeCalls(),
            (Calls{"daemon-reload", "enable zarvo-helmix-agent.service", "daemon-reload"}));

  // A missing systemctl is a failure too, not a crash or a shell message.
  host_.Systemctl = (dir_ / "missing").string();
  // A new service is needed because the old one still holds the previous `systemctl` path.
  svc = Make();
  err = Control(*svc, "stop");
  EXPECT_EQ(err.Message(), "Failed to stop Zarvo Helmix Agent: " + host_.Systemctl +
                               " stop zarvo-helmix-agent.service: No such file or directory");
}

// Doubling alone needs no quotes: 50% becomes 50%%. A backslash forces quotes and is escaped
// within them. An empty argument must become a pair of quotes or it would vanish from the command
// line, and a lone semicolon would otherwise separate two commands.
TEST(QuoteExecArgTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/agent", "/usr/bin/agent"},
      {"service", "service"},
      {"/opt/a b/agent", "\"/opt/a b/agent\""},
      {"", "\"\""},
      {"50%", "50%%"},
      {"$HOME", "$$HOME"},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {";", "\";\""},
      {"tab\there", "\"tab\\there\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteExecArg(in), want) << in;
}

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
 public:
  // The socket is bound before NOTIFY_SOCKET is set, and the object must exist before Run begins,
  // so the first notification has somewhere to go.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  // The socket's file stays in the temporary folder until TearDown removes it.
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // The next datagram (waits for it).
  std::string Next() {
    char buf[256];
    // Datagrams keep their boundaries, so one recv gives one notification, cut at 256 bytes.
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST_F(ServiceTest, RunStartsWaitsForTheInterruptAndStops) {
  NotifySocket manager(dir_ / "notify");
  auto svc = Make();
  auto [interrupted, interrupt] = base::WithCancel(base::Background());
  // Starts out as an error, so the check after the join passes only if Run really returned
  // success.
  base::Error run_err = base::New("not run");
  std::thread runner([&, interrupted = interrupted] { run_err = svc->Run(interrupted); });
  // Waiting for readiness first means Start has already been recorded when the calls are compared.
  EXPECT_EQ(manager.Next(), "READY=1");
  EXPECT_EQ(program_.calls(), Calls{"Start"});
  interrupt();
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  // Only after the join may run_err be read, since the other thread writes it.
  runner.join();
  EXPECT_FALSE(run_err);
  EXPECT_EQ(program_.calls(), (Calls{"Start", "Stop"}));
  EXPECT_EQ(log_->records(),
            (Calls{"info: Zarvo Helmix Agent started", "info: Zarvo Helmix Agent stopped"}));
}

TEST_F(ServiceTest, RunReportsFailures) {
  auto svc = Make();
  program_.start_err = base::New("no config");
  auto [interrupted, interrupt] = base::WithCancel(base::Background());
  // The context has not ended here, so returning at all shows that a failed Start skips the wait.
  EXPECT_EQ(svc->Run(interrupted).Message(), "no config");
  EXPECT_EQ(program_.calls(), Calls{"Start"});  // not stopped, not waited for

  program_.start_err = nullptr;
  program_.stop_err = base::New("stuck");
  // With the context already ended, the next Run passes straight from Start to Stop and needs no
  // second thread.
  interrupt();
  EXPECT_EQ(svc->Run(interrupted).Message(), "stuck");
  EXPECT_EQ(program_.calls(), (Calls{"Start", "Start", "Stop"}));
  EXPECT_EQ(log_->records(), (Calls{"error: Zarvo Helmix Agent failed to start: no config",
                                    "info: Zarvo Helmix Agent started",
                                    "error: Zarvo Helmix Agent failed to stop: stuck"}));
}

// A start that fails because a stop was asked for meanwhile is an orderly end.
TEST_F(ServiceTest, AStartEndedByAStopIsNoFailure) {
  auto svc = Make();
  // The error is wrapped with %w, so Run has to look through the chain rather than compare the
  // outer message.
  program_.start_err = base::Errorf("during registration: %w", StoppedWhileStarting());
  auto [interrupted, interrupt] = base::WithCancel(base::Background());
  EXPECT_FALSE(svc->Run(interrupted));
  EXPECT_EQ(program_.calls(), Calls{"Start"});
  EXPECT_EQ(log_->records(), Calls{"info: Zarvo Helmix Agent stopped while starting"});
}

}  // namespace
}  // namespace agent::service
