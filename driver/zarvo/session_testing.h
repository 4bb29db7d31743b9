/*
 * Lets a test script a session's surroundings through public fields and afterwards read back what
 * the session asked for. FakePool hands out a FakeConnection and keeps the latest in `last`; that
 * connection then plays BEGIN, queries, COMMIT and ROLLBACK from its fields. Failures come in two
 * styles: the error queues are used up one entry a call, while `streamErr` and the router's `err`
 * stay in force until the test clears them. Calls are recorded before a scripted failure is
 * returned, so failed attempts show up in the records too. Only the clean-up counters are atomic;
 * the other fields have no guard against use from several tasks.
 */
#pragma once

// Small fakes of what a session stands on, for the session's own tests: an in-memory
// connection that records every request, a pool that lends such connections and records
// returns, and a router that names servers and records what it was asked. The whole stack
// against the stub server is tested through the driver object.

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/vask/recording_loggers_testing.h"
#include "driver/zarvo/session_pool.h"
#include "driver/zarvo/session_router.h"

namespace zarvo::testing {

using internal::db::Command;
using internal::db::Connection;
using internal::db::StreamHandle;
using internal::db::TxConfig;
using internal::db::TxHandle;
using internal::vask::testing::LogRecord;
using internal::vask::testing::RecordingLogger;

// Builds a record with the single column "n", the same key that Keys reports, so Row(7) reads as n
// = 7.
inline zarvo::db::Record Row(int64_t n) { return {{dbtype::Value(n)}, zarvo::db::KeyList({"n"})}; }

// A connection in memory. Queries give the records of `rows` (then a summary); requests fail
// with the errors queued for them. Used on one task at a time, like a real one.
class FakeConnection : public Connection {
 public:
  explicit FakeConnection(std::string server = "db:7687") : server_(std::move(server)) {}

  // What the test scripts.
  std::vector<zarvo::db::Record> rows = {Row(1), Row(2)};
  // One entry is taken from the front for each matching call, and an empty queue means success. A
  // null entry lets one call pass: runErrs = {nullptr, e} makes the first query succeed and the
  // second fail with e.
  std::deque<base::Error> beginErrs, runErrs, commitErrs, rollbackErrs;
  // Unlike the queues it is not used up, so each stream that runs out of records ends this way
  // while it is set.
  base::Error streamErr;       // a stream fails after its records instead of ending
  std::string commitBookmark;  // the bookmark COMMIT brings
  std::string runBookmark;     // the bookmark an auto-commit summary brings
  // Takes effect only when a pin callback has been installed. RunTx does not look at it, since the
  // database is named when the transaction begins.
  std::string pinOnBegin;      // a BEGIN (or RUN) success naming this database
  // `failed` is raised by a stream error or a failed RunTx and lowered by Reset, but not by
  // ForceReset. `alive` drops on Close and no method raises it again.
  bool alive = true, failed = false, ssr = false;
  bool dieOnCommitFailure = false;  // a failed COMMIT leaves the connection dead

  // What the session did.
  std::vector<TxConfig> begins;
  std::vector<Command> runs;  // auto-commit and in-transaction queries
  int commits = 0, rollbacks = 0;
  std::vector<internal::telemetry::API> telemetry;
  // Kept but not called by the fake: the test calls it to play the server's acknowledgement. Only
  // the callback of the latest Telemetry call is held, and it is empty when the caller passed
  // none, so check it before calling.
  std::function<void()> telemetryAck;
  std::function<void(const base::Context&, const std::string&)> pin;

  base::Time Birthdate() const override { return {}; }
  std::string Bookmark() const override { return bookmark_; }
  // Only counts the call. The stream does not advance, so its records can still be read with Next,
  // and a scripted `runBookmark` is not applied by buffering.
  base::Error Buffer(const base::Context&, const StreamHandle&) override {
    ++buffers;
    return nullptr;
  }
  void Close(const base::Context&) override { alive = false; }
  std::string ConnId() const override { return "fake-1"; }
  base::Error Connect(const base::Context&, int, const internal::db::ReAuthToken&,
                      const std::string&, const std::map<std::string, std::string>&,
                      const internal::db::NotificationConfig&) override {
    return nullptr;
  }
  // Drains through Next, so it shares the stream's position and side effects: after one record of
  // two has been read it skips the second, then returns the summary or the stream's error. The
  // loop ends because each Next either advances the position or gives one of those two.
  base::Result<zarvo::db::Summary> Consume(const base::Context& ctx,
                                           const StreamHandle& stream) override {
    for (;;) {
      internal::db::NextResult next = Next(ctx, stream);
      if (next.Err) return next.Err;
      if (next.Summary) return *next.Summary;
    }
  }
  void ForceReset(const base::Context&) override {}
  std::pair<std::shared_ptr<zarvo::auth::TokenManager>, internal::auth::Token> GetCurrentAuth()
      const override {
    return {nullptr, {}};
  }
  base::Result<internal::db::RoutingTable> GetRoutingTable(
      const base::Context&, const std::map<std::string, std::string>&,
      const std::vector<std::string>&, const std::string&, const std::string&) override {
    // Fails on purpose, as routing answers come from FakeRouter and not from a connection.
    return base::New("no routing here");
  }
  bool HasFailed() const override { return failed; }
  base::Time IdleDate() const override { return {}; }
  bool IsAlive() const override { return alive; }
  bool IsPeerAlive() override { return alive; }
  bool IsSsrEnabled() const override { return ssr; }
  base::Result<std::vector<std::string>> Keys(const StreamHandle&) override {
    return std::vector<std::string>{"n"};
  }
  // Each stream walks the shared `rows` from the start at its own position. With the default rows,
  // calls one and two give records 1 and 2, and the third gives the summary or `streamErr`;
  // further calls repeat that ending. Changing `rows` during a test therefore also affects streams
  // already open.
  internal::db::NextResult Next(const base::Context&, const StreamHandle& stream) override {
    // The handle must be one that Run or RunTx gave out. A handle holding another type makes
    // any_cast throw std::bad_any_cast.
    const int id = std::any_cast<int>(stream);
    // The map creates a missing entry as 0, which is how a new stream starts at the first row
    // without being registered.
    size_t& pos = positions_[id];
    if (pos < rows.size()) return {rows[pos++], nullptr, nullptr};
    if (streamErr) {
      failed = true;
      return {std::nullopt, nullptr, streamErr};
    }
    zarvo::db::Summary summary;
    summary.ServerName = server_;
    // Only a stream started by Run brings a bookmark with its summary. A query inside a
    // transaction leaves the bookmark to TxCommit.
    if (autocommit_.contains(id) && !runBookmark.empty()) {
      summary.Bookmark = runBookmark;
      bookmark_ = runBookmark;
    }
    return {std::nullopt, std::make_shared<const zarvo::db::Summary>(std::move(summary)), nullptr};
  }
  base::Error ReAuth(const base::Context&, const internal::db::ReAuthToken&) override {
    return nullptr;
  }
  void Reset(const base::Context&) override { failed = false; }
  void ResetAuth() override {}
  // Records the command and its configuration at the same index of `runs` and `runConfigs` as long
  // as RunTx is not used, since RunTx adds to `runs` alone. A queued error here leaves `failed` as
  // it was.
  base::Result<StreamHandle> Run(const base::Context& ctx, const Command& cmd,
                                 const TxConfig& config) override {
    runs.push_back(cmd);
    runConfigs.push_back(config);
    if (base::Error err = Pop(runErrs)) return err;
    if (!pinOnBegin.empty() && pin) pin(ctx, pinOnBegin);
    autocommit_.insert({nextStream_, true});
    // Run and RunTx draw ids from the same counter, so two streams of one connection cannot share
    // a position.
    return StreamHandle(nextStream_++);
  }
  base::Result<StreamHandle> RunTx(const base::Context&, TxHandle tx, const Command& cmd) override {
    runs.push_back(cmd);
    // Checked before the error queue, so a stale handle does not use up a queued error. A handle
    // from a finished transaction is at least 1 while `openTx_` is back at 0, so it is refused.
    if (tx != openTx_) return base::New("invalid transaction handle");
    if (base::Error err = Pop(runErrs)) {
      failed = true;
      return err;
    }
    return StreamHandle(nextStream_++);
  }
  std::string ServerName() const override { return server_; }
  std::string ServerVersion() const override { return "Zarvo/5.8.0"; }
  void SetVaskLogger(std::shared_ptr<log::VaskLogger>) override {}
  void SetPinHomeDatabaseCallback(
      std::function<void(const base::Context&, const std::string&)> callback) override {
    pin = std::move(callback);
  }
  void Telemetry(internal::telemetry::API api, std::function<void()> onSuccess) override {
    telemetry.push_back(api);
    telemetryAck = std::move(onSuccess);
  }
  base::Result<TxHandle> TxBegin(const base::Context& ctx, const TxConfig& config, bool) override {
    begins.push_back(config);
    if (base::Error err = Pop(beginErrs)) return err;
    if (!pinOnBegin.empty() && pin) pin(ctx, pinOnBegin);
    // Handles count up from 1, leaving 0 for no open transaction. A second BEGIN replaces the open
    // handle: after handles 1 and 2, only 2 is accepted by RunTx and TxCommit.
    return openTx_ = ++lastTx_;
  }
  base::Error TxCommit(const base::Context&, TxHandle tx) override {
    ++commits;
    if (tx != openTx_) return base::New("invalid transaction handle");
    // Cleared before the queued error is looked at, so a failed COMMIT ends the transaction as
    // well and a second try with the same handle is refused.
    openTx_ = 0;
    if (base::Error err = Pop(commitErrs)) {
      if (dieOnCommitFailure) alive = false;
      return err;
    }
    // Reached only on success; an empty `commitBookmark` keeps the bookmark the connection already
    // had.
    if (!commitBookmark.empty()) bookmark_ = commitBookmark;
    return nullptr;
  }
  // Takes whatever handle it is given and ends the open transaction, even when a queued error is
  // then returned.
  base::Error TxRollback(const base::Context&, TxHandle) override {
    ++rollbacks;
    openTx_ = 0;
    return Pop(rollbackErrs);
  }
  zarvo::db::ProtocolVersion Version() const override { return {5, 8}; }

  std::vector<TxConfig> runConfigs;
  int buffers = 0;

 private:
  // Null stands both for an empty queue and for a queued null entry; callers treat either as
  // success.
  static base::Error Pop(std::deque<base::Error>& errs) {
    if (errs.empty()) return nullptr;
    base::Error err = errs.front();
    errs.pop_front();
    return err;
  }

  const std::string server_;
  std::string bookmark_;
  TxHandle openTx_ = 0, lastTx_ = 0;
  int nextStream_ = 1;
  std::map<int, size_t> positions_;
  // Used as a set: the ids that Run gave out, which Next checks to decide whether a summary
  // carries a bookmark.
  std::map<int, bool> autocommit_;
};

// A connection of a server with several databases: it takes the session's choice.
class FakeSelectingConnection final : public FakeConnection, public internal::db::DatabaseSelector {
 public:
  using FakeConnection::FakeConnection;
  // Gives the last database selected, or an empty string before a selection.
  std::string Database() const override { return database_; }
  void SelectDatabase(const std::string& database) override { database_ = database; }

 private:
  std::string database_;
};

// Lends the connections queued in `conns` (a fresh selecting one when none is queued) and
// records every borrow and return.
class FakePool final : public sessionPool {
 public:
  struct borrowCall {
    std::vector<std::string> servers;
    bool wait = false;
    base::Duration idleness;
    bool forceReAuth = false;
  };

  // Queue a plain FakeConnection to play a server that takes no database choice, because the
  // fallback in Borrow is a selecting one.
  std::deque<std::shared_ptr<FakeConnection>> conns;
  std::deque<base::Error> borrowErrs;
  std::vector<borrowCall> borrows;
  // Returned connections stay here and are not lent again. Entry i belongs to entry i of
  // `returnedUnderEndedContext`.
  std::vector<std::shared_ptr<Connection>> returned;
  // Whether the context of each return had already ended when the pool got it.
  std::vector<bool> returnedUnderEndedContext;
  // Atomic because the session's Close runs the clean-up on a task of its own, which may still be
  // running when Close comes back.
  std::atomic<int> cleanUps{0};
  std::shared_ptr<FakeConnection> last;

  base::Result<std::shared_ptr<Connection>> Borrow(
      const base::Context&, std::function<std::vector<std::string>()> getServerNames, bool wait,
      std::shared_ptr<log::VaskLogger>, base::Duration idlenessTimeout,
      const internal::db::ReAuthToken& auth) override {
    // The supplier is called once, before a queued error is considered, so a failing borrow still
    // shows which servers it would have used. The names are recorded but do not decide which
    // connection is lent.
    borrows.push_back({getServerNames(), wait, idlenessTimeout, auth.ForceReAuth});
    if (!borrowErrs.empty()) {
      base::Error err = borrowErrs.front();
      borrowErrs.pop_front();
      return err;
    }
    if (conns.empty()) {
      last = std::make_shared<FakeSelectingConnection>();
    } else {
      last = conns.front();
      conns.pop_front();
    }
    return std::shared_ptr<Connection>(last);
  }
  void Return(const base::Context& ctx, std::shared_ptr<Connection> conn) override {
    // Must be read during the call, since the session cancels the context it made for the return
    // as soon as Return comes back.
    returnedUnderEndedContext.push_back(ctx.IsDone());
    returned.push_back(std::move(conn));
  }
  void CleanUp(const base::Context&) override { ++cleanUps; }
};

// Names `servers` for every database; the default database is `home`.
class FakeRouter final : public sessionRouter {
 public:
  std::vector<std::string> servers = {"db:7687"};
  std::string home;
  // Stays in force until cleared, and fails default-database lookups and table reads alike.
  // Readers and Writers ignore it.
  base::Error err;
  // When set, a table read with a guess names this database to the callback.
  std::string tableDatabase;
  std::vector<internal::db::DatabaseSelection> selections;
  std::vector<std::string> asked;  // "readers" / "writers" / "default"
  // Does not line up with `asked` by index: a default lookup adds an entry even when it fails,
  // while a table read adds one only if it has a supplier and that supplier succeeds.
  std::vector<std::vector<std::string>> bookmarksSeen;
  std::atomic<int> cleanUps{0};

  void CleanUp() override { ++cleanUps; }
  base::Result<std::string> GetNameOfDefaultDatabase(const base::Context&,
                                                     const std::vector<std::string>& bookmarks,
                                                     const std::string&,
                                                     const internal::db::ReAuthToken&,
                                                     std::shared_ptr<log::VaskLogger>) override {
    asked.push_back("default");
    bookmarksSeen.push_back(bookmarks);
    if (err) return err;
    return home;
  }
  base::Result<std::vector<std::string>> GetOrUpdateReaders(
      const base::Context& ctx, const BookmarksSupplier& bookmarks,
      const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken&,
      std::shared_ptr<log::VaskLogger>, const RoutingTableUpdated& onUpdated) override {
    asked.push_back("readers");
    return Table(ctx, bookmarks, database, onUpdated);
  }
  base::Result<std::vector<std::string>> GetOrUpdateWriters(
      const base::Context& ctx, const BookmarksSupplier& bookmarks,
      const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken&,
      std::shared_ptr<log::VaskLogger>, const RoutingTableUpdated& onUpdated) override {
    asked.push_back("writers");
    return Table(ctx, bookmarks, database, onUpdated);
  }
  // Invalidation changes nothing, so `servers` is still named afterwards.
  void Invalidate(const std::string&) override {}
  void InvalidateReader(const std::string&, const std::string&) override {}
  void InvalidateServer(const std::string&) override {}
  void InvalidateWriter(const std::string&, const std::string&) override {}
  std::vector<std::string> Readers(const std::string&) override { return servers; }
  std::vector<std::string> Writers(const std::string&) override { return servers; }

 private:
  base::Result<std::vector<std::string>> Table(const base::Context& ctx,
                                               const BookmarksSupplier& bookmarks,
                                               const internal::db::DatabaseSelection& database,
                                               const RoutingTableUpdated& onUpdated) {
    selections.push_back(database);
    // Comes after the selection is recorded but before the bookmarks supplier runs, so a scripted
    // router failure leaves the supplier uncalled.
    if (err) return err;
    if (bookmarks) {
      base::Result<std::vector<std::string>> got = bookmarks(ctx);
      if (!got) return got.error();
      bookmarksSeen.push_back(*got);
    }
    // Runs before the servers are returned, so the caller has learnt the real database by then.
    // With a guess of "a" and `tableDatabase` "b" the callback gets "b"; a selection that is not a
    // guess never triggers it.
    if (database.IsHomeDbGuess && onUpdated && !tableDatabase.empty()) onUpdated(tableDatabase);
    return servers;
  }
};

}  // namespace zarvo::testing
