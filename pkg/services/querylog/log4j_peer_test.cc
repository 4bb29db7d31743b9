// The rewritten files loaded by log4j2 itself, through the Java test peer, and the events it
// then sends read back the way the agent reads them.

#include "test/peers/log4j_peer.h"

#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/instance/annotation_data.h"
#include "pkg/instance/raw_query_log_message.h"
#include "pkg/services/querylog/appender.h"
#include "pkg/services/querylog/fixtures_testing.h"
#include "test/peers/loopback_listener.h"

namespace agent::services::querylog {
namespace {

using test::peers::Log4jPeer;
using ::testing::HasSubstr;

// Accepts every connection at a loopback port and keeps what each one sends until it ends.
class Collector {
 public:
  // Returns null if no port can be opened. The thread starts once the object is at its final heap
  // address, so the raw pointer it captures stays valid when the unique_ptr is moved.
  static std::unique_ptr<Collector> Open() {
    auto listener = test::peers::LoopbackListener::Open();
    if (!listener) return nullptr;
    std::unique_ptr<Collector> c(new Collector(std::move(*listener)));
    c->acceptor_ = std::thread([raw = c.get()] { raw->AcceptLoop(); });
    return c;
  }
  // Destroying a std::thread that is still joinable ends the program, so a test that stops early
  // needs this. After an earlier Finish there is nothing left to join.
  ~Collector() { Finish(); }

  int port() const { return listener_->port(); }

  // Stops accepting and waits until every connection has ended (the peer has exited); what
  // the connections sent, in the order they came.
  std::vector<std::string> Finish() {
    // The accept loop ends only when Accept returns a negative value, so waking it must come
    // before the join, which could otherwise wait forever.
    listener_->Wake();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> readers;
    {
      base::MutexLock lock(&mu_);
      // The threads are taken out under the lock but joined without it: Read locks mu_ to store
      // its data, so joining with the lock held would deadlock. No reader can be added any more,
      // since the acceptor has ended.
      readers.swap(readers_);
    }
    for (std::thread& t : readers) t.join();
    base::MutexLock lock(&mu_);
    return received_;
  }

 private:
  explicit Collector(std::unique_ptr<test::peers::LoopbackListener> l) : listener_(std::move(l)) {}

  void AcceptLoop() {
    for (int fd; (fd = listener_->Accept()) >= 0;) {
      // A peer that hangs ends the read instead of the test.
      const timeval limit{120, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      base::MutexLock lock(&mu_);
      // The slot is taken when the connection is accepted, so the results keep the order of
      // arrival even if a later connection ends first. The reader gets an index because a
      // reference could dangle when the vector grows.
      const size_t slot = received_.size();
      received_.emplace_back();
      readers_.emplace_back([this, fd, slot] { Read(fd, slot); });
    }
  }

  void Read(int fd, size_t slot) {
    std::string data;
    char buf[65536];
    // End of stream, an error and the receive timeout all end the loop, and what was read until
    // then is kept.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, n);
    ::close(fd);
    // Locked only to store the result, so connections are read in parallel.
    base::MutexLock lock(&mu_);
    received_[slot] = std::move(data);
  }

  const std::unique_ptr<test::peers::LoopbackListener> listener_;
  // Used by Open and Finish, not by the threads the collector starts, so it stays outside mu_.
  std::thread acceptor_;
  base::Mutex mu_;
  std::vector<std::thread> readers_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> received_ ABSL_GUARDED_BY(mu_);
};

// Splits each connection's bytes on its own: "a\nb\n" gives "a" and "b", while "a\nb" gives "a"
// and a failed expectation for the rest. A connection that sent nothing adds no line.
std::vector<std::string> Lines(const std::vector<std::string>& received) {
  std::vector<std::string> lines;
  for (const std::string& data : received) {
    size_t from = 0;
    for (size_t nl; (nl = data.find('\n', from)) != std::string::npos; from = nl + 1) {
      lines.push_back(data.substr(from, nl - from));
    }
    EXPECT_EQ(from, data.size()) << "a connection ended inside a line";
  }
  return lines;
}

// The compiled peer is shared by a whole suite, while each test gets its own directory and
// collector, so neither files nor received events carry over.
class Log4jPeerTest : public ::testing::Test {
 protected:
  // Compiled once for every test of this program (and reused by later runs).
  static void SetUpTestSuite() {
    base::Result<Log4jPeer> built = Log4jPeer::Build();
    if (built) {
      peer_ = new Log4jPeer(std::move(*built));
    } else {
      build_error_ = new std::string(built.error().Message());
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    // The derived suites run this setup and teardown again on the same static pointer, so it must
    // not keep pointing at the deleted peer.
    peer_ = nullptr;
  }

  void SetUp() override {
    // The message is evaluated only on failure, which is when build_error_ has been set.
    ASSERT_NE(peer_, nullptr) << *build_error_;
    std::string tmpl = (std::filesystem::temp_directory_path() / "log4j-peer-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    collector_ = Collector::Open();
    ASSERT_NE(collector_, nullptr);
  }
  void TearDown() override {
    // Waits for the collector's threads even if the test stopped before calling Finish.
    collector_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Writes `text` as the log4j2 file and runs the emitter with it.
  Log4jPeer::Run Emit(const std::string& text, const std::vector<std::string>& args) {
    const std::string path = dir_ + "/log4j2.xml";
    // The stream closes at the end of the statement, so the peer finds the complete file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    base::Result<Log4jPeer::Run> run = peer_->Emit(path, args);
    EXPECT_TRUE(run) << run.error().Message();
    // A failed run is recorded above and answered with a default Run, because ASSERT macros cannot
    // be used in a function that returns a value.
    return run ? *run : Log4jPeer::Run{};
  }

  static Log4jPeer* peer_;
  static std::string* build_error_;
  std::string dir_;
  std::unique_ptr<Collector> collector_;
};

Log4jPeer* Log4jPeerTest::peer_ = nullptr;
std::string* Log4jPeerTest::build_error_ = nullptr;

// Fixtures that carry an error text are left out, since the test below asserts that the rewrite
// succeeds.
std::vector<testing::Fixture> LoadableFixtures() {
  std::vector<testing::Fixture> out;
  for (testing::Fixture& f : testing::Fixtures()) {
    if (f.error.empty()) out.push_back(std::move(f));
  }
  return out;
}

class RewrittenFileTest : public Log4jPeerTest,
                          public ::testing::WithParamInterface<testing::Fixture> {};

TEST_P(RewrittenFileTest, LoadsWithoutError) {
  const testing::Fixture& f = GetParam();
  const int port = collector_->port();
  const std::string input = testing::Expand(f.input, port, f.crlf);
  base::Result<std::optional<std::string>> updated =
      getUpdatedConfigPayload(helpers::Logger(), input, port);
  ASSERT_TRUE(updated) << updated.error().Message();
  // No value means that the file needs no change, so the input itself is loaded.
  const std::string text = updated->value_or(input);

  const Log4jPeer::Run run = Emit(text, {"--count", "3", "--seed", "11"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("appender helmix-query-socket AsyncAppender\n"));
  EXPECT_THAT(run.output, HasSubstr("appender helmix-query-socket-base SocketAppender\n"));
  // With (?m) the anchors apply to single lines. "refs file,helmix-query-socket" matches, but
  // "refs helmix-query-socket-base" does not, because a comma or the line's end must follow the
  // name.
  EXPECT_TRUE(RE2::PartialMatch(
      run.output, R"((?m)^logger QueryLogger level \S+ refs (\S+,)?helmix-query-socket(,|$))"))
      << run.output;
  instance::QueryLogEventReader reader;
  // The peer has exited by now, so Finish returns everything it sent.
  for (const std::string& line : Lines(collector_->Finish())) {
    base::Result<instance::RawQueryLogMessage> m = reader.Read(line);
    EXPECT_TRUE(m) << m.error().Message() << "\n" << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RewrittenFileTest, ::testing::ValuesIn(LoadableFixtures()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Log4jPeerTest, ALayoutWithoutTheTemplateFailsTheConfiguration) {
  // Shows that a load without error means something: the peer's own check of its layout.
  const std::string text =
      testing::ReplaceAll(testing::Expand(testing::kFreshRewritten, collector_->port()),
                          "eventTemplate=", "eventTemplat=");
  const Log4jPeer::Run run = Emit(text, {"--count", "1", "--seed", "1"});
  // The renamed attribute leaves the XML well formed, so the failure concerns the layout and not
  // the parsing of the file.
  EXPECT_EQ(run.exit_code, 2) << run.output;
}

class EventsTest : public Log4jPeerTest, public ::testing::WithParamInterface<const char*> {};

// Follows each event from the emitter through log4j2 and the socket to the reader, once for each
// annotation form.
TEST_P(EventsTest, ReachTheListenerAsLinesTheReaderTakesWhole) {
  const std::string form = GetParam();
  const int port = collector_->port();
  base::Result<std::optional<std::string>> updated =
      getUpdatedConfigPayload(helpers::Logger(), testing::kFresh, port);
  // The fresh file must be changed, so an update without text is a failure; the text is
  // dereferenced below.
  ASSERT_TRUE(updated && updated->has_value());

  // Far below the wrapper's 10,000 slots, which drop events once full.
  constexpr int kCount = 400;
  // The seed is fixed for each form (6 for "quorel", 4 for "json" and "flat"), so a failing run
  // can be repeated.
  const Log4jPeer::Run run =
      Emit(**updated, {"--count", std::to_string(kCount), "--seed", std::to_string(form.size()),
                       "--annotation", form, "--error-share", "0.25", "--agent-share", "0.2",
                       "--query-size", "300"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  int want_failed = -1;
  int want_agent = -1;
  ASSERT_TRUE(RE2::PartialMatch(run.output, R"(emitted \d+ failed (\d+) agent (\d+))", &want_failed,
                                &want_agent))
      << run.output;

  const std::vector<std::string> lines = Lines(collector_->Finish());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCount));
  instance::QueryLogEventReader reader;
  // Three digits of milliseconds and the offset "+0000", which follows from the template's format
  // and its UTC time zone.
  const RE2 time_form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\+0000)");
  int failed = 0;
  int agent = 0;
  for (int i = 0; i < kCount; ++i) {
    const std::string& line = lines[i];
    SCOPED_TRACE(line);
    base::Result<instance::RawQueryLogMessage> m = reader.Read(line);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(RE2::FullMatch(m->Time, time_form)) << m->Time;
    // IDs and transaction numbers both count up with the index, so a lost, repeated or reordered
    // line shows at once.
    EXPECT_EQ(m->ID, "vask-" + std::to_string(i));
    EXPECT_EQ(m->TransactionID, 7000 + i);
    EXPECT_EQ(m->Type, "query");
    EXPECT_GE(m->ElapsedTimeMs, 0);
    EXPECT_EQ(m->Query.size() >= 300, true);
    EXPECT_THAT(m->Source, HasSubstr("\tclient/127.0.0.1:"));
    // Every entry the emitter sets passes the layout's pattern...
    for (const char* key :
         {"time", "level", "type", "event", "id", "transactionId", "elapsedTimeMs", "planning",
          "waiting", "allocatedBytes", "pageHits", "pageFaults", "source", "database",
          "executingUser", "runtime", "query"}) {
      // Looks in the raw line because a key missing there could pass unnoticed as a default value
      // in the parsed message.
      EXPECT_THAT(line, HasSubstr(std::string("\"") + key + "\":")) << key;
    }
    // ...and keys outside it stay behind; no exception was logged.
    EXPECT_THAT(line, ::testing::Not(HasSubstr("hiddenNote")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("stacktrace")));
    const bool fails = m->Level == "ERROR";
    // The level decides what to expect: an ERROR must be a "fail" event with a reason, and any
    // other level a "success" without one.
    EXPECT_EQ(fails ? "fail" : "success", m->Event);
    EXPECT_EQ(fails, !m->FailureReason.empty());
    // The reason holds a line break. It must travel escaped, or Lines would have cut the event in
    // two, and it is a real line break again after reading.
    if (fails) EXPECT_THAT(m->FailureReason, HasSubstr(" is locked\nby another writer"));
    failed += fails;

    std::string app;
    if (form == "flat") {
      // In the flat form the application name is read from the message's own fields, so there is
      // no raw annotation to parse.
      app = m->FlatJsonAnnotationData::App;
      EXPECT_FALSE(m->RawAnnotationData);
    } else {
      ASSERT_TRUE(m->RawAnnotationData);
      if (form == "json") {
        base::Result<instance::JsonAnnotationData> data =
            reader.ReadJsonAnnotationData(*m->RawAnnotationData);
        ASSERT_TRUE(data) << data.error().Message();
        app = data->App;
      } else {
        app = instance::StringAnnotationData(*m->RawAnnotationData).GetApp();
      }
    }
    EXPECT_FALSE(app.empty());
    agent += app.starts_with("zarvo-helmix-agent");
  }
  EXPECT_EQ(failed, want_failed);
  EXPECT_EQ(agent, want_agent);
  // Without these two checks, a run with no failing or agent events would pass by comparing zero
  // with zero.
  EXPECT_GT(failed, 0);
  EXPECT_GT(agent, 0);
}

INSTANTIATE_TEST_SUITE_P(AnnotationForms, EventsTest, ::testing::Values("quorel", "json", "flat"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace agent::services::querylog
