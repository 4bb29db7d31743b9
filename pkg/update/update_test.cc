/*
 * Runs the update on real files: a shell script in a temporary folder plays the running
 * executable, and the offers are further scripts signed with a key made for each test. Results are
 * read from what the update leaves behind: the folder's files, the captured log, the queued
 * alerts, the signal in the shutdown channel and the count of restarts. Host, clock and wait
 * fraction are substituted, so a fixture test neither ends its own process nor waits out real
 * seconds before the swap. A started build runs as a separate process and reports through a
 * "started" file. Some tests call replaceBinary, reloadProcess or serviceRestart directly.
 */
#include "pkg/update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/wait_testing.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"
#include "pkg/update/files.h"
#include "pkg/update/minisign/minisign.h"
#include "pkg/update/minisign/signing_key_test.h"
#include "pkg/update/reload.h"
#include "pkg/update/signature.h"

namespace agent::update {
namespace {

namespace fs = std::filesystem;
using minisign::testing::ReadFile;
using minisign::testing::SigningKey;
using minisign::testing::TempDir;
using minisign::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Differs from what the tests offer as builds, so the content of the executable tells whether a
// swap took place.
constexpr std::string_view kOldBuild = "#!/bin/sh\necho vask-7 running build\n";

// The real host, but the executable's path is the test's, a rename from one chosen name fails,
// and a service restart is only counted.
class FakeHost final : public Host {
 public:
  explicit FakeHost(std::string path) : path_(std::move(path)) {}

  base::Result<std::string> ExecutablePath() override {
    if (pathError) return pathError;
    return path_;
  }
  // Only the source name is compared. With failFrom set to "<path>.new" the move into place fails,
  // while renames that start from the executable or from "<path>.old" still reach the real file
  // system. An empty failFrom lets every rename through.
  base::Error Rename(const std::string& from, const std::string& to) override {
    if (from == failFrom) return base::Errorf("rename %s %s: vask-7 refused", from, to);
    return RealHost()->Rename(from, to);
  }
  void ServiceRestart() override { ++restarts; }

  std::string path_;
  std::string failFrom;
  base::Error pathError;
  // Atomic because RunAsync performs the update on another thread than the one that reads the
  // count.
  std::atomic<int> restarts{0};
};

// The kernel ends each argument with a NUL byte: "a\0bc\0" gives "a" from 0 to 1, then "bc" from 2
// to 4, and the loop stops at 5, the size. An empty argument is kept as an empty string.
std::vector<std::string> OwnArguments() {
  const std::string all = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// False for a missing file as well. Only the owner's execute bit counts, and a link is judged by
// its target.
bool Executable(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log writer is shared by the whole process, so the earlier one is kept and TearDown puts
    // it back; otherwise later tests would log into this fixture's memory.
    previous_ = helpers::SetProcessWriter(log_);
    fs::create_directory(keys_.path() / "k");
    key_ = SigningKey::Make(keys_.path(), "alpha");
    other_ = SigningKey::Make(keys_.path(), "beta");
    UseExecutable("helmix-agent");
  }
  void TearDown() override { helpers::SetProcessWriter(previous_); }

  // The running executable is `name` in the test's folder, holding kOldBuild.
  void UseExecutable(const std::string& name) {
    exe_ = (dir_.path() / name).string();
    WriteFile(exe_, std::string(kOldBuild));
    fs::permissions(exe_, fs::perms::owner_all);
    // The host is made anew for the new path, which also resets failFrom, pathError and the
    // restart count. Call this before the update starts, since MakeOptions hands over the host_ of
    // that moment.
    host_ = std::make_shared<FakeHost>(exe_);
  }

  // A build that records its working folder in "started" (written whole, then renamed).
  std::string NewBuild(const std::string& tag) const {
    // The tag sits in a shell comment, so two builds can differ in their bytes and still behave
    // alike. The rename is the last step: once "started" exists, its line is complete and
    // "started.tmp" has left the folder.
    const std::string d = dir_.path().string();
    return "#!/bin/sh\n# " + tag + "\npwd > '" + d + "/started.tmp' && mv '" + d +
           "/started.tmp' '" + d + "/started'\n";
  }

  // The signature is taken as given, so a test can pair a build with a signature made over other
  // bytes or by another key.
  UpdateRequest Offer(const std::string& version, const std::string& build,
                      const std::string& signature) const {
    UpdateRequest r;
    r.mutable_agent_manifest()->set_version(version);
    // Differs from the "c0ffee" that Run passes as the own revision. Revisions count only between
    // two "-SNAPSHOT" versions, so an offer of "2.4.1" still compares as equal.
    r.mutable_agent_manifest()->set_revision("d00d");
    r.set_binary(build);
    r.set_signature(signature);
    return r;
  }
  UpdateRequest SignedOffer(const std::string& version, const std::string& build,
                            bool legacy = false) const {
    return Offer(version, build, key_.Sign(build, "vask-7 " + version, legacy));
  }

  Options MakeOptions() {
    // The fraction is read through this fixture at the time the update asks for it, so the fixture
    // must outlive any update that uses these options.
    return {.publicKey = key_.PublicLine(),
            .clock = clock_,
            .fraction = [this] { return fraction_.load(); },
            .host = host_};
  }

  // Blocks until the update returns. With fraction_ at 0.0 the wait is zero seconds; a test with a
  // longer wait needs RunAsync, because a blocked caller can't move the fake clock on.
  void Run(const UpdateRequest& request, bool service = false,
           const base::Context& ctx = base::Background()) {
    VerifyAndUpdate(ctx, request, alerts_, shutdown_, "2.4.1", "c0ffee", service, MakeOptions());
  }

  // Runs the update on a task of its own; the future is ready when it returns.
  std::future<void> RunAsync(const UpdateRequest& request, bool service, base::Context ctx) {
    // The request and context are copied into the task, but the fixture is used through `this`.
    // The future of std::async waits in its destructor until the task ends, so a test must release
    // a sleeping update before it lets go of the future.
    return std::async(std::launch::async, [this, request, service, ctx] {
      VerifyAndUpdate(ctx, request, alerts_, shutdown_, "2.4.1", "c0ffee", service, MakeOptions());
    });
  }

  // The status events sent so far.
  std::vector<GeneralStatusEvent> Alerts() {
    // Receiving empties the queue, so each call returns only the events sent since the last one. A
    // bare call serves to discard them.
    std::vector<GeneralStatusEvent> out;
    while (auto m = out_.TryRecv()) out.push_back((*m)->agent_status_message().status_event());
    return out;
  }

  // A directory is listed in no fixed order; the set sorts the names, which lets tests compare
  // them with ElementsAre in alphabetical order.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename());
    return names;
  }

  // The build runs on its own after the update has returned, so its file is awaited for up to 20
  // s. A "started" file left from an earlier start would satisfy this at once.
  bool Started() const {
    return base::testing::Eventually([&] { return fs::exists(dir_.path() / "started"); },
                                     std::chrono::milliseconds(20000));
  }

  bool Logged(std::string_view message) { return !log_->WithMessage(message).empty(); }

  TempDir dir_;
  // Keys live apart from dir_, so Files() shows only the executable and what the update or a
  // started build put there.
  TempDir keys_;
  SigningKey key_;
  SigningKey other_;
  std::string exe_;
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  // Atomic because the update may read it on the thread of RunAsync.
  std::atomic<double> fraction_{0.0};
  // Must stay above alerts_: members are initialized in the order they are declared, and alerts_
  // is built from this queue.
  events::OutgoingQueue out_{16};
  std::shared_ptr<events::AgentEventHandler> alerts_ = events::NewAgentEventHandler(out_);
  // The one slot holds the signal while nobody receives, so that Run can return on the same thread
  // that later calls TryRecv.
  base::Chan<int> shutdown_{1};
  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
};

TEST_F(UpdateTest, OffersThatAreNotTakenOnlyLog) {
  const std::string build = NewBuild("next");
  // The first two offers carry a valid signature and are stopped by their version alone. The other
  // three are newer than "2.4.1", so only the signature can stop them. A null error marks the
  // refusals whose log record isn't checked for one.
  const struct {
    const char* name;
    UpdateRequest request;
    const char* message;
    const char* error;
  } cases[] = {
      {"same version", SignedOffer("2.4.1", build),
       "Agent version is already up-to-date with latest offered version", nullptr},
      {"older version", SignedOffer("2.4.0", build),
       "Current agent version is newer than what is offered by update request from server - "
       "not updating",
       nullptr},
      {"another key", Offer("2.5.0", build, other_.Sign(build, "t", false)),
       "Update failed signature check", "does not match the public key id"},
      {"changed after signing", Offer("2.5.0", build + "#", key_.Sign(build, "t", false)),
       "Update failed signature check", "failed signature verification"},
      {"no signature", Offer("2.5.0", build, ""), "Update failed signature check",
       "missing untrusted comment line"},
  };
  for (const auto& c : cases) {
    // All cases share one fixture; without this, records of earlier cases would count too and the
    // expected single record would become two or three.
    log_->Clear();
    Run(c.request);
    const auto records = log_->WithMessage(c.message);
    ASSERT_EQ(records.size(), 1u) << c.name;
    if (c.error != nullptr) {
      EXPECT_THAT(*records[0].Field("error"), HasSubstr(c.error)) << c.name;
    }
    EXPECT_THAT(Files(), ElementsAre("helmix-agent")) << c.name;
    EXPECT_EQ(ReadFile(exe_), kOldBuild) << c.name;
    EXPECT_TRUE(Alerts().empty()) << c.name;
    EXPECT_FALSE(shutdown_.TryRecv()) << c.name;
  }
  EXPECT_EQ(host_->restarts, 0);
}

TEST_F(UpdateTest, WithoutAKeyEveryOfferFailsTheSignatureCheck) {
  const std::string build = NewBuild("next");
  Options options = MakeOptions();
  // The offer itself is newer and correctly signed, so the refusal can only come from the absent
  // key.
  options.publicKey = "";
  VerifyAndUpdate(base::Background(), SignedOffer("2.5.0", build), alerts_, shutdown_, "2.4.1", "",
                  false, options);
  const auto records = log_->WithMessage("Update failed signature check");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].Field("error"), "no update public key is configured");
  EXPECT_THAT(Files(), ElementsAre("helmix-agent"));
}

// A failure raises "ERR-UPDATE" once; the next successful console update retracts it.
TEST_F(UpdateTest, VersionFailureAlertsAndASuccessfulUpdateRetracts) {
  Run(SignedOffer("2.5", NewBuild("next")));
  Run(UpdateRequest());  // no manifest: an empty version, and the alert is already active
  // The request has no signature or build either, yet the failure is about the version: versions
  // are compared before the signature is checked.
  EXPECT_EQ(log_->WithMessage("Have version: <2.4.1> Offered version: <>").size(), 1u);
  std::vector<GeneralStatusEvent> alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].severity(), Severity::ERROR);
  EXPECT_EQ(alerts[0].event_key(), "ERR-UPDATE");
  EXPECT_EQ(alerts[0].title(), "Agent update failed");
  // The text names "<2.5>" twice because ParseVersion already reports the whole version and
  // compareVersions wraps that error in the same words.
  EXPECT_EQ(alerts[0].explanation(),
            "Agent update failed: Failed to compare current agent version to offered agent "
            "version: failed to parse version <2.5>: failed to parse version <2.5>: expected a "
            "format like <x.y.z-extra>");
  EXPECT_EQ(alerts[0].hint(), "Please install the latest agent manually");
  // Each failed request is logged, though only the first one sent an alert.
  EXPECT_EQ(log_->WithMessage("Update request failed: failed to compare current and offered "
                              "versions")
                .size(),
            2u);
  EXPECT_THAT(Files(), ElementsAre("helmix-agent"));

  Run(SignedOffer("2.5.0", NewBuild("next")));
  ASSERT_TRUE(Started());
  // The earlier call took the ERROR event out of the queue, so what is left comes from the
  // successful update: the retraction under the same key.
  alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].severity(), Severity::CLEARED);
  EXPECT_EQ(alerts[0].event_key(), "ERR-UPDATE");
}

TEST_F(UpdateTest, ConsoleUpdateSwapsStartsTheBuildInItsFolderAndAsksForShutdown) {
  // The second round replaces the build that the first one installed. Both offers count as newer
  // because the own version is the text "2.4.1" that Run passes, not something read from the
  // executable.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // Makes Started() wait for this round's build. In the first round there is nothing to remove,
    // which fs::remove reports as false and not as an error.
    fs::remove(dir_.path() / "started");
    const std::string build = NewBuild(legacy ? "legacy" : "prehashed");
    Run(SignedOffer(legacy ? "2.6.0" : "2.5.0", build, legacy));
    EXPECT_EQ(ReadFile(exe_), build);
    EXPECT_TRUE(Executable(exe_));
    ASSERT_TRUE(Started());
    EXPECT_EQ(ReadFile(dir_.path() / "started"), dir_.path().string() + "\n");
    // Neither ".new" nor ".old" is left after a complete swap.
    EXPECT_THAT(Files(), ElementsAre("helmix-agent", "started"));
    // Also frees the single slot for the signal of the next round.
    auto signal = shutdown_.TryRecv();
    ASSERT_TRUE(signal);
    EXPECT_EQ(*signal, SIGINT);
    EXPECT_TRUE(Logged("binary replaced successfully"));
    EXPECT_TRUE(Logged("Sending SIGINT to self"));
    EXPECT_TRUE(Alerts().empty());  // no alert was active
  }
}

TEST_F(UpdateTest, FailedRenameIntoPlaceRollsBackAndAlerts) {
  // By the time this rename is tried the executable has already been moved to ".old", so the old
  // build is back in place below only because the rollback moved it there.
  host_->failFrom = exe_ + ".new";
  Run(SignedOffer("2.5.0", NewBuild("next")));
  EXPECT_EQ(ReadFile(exe_), kOldBuild);
  // The offered file stays; later updates take the other-update path until it is removed.
  EXPECT_THAT(Files(), ElementsAre("helmix-agent", "helmix-agent.new"));
  EXPECT_TRUE(Logged("failed! rollback " + exe_ + ".old to " + exe_));
  const std::vector<GeneralStatusEvent> alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].explanation(),
            "Agent update failed: rename " + exe_ + ".new " + exe_ + ": vask-7 refused");
  EXPECT_EQ(alerts[0].hint(), "Please update the agent manually");
  // No new agent was started, so the running one isn't asked to stop.
  EXPECT_FALSE(shutdown_.TryRecv());
}

TEST_F(UpdateTest, ServiceUpdateSwapsAndLeavesTheStartToTheManager) {
  const std::string build = NewBuild("next");
  Run(SignedOffer("2.5.0", build), /*service=*/true);
  EXPECT_EQ(ReadFile(exe_), build);
  EXPECT_EQ(host_->restarts, 1);
  EXPECT_THAT(Files(), ElementsAre("helmix-agent"));  // and nothing was started
  // In service mode the restart goes through the host, so no SIGINT is put in the channel.
  EXPECT_FALSE(shutdown_.TryRecv());
  EXPECT_TRUE(Logged("Service mode - applying update.."));
}

TEST_F(UpdateTest, AnotherUpdateUnderWay) {
  // The file's presence is what marks another update; its content only serves to show later that
  // it was left untouched.
  WriteFile(exe_ + ".new", "vask-7 half written");
  const std::string build = NewBuild("next");

  // Service: a restart only, nothing written.
  Run(SignedOffer("2.5.0", build), /*service=*/true);
  // The counter stays at 1 through the console run that follows, as that one starts a process and
  // asks for shutdown instead.
  EXPECT_EQ(host_->restarts, 1);
  EXPECT_THAT(Files(), ElementsAre("helmix-agent", "helmix-agent.new"));
  EXPECT_TRUE(Logged("Detected concurrent update in service mode - restarting"));

  // Console: the build is started from "temp<uuid>"; the executable stays.
  Run(SignedOffer("2.5.0", build));
  ASSERT_TRUE(Started());
  EXPECT_EQ(ReadFile(exe_), kOldBuild);
  EXPECT_EQ(ReadFile(exe_ + ".new"), "vask-7 half written");
  std::vector<std::string> temps;
  for (const std::string& f : Files()) {
    if (f.starts_with("temp")) temps.push_back(f);
  }
  ASSERT_EQ(temps.size(), 1u);
  // The fixed "4" that opens the third group is the version digit of a random UUID.
  EXPECT_THAT(temps[0], MatchesRegex("temp[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-"
                                     "[0-9a-f]{12}"));
  EXPECT_EQ(ReadFile(dir_.path() / temps[0]), build);
  EXPECT_TRUE(Executable(dir_.path() / temps[0]));
  // Shutdown is requested although the executable was not replaced: the process started from the
  // temporary file takes over.
  EXPECT_TRUE(shutdown_.TryRecv());
  EXPECT_TRUE(Logged("Detected concurrent update - applying fallback strategy"));
}

// A name holding ".old" means a swap did not finish: the other-update path is taken at once.
TEST_F(UpdateTest, OldInTheNameSkipsTheWait) {
  // The mark is found in the middle of the name too, not only at its end.
  UseExecutable("helmix-agent.old.bin");
  fraction_ = 0.99;  // a wait of 9 s that the fake clock never ends
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::future<void> done = RunAsync(SignedOffer("2.5.0", NewBuild("next")), true, ctx);
  // The outcome is stored and the context cancelled before the assertion. A failed ASSERT returns
  // at once, and the future's destructor would then wait for an update that sleeps on a clock
  // nobody advances.
  const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  cancel();
  ASSERT_TRUE(finished);
  EXPECT_EQ(host_->restarts, 1);
  EXPECT_TRUE(Logged("Detected concurrent update in service mode - restarting"));
  EXPECT_EQ(clock_->Sleepers(), 0u);
}

TEST_F(UpdateTest, TheWaitIsTheFractionInWholeSecondsOnTheClock) {
  fraction_ = 0.79;  // 7.9 s, cut to 7
  const std::string build = NewBuild("next");
  std::future<void> done = RunAsync(SignedOffer("2.5.0", build), true, base::Background());
  // The clock may move only once the update sleeps on it; an earlier advance would pass before the
  // wait began and leave the full 7 s to go.
  ASSERT_TRUE(clock_->WaitForSleepers(1, base::Duration::FromSeconds(20)));
  // After 6 s the update still sleeps and the old build is in place; one more second ends the
  // wait. Rounding 7.9 up to 8 would keep it asleep.
  clock_->Advance(base::Duration::FromSeconds(6));
  EXPECT_EQ(clock_->Sleepers(), 1u);
  EXPECT_EQ(ReadFile(exe_), kOldBuild);
  clock_->Advance(base::Duration::FromSeconds(1));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(ReadFile(exe_), build);
  EXPECT_EQ(host_->restarts, 1);
}

TEST_F(UpdateTest, CancelDuringTheWaitWritesNothingAndAlertsNothing) {
  // Gives a wait of 5 s. The clock is never advanced here, so the cancellation is the only way out
  // of it.
  fraction_ = 0.5;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::future<void> done = RunAsync(SignedOffer("2.5.0", NewBuild("next")), false, ctx);
  ASSERT_TRUE(clock_->WaitForSleepers(1, base::Duration::FromSeconds(20)));
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_THAT(Files(), ElementsAre("helmix-agent"));
  EXPECT_EQ(ReadFile(exe_), kOldBuild);
  EXPECT_TRUE(Alerts().empty());
  EXPECT_FALSE(shutdown_.TryRecv());
  // The update stopped before the step that applies the build, which is why the folder holds no
  // ".new" file.
  EXPECT_FALSE(Logged("All checks passed - applying update.."));
}

TEST_F(UpdateTest, FailuresAfterTheChecksAlert) {
  // No path for the executable.
  host_->pathError = base::New("vask-7 has no path");
  Run(SignedOffer("2.5.0", NewBuild("next")));
  std::vector<GeneralStatusEvent> alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].explanation(), "Agent update failed: vask-7 has no path");
  EXPECT_EQ(alerts[0].hint(), "Please install the latest agent manually");
  EXPECT_TRUE(Logged("Update request failed: failed to get executable file path"));
  // An alert that is still active isn't sent again, so the second failure would go unseen without
  // this. The call after it discards the retraction event.
  alerts_->RetractAlert("ERR-UPDATE");
  Alerts();

  // A build that cannot be started: swapped in, then the start fails.
  host_->pathError = nullptr;
  // Neither a "#!" line nor a program format the kernel can load, so exec refuses it. The
  // signature is valid all the same: it vouches for the bytes, not for whether they run.
  const std::string garbage = "vask-7 is not a program";
  Run(SignedOffer("2.5.0", garbage));
  // A failed start doesn't undo the swap: the executable keeps the offered bytes, and the process
  // that runs now goes on without a shutdown signal.
  EXPECT_EQ(ReadFile(exe_), garbage);
  alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].explanation(),
            "Initiating new agent failed: start " + exe_ + ": Exec format error");
  EXPECT_EQ(alerts[0].hint(), "Please update the agent manually");
  EXPECT_TRUE(Logged("Failed to restart agent"));
  EXPECT_FALSE(shutdown_.TryRecv());
}

// A ".new" that appears between the check and the write (another update, or a planted link)
// is never written through.
TEST_F(UpdateTest, ReplaceNeverWritesThroughAnExistingNewFile) {
  const fs::path victim = keys_.path() / "victim";
  WriteFile(victim, "vask-7 victim");
  // The link leads to a file in another folder, so a write that followed it would change the
  // victim. replaceBinary is called directly because VerifyAndUpdate would notice the ".new" first
  // and take the other path.
  fs::create_symlink(victim, exe_ + ".new");
  base::Error err = replaceBinary(*host_, exe_, NewBuild("next"));
  ASSERT_NE(err, nullptr);
  // This is what exclusive creation reports for any existing name, a link included, without
  // following it.
  EXPECT_EQ(err.Message(), "open " + exe_ + ".new: File exists");
  EXPECT_EQ(ReadFile(victim), "vask-7 victim");
  EXPECT_EQ(ReadFile(exe_), kOldBuild);

  fs::remove(exe_ + ".new");
  WriteFile(exe_ + ".new", "vask-7 other update");
  EXPECT_NE(writeBinaryFile(exe_ + ".new", "x"), nullptr);
  EXPECT_EQ(ReadFile(exe_ + ".new"), "vask-7 other update");
}

// A build moved aside by an earlier swap is removed by the next one.
TEST_F(UpdateTest, ReplaceRemovesAnOldFileLeftBefore) {
  WriteFile(exe_ + ".old", "vask-7 older build");
  ASSERT_EQ(replaceBinary(*host_, exe_, "vask-7 new"), nullptr);
  EXPECT_EQ(ReadFile(exe_), "vask-7 new");
  // Both the build left from before and the one just moved aside are gone.
  EXPECT_THAT(Files(), ElementsAre("helmix-agent"));
}

// The new process gets the agent's arguments, the executable's folder, an empty signal mask
// and only the standard descriptors.
TEST_F(UpdateTest, ReloadStartsWithOwnArgumentsFolderAndNoOtherDescriptor) {
  const std::string d = dir_.path().string();
  const std::string script = d + "/reload.sh";
  // The script records its arguments, folder, blocked signals and open descriptors, in that order.
  // "$$" is the shell's own process id, so ls lists the descriptors of the script and not its own.
  // The rename to "started" comes last; once that file is seen, the other three are complete.
  WriteFile(script,
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                d +
                "/args'\n"
                "pwd > '" +
                d +
                "/cwd'\n"
                // Read by the shell itself: a child would see it mid-fork.
                "while read -r k v; do [ \"$k\" = SigBlk: ] && echo \"$v\"; done "
                "< /proc/self/status > '" +
                d +
                "/mask'\n"
                "ls -l /proc/$$/fd/ > '" +
                d +
                "/fds'\n"
                "mv '" +
                d + "/fds' '" + d + "/started'\n");
  fs::permissions(script, fs::perms::owner_all);
  // A socket without close-on-exec, as a library might leave one, and a blocked SIGINT.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  // A new process inherits the signal mask of the thread that starts it. If the reload left it
  // alone, the script would read SigBlk as 0000000000000002, the bit of SIGINT, and not as all
  // zeros.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  base::Error err = reloadProcess(base::Background(), script, shutdown_);
  // The mask and the socket are put right before the first assertion, as a failed ASSERT would
  // leave SIGINT blocked for the tests that follow.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(sock);
  ASSERT_EQ(err, nullptr) << err.Message();
  ASSERT_TRUE(Started());

  std::string wantArgs;
  const std::vector<std::string> own = OwnArguments();
  // Starts at 1 because the first entry is the program's own name, which "$@" in the script leaves
  // out too.
  for (size_t i = 1; i < own.size(); ++i) wantArgs += own[i] + "\n";
  EXPECT_EQ(ReadFile(d + "/args"), wantArgs);
  EXPECT_EQ(ReadFile(d + "/cwd"), d + "\n");
  EXPECT_EQ(ReadFile(d + "/mask"), "0000000000000000\n");
  const std::string fds = ReadFile(d + "/started");
  // In the listing a descriptor of a socket points to "socket:[number]", so an inherited one would
  // show up here.
  EXPECT_THAT(fds, Not(HasSubstr("socket:")));
  auto signal = shutdown_.TryRecv();
  ASSERT_TRUE(signal);
  EXPECT_EQ(*signal, SIGINT);
  EXPECT_TRUE(Logged("Reload requested - exec: <" + script + "> wd: <" + d + ">"));
}

// The build setting is either absent or a key the agent can use.
TEST(BuiltInPublicKey, IsEmptyOrAKey) {
  // An empty key is a valid setting: such an agent refuses every offer.
  if (BuiltInPublicKey().empty()) return;
  auto key = minisign::ParsePublicKey(BuiltInPublicKey());
  EXPECT_TRUE(key) << key.error().Message();
}

// The service manager restarts the agent only after a failure status; the log is flushed first.
TEST(ServiceRestart, ExitsWithStatusOneAfterFlushingTheLog) {
  // The child process runs the test program anew instead of going on from a fork, which matters
  // once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // serviceRestart ends its process, so it runs in a child whose exit status and error output are
  // compared. The pattern wants both messages in this order, with line breaks allowed between
  // them; they can only be seen if the log was written out before the exit.
  EXPECT_EXIT(serviceRestart(), ::testing::ExitedWithCode(1),
              "Service should be restarted by service controller(.|\n)*Terminating with "
              "non-zero exit code");
}

}  // namespace
}  // namespace agent::update
