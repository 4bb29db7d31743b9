#pragma once

// The Vask stub's query-table mode: a database server that serves whole sessions, on any
// number of connections, instead of a fixed script of steps.
//
// After the handshake each connection speaks the session messages of protocol 4.4 and 5.x:
// HELLO, LOGON, LOGOFF, BEGIN, RUN, PULL, DISCARD, COMMIT, ROLLBACK, RESET, TELEMETRY and
// GOODBYE, in any order a client sends them (pipelined or not). The credentials of HELLO (4.4,
// 5.0) or LOGON (5.1 and later) are checked when the table requires some: a wrong user name or
// password gets the server's failure "Zar.ClientError.Security.Unauthorized" and the
// connection is closed.
//
// Each RUN is answered from the table, keyed by the query text and, optionally, the parameters
// (compared whatever their entry order) and the database. An answer is:
//   - records: the field names and rows, pulled in batches of the PULL's `n`;
//   - a failure of the RUN itself;
//   - a failure after k records (the PULL that reaches record k ends with the failure);
//   - either failure for the first n matching runs only, the records afterwards;
//   - the RUN's parameters echoed as one record (fields = parameter names in wire order).
// A query missing from the table fails with "Zar.ClientError.Statement.SyntaxError" and is
// noted in Failures(). After a failure the connection ignores everything up to a RESET (IGNORED
// replies), as a server does.
//
// The table records every RUN (connection, query, parameters, database, access mode,
// transaction metadata), every HELLO/LOGON (user agent, scheme, user name, accepted or not;
// never the password) and counts the runs per query. It is thread-safe and shared: a test keeps
// it across a Stop and a new Start of the server on the same address, so the counts go on.
//
//   auto table = std::make_shared<vask::QueryTable>();
//   table->RequireCredentials("vask-user", "vask-pass");
//   table->Answer("RETURN 1 AS n", vask::QueryAnswer::Records({"n"}, {{1}}));
//   table->Answer(vask::QueryKey{.query = "CALL flaky()"},
//                 vask::QueryAnswer::Records({"n"}, {{1}, {2}, {3}})
//                     .FailingAfter(2, "Zar.TransientError.General.DatabaseUnavailable", "busy")
//                     .OnlyFirst(1));
//   auto stub = vask::StubServer::Start(vask::QueryScript(table));  // 5.4 by default
//   ... driver to "vask://" + (*stub)->Address() ...
//   EXPECT_EQ(table->RunCount("RETURN 1 AS n"), 1);
//   // Restart on the same port:
//   const std::string addr = (*stub)->Address();
//   (*stub)->Stop();
//   stub = vask::StubServer::Start(vask::QueryScript(table), "tcp", addr);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/net/stream.h"
#include "test/peers/vask_stub.h"
#include "test/peers/vask_value.h"

namespace agent::test::peers::vask {

// The code of the server's answer to wrong credentials.
inline constexpr std::string_view kUnauthorizedCode = "Zar.ClientError.Security.Unauthorized";
inline constexpr std::string_view kUnauthorizedMessage = "vask stub: wrong user name or password";

// How the table answers one RUN.
struct QueryAnswer {
  enum class Kind { kRecords, kFailure, kEcho };
  Kind kind = Kind::kRecords;
  List fields;             // kRecords
  std::vector<List> rows;  // kRecords
  std::string code;        // the failure's code; empty: no failure
  std::string message;     // the failure's message
  bool failRun = false;    // the RUN itself fails (kFailure)
  size_t failAfter = 0;    // the failure follows this many records (FailingAfter)
  int64_t failTimes = -1;  // the failure only for the first n matching runs; -1: every run
  Map stats;               // the update counters of the summary ("nodes-created"); empty: none

  // These fields and rows.
  static QueryAnswer Records(List fields, std::vector<List> rows = {});
  // The RUN fails with this code and message.
  static QueryAnswer Failure(std::string code, std::string message);
  // One record: the RUN's parameters, one field per parameter.
  static QueryAnswer EchoParams();
  // The records, but the PULL that would send record k+1 (or the end) fails after k records.
  QueryAnswer FailingAfter(size_t k, std::string failCode, std::string failMessage) &&;
  // The failure holds for the first n matching runs only; later runs get the records (a
  // Failure answer then gives no record and no field).
  QueryAnswer OnlyFirst(int64_t n) &&;
  // The summary that ends the records reports these update counters.
  QueryAnswer WithStats(Map counters) &&;
};

// What a table entry matches: the query text, and the parameters and database when set.
struct QueryKey {
  std::string query;
  std::optional<Map> params = std::nullopt;
  std::optional<std::string> db = std::nullopt;
};

// One RUN the stub received.
struct RunRecord {
  size_t connection = 0;  // index in the order of acceptance (since this server's Start)
  std::string query;
  Map params;
  std::string db;    // from BEGIN (in a transaction) or the RUN's own metadata; "" if none
  std::string mode;  // "r" or "w" (no "mode" entry)
  Value txMetadata;  // the "tx_metadata" map as sent, null when there was none
  bool inTransaction = false;  // after a BEGIN, rather than an auto-commit RUN
};

// One HELLO (4.4, 5.0) or LOGON (5.1 on) with credentials checked.
struct LoginRecord {
  size_t connection = 0;
  std::string userAgent;  // from HELLO
  std::string scheme;
  std::string principal;
  bool accepted = false;
};

class QueryTable {
 public:
  // The version the handshake offers (QueryScript) and whose session rules apply.
  explicit QueryTable(uint8_t major = 5, uint8_t minor = 4) : major_(major), minor_(minor) {}

  uint8_t Major() const { return major_; }
  uint8_t Minor() const { return minor_; }

  // Only the basic scheme with this user name and password is accepted from now on. Without
  // it every login is accepted.
  void RequireCredentials(std::string user, std::string password);

  // Adds an entry, or replaces the one with the same key (its OnlyFirst count starts again).
  // A RUN takes the matching entry with the most conditions set (database and parameters).
  void Answer(std::string query, QueryAnswer answer);
  void Answer(QueryKey key, QueryAnswer answer);

  std::vector<RunRecord> Runs() const;
  // RUNs of exactly this query text.
  int64_t RunCount(std::string_view query) const;
  std::vector<LoginRecord> Logins() const;
  // Anything the stub did not expect: a query without an answer, an unknown message.
  std::vector<std::string> Failures() const;
  // Waits, up to `timeout`, until `pred` holds for Runs(); false on time-out.
  bool WaitForRuns(const std::function<bool(const std::vector<RunRecord>&)>& pred,
                   base::Duration timeout) const;

  // For StubServer: serves one connection after its handshake until the client says GOODBYE,
  // closes, or `ctx` ends. `received` is told every decoded message, `fail` every failure to
  // read, decode or write.
  void Serve(const base::Context& ctx, base::net::Stream& conn, size_t connection,
             const Framing& framing, const std::function<void(const Value&)>& received,
             const std::function<void(const std::string&)>& fail);

 private:
  struct Entry {
    QueryKey key;
    QueryAnswer answer;
    int64_t runs = 0;  // matching runs so far
  };
  struct Chosen {
    QueryAnswer answer;
    bool fail = false;  // the answer's failure applies to this run
    bool found = false;
  };

  // Whether the credentials of `auth` (a map) are accepted; records the login.
  bool Login(size_t connection, const std::string& userAgent, const Value& auth);
  // Records the run and picks its answer.
  Chosen Run(RunRecord run);

  const uint8_t major_;
  const uint8_t minor_;
  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  std::optional<std::pair<std::string, std::string>> credentials_ ABSL_GUARDED_BY(mu_);
  std::vector<Entry> entries_ ABSL_GUARDED_BY(mu_);
  std::vector<RunRecord> runs_ ABSL_GUARDED_BY(mu_);
  std::vector<LoginRecord> logins_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> failures_ ABSL_GUARDED_BY(mu_);
};

// A script for StubServer::Start that serves `table`: the classic handshake answering the
// table's version, then the query-table mode on every connection.
Script QueryScript(std::shared_ptr<QueryTable> table);

}  // namespace agent::test::peers::vask
