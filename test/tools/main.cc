// vask-query: runs one query through the whole driver in a managed transaction and prints the
// records and the summary as JSON lines. A tool for trying the driver against real servers;
// built with the tests, never installed.

#include <any>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CLI/CLI.hpp"
#include "base/task.h"
#include "driver/auth/tokens.h"
#include "driver/zarvo/driver.h"
#include "driver/zarvo/result.h"
#include "test/tools/value_json.h"

namespace {

namespace tools = agent::test::tools;
using json = nlohmann::json;

constexpr char kFooter[] = R"(
Prints one JSON object per record (field name to value), then one line
{"summary": {"counters": {...}, "queryType": "r"|"rw"|"w"|"s"|"", "database": ..., "server":
{"address", "agent", "protocolVersion": "5.8"}, "resultAvailableAfterMs", "resultConsumedAfterMs"}}.
On failure prints the error to stderr and exits with status 1.

)";

struct Options {
  std::string user;
  std::string password;
  std::string database;
  int64_t fetchSize = 0;
  bool write = false;
  std::string uri;
  std::string query;
};

// The records of one attempt as JSON lines, and its summary.
struct Output {
  std::vector<std::string> lines;
  std::shared_ptr<const zarvo::ResultSummary> summary;
};

int run(const Options& options) {
  const base::Context ctx = base::Background();
  std::shared_ptr<zarvo::auth::TokenManager> auth;
  if (!options.user.empty()) {
    auth = std::make_shared<zarvo::internal::auth::Token>(
        zarvo::auth::BasicAuth(options.user, options.password));
  }
  base::Result<std::shared_ptr<zarvo::DriverWithContext>> driver =
      zarvo::NewDriverWithContext(options.uri, auth);
  if (!driver) {
    std::cerr << driver.error().Message() << "\n";
    return 1;
  }
  zarvo::SessionConfig sessionConfig;
  sessionConfig.DatabaseName = options.database;
  sessionConfig.FetchSize = options.fetchSize;
  std::shared_ptr<zarvo::SessionWithContext> session =
      (*driver)->NewSession(ctx, std::move(sessionConfig));

  const zarvo::ManagedTransactionWork work =
      [&options, &ctx](zarvo::ManagedTransaction& tx) -> base::Result<std::any> {
    // A retried attempt starts afresh: nothing of a failed one is printed.
    Output out;
    base::Result<std::shared_ptr<zarvo::ResultWithContext>> result = tx.Run(ctx, options.query, {});
    if (!result) return result.error();
    zarvo::RecordPtr record;
    while ((*result)->NextRecord(ctx, &record)) {
      json line = json::object();
      for (size_t i = 0; i < record->Keys.size() && i < record->Values.size(); ++i) {
        line[record->Keys[i]] = tools::ValueToJson(record->Values[i]);
      }
      out.lines.push_back(line.dump());
    }
    base::Result<std::shared_ptr<const zarvo::ResultSummary>> summary = (*result)->Consume(ctx);
    if (!summary) return summary.error();
    out.summary = *summary;
    return std::any(std::move(out));
  };
  base::Result<std::any> done =
      options.write ? session->ExecuteWrite(ctx, work) : session->ExecuteRead(ctx, work);
  const base::Error closeErr = session->Close(ctx);
  (void)(*driver)->Close(ctx);
  if (!done) {
    std::cerr << done.error().Message() << "\n";
    return 1;
  }
  const Output& out = std::any_cast<const Output&>(*done);
  for (const std::string& line : out.lines) std::cout << line << "\n";
  std::cout << tools::SummaryToJson(*out.summary).dump() << "\n";
  if (closeErr) {
    std::cerr << closeErr.Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs QUERY on the server at URI in a managed transaction through the driver."};
  app.footer(std::string(kFooter) + tools::kValueForms);
  Options options;
  app.add_option("--user", options.user, "user name (basic authentication)");
  app.add_option("--password", options.password, "password")->needs(app.get_option("--user"));
  app.add_option("--db", options.database, "database (default: the user's home database)");
  app.add_option("--fetch-size", options.fetchSize, "records per batch (0: the driver's)");
  app.add_flag("--write", options.write, "run as a write transaction");
  app.add_option("URI", options.uri, "vask://host:port, zarvo://host:port, ...")->required();
  app.add_option("QUERY", options.query, "the query text")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  const int status = run(options);
  // The pool closes its connections on tasks of its own; they end before the process does.
  base::JoinAllTasks();
  return status;
}
