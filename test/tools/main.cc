// vask-query: runs one query through the whole driver in a managed transaction and prints the
// records as they arrive and then the summary, as JSON lines. A tool for trying the driver
// against real servers; built with the tests, never installed.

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
#include "test/tools/value_from_json.h"
#include "test/tools/value_json.h"

namespace {

namespace tools = agent::test::tools;
using json = nlohmann::json;

// main appends the list of value forms to this text, which is why it can speak of the forms
// "below" and ends with an empty line.
constexpr char kFooter[] = R"(
Prints one JSON object per record as it arrives (field name to value, in column order), then
one line
{"summary": {"counters": {...}, "queryType": "r"|"rw"|"w"|"s"|"", "database": ..., "server":
{"address", "agent", "protocolVersion": "5.8"}, "resultAvailableAfterMs", "resultConsumedAfterMs"}}.
On failure prints the error to stderr and exits with status 1. A failure after records were
printed is not retried. --timeout bounds the whole run (connecting, the query and its
records); --param NAME=JSON gives a query parameter in one of the value forms below (graph
values excepted), e.g. --param 'n=42' --param 'when={"$date": "2024-01-31"}'.

)";

// The defaults here are what remains when an option is not given. The parser writes into these
// fields by reference, so the object has to exist before the options are declared.
struct Options {
  std::string user;
  std::string password;
  std::string database;
  int64_t fetchSize = 0;
  bool write = false;
  std::vector<std::string> params;
  std::string timeout = "60s";
  std::string uri;
  std::string query;
};

// Returns the exit status. Parameters and the timeout are checked before a driver is made, so a
// mistyped argument is reported without connecting.
int run(const Options& options) {
  zarvo::dbtype::Map params;
  for (const std::string& arg : options.params) {
    auto param = tools::ParseParam(arg);
    if (!param) {
      std::cerr << param.error().Message() << "\n";
      return 1;
    }
    // When a name is given twice, the later --param wins.
    params.insert_or_assign(std::move(param->first), std::move(param->second));
  }
  base::Duration timeout;
  // Zero and negative durations parse well but are refused too.
  if (!base::ParseDuration(options.timeout, &timeout) || timeout <= base::Duration()) {
    std::cerr << "--timeout " << options.timeout << ": expected a positive duration such as 30s\n";
    return 1;
  }
  // Named variables rather than a structured binding: the lambdas below capture them.
  auto [timed, cancel] = base::WithTimeout(base::Background(), timeout);
  const base::Context ctx = timed;
  // The context tells whether the run's own time limit was hit. In that case the message names the
  // limit as the user typed it, for example "gave up after 5s", followed by the underlying error.
  const auto failed = [&ctx, &options](const base::Error& err) {
    if (ctx.Err() == base::DeadlineExceeded()) {
      std::cerr << "vask-query: gave up after " << options.timeout << ": " << err.Message() << "\n";
    } else {
      std::cerr << err.Message() << "\n";
    }
    return 1;
  };
  // Stays null without --user, and is passed to the driver like that.
  std::shared_ptr<zarvo::auth::TokenManager> auth;
  if (!options.user.empty()) {
    auth = std::make_shared<zarvo::internal::auth::Token>(
        zarvo::auth::BasicAuth(options.user, options.password));
  }
  base::Result<std::shared_ptr<zarvo::DriverWithContext>> driver =
      zarvo::NewDriverWithContext(options.uri, auth);
  if (!driver) return failed(driver.error());
  zarvo::SessionConfig sessionConfig;
  sessionConfig.DatabaseName = options.database;
  sessionConfig.FetchSize = options.fetchSize;
  std::shared_ptr<zarvo::SessionWithContext> session =
      (*driver)->NewSession(ctx, std::move(sessionConfig));

  // Records are printed as they come, so an attempt that fails after printing some cannot be
  // taken back: its error loses its kind and is not retried.
  size_t printed = 0;
  // The driver may call this more than once, as it retries some failed attempts. `printed` lives
  // outside the lambda so that it counts over the attempts, not within one.
  const zarvo::ManagedTransactionWork work =
      [&options, &ctx, &params, &printed](zarvo::ManagedTransaction& tx) -> base::Result<std::any> {
    const auto fail = [&printed](const base::Error& err) {
      return printed > 0 ? base::Errorf("%v", err) : err;
    };
    base::Result<std::shared_ptr<zarvo::ResultWithContext>> result =
        tx.Run(ctx, options.query, params);
    if (!result) return fail(result.error());
    zarvo::RecordPtr record;
    // NextRecord returns a plain false, which does not tell the end of the records from a failure;
    // the result of Consume is checked afterwards to settle that.
    while ((*result)->NextRecord(ctx, &record)) {
      // The ordered form keeps the fields in insertion order, which is column order here; the
      // default JSON object would sort them by name.
      nlohmann::ordered_json line = nlohmann::ordered_json::object();
      // Stops at the shorter of the two lists, so neither is read past its end. Columns that share
      // a name fall together, and the last value stays.
      for (size_t i = 0; i < record->Keys.size() && i < record->Values.size(); ++i) {
        line[record->Keys[i]] = tools::ValueToJson(record->Values[i]);
      }
      std::cout << line.dump() << "\n";
      ++printed;
    }
    base::Result<std::shared_ptr<const zarvo::ResultSummary>> summary = (*result)->Consume(ctx);
    if (!summary) return fail(summary.error());
    // The cast that prints the summary must name exactly this type, a shared pointer to a const
    // ResultSummary; a change here without one there would throw at run time.
    return std::any(*summary);
  };
  base::Result<std::any> done =
      options.write ? session->ExecuteWrite(ctx, work) : session->ExecuteRead(ctx, work);
  // Session and driver are closed before the outcome is looked at, so this happens after a failed
  // query as well. The session goes first, since it came from the driver.
  const base::Error closeErr = session->Close(ctx);
  (void)(*driver)->Close(ctx);
  // The query's own error takes precedence over one from closing the session.
  if (!done) return failed(done.error());
  std::cout << tools::SummaryToJson(
                   *std::any_cast<const std::shared_ptr<const zarvo::ResultSummary>&>(*done))
                   .dump()
            << "\n";
  // A failed close still gives status 1, although the records and the summary are already on
  // stdout.
  if (closeErr) return failed(closeErr);
  cancel();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs QUERY on the server at URI in a managed transaction through the driver."};
  app.footer(std::string(kFooter) + tools::kValueForms);
  Options options;
  app.add_option("--user", options.user, "user name (basic authentication)");
  // The lookup throws when the named option does not exist yet, so --user has to be declared
  // first.
  app.add_option("--password", options.password, "password")->needs(app.get_option("--user"));
  app.add_option("--db", options.database, "database (default: the user's home database)");
  app.add_option("--fetch-size", options.fetchSize, "records per batch (0: the driver's)");
  app.add_flag("--write", options.write, "run as a write transaction");
  app.add_option("--param", options.params, "a query parameter NAME=JSON (repeatable)");
  app.add_option("--timeout", options.timeout, "limit of the whole run (default 60s)");
  // Names without dashes make positional arguments, filled in the order of declaration: URI, then
  // QUERY.
  app.add_option("URI", options.uri, "vask://host:port, zarvo://host:port, ...")->required();
  app.add_option("QUERY", options.query, "the query text")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for --help arrives as an exception as well; exit prints the fitting text and
    // returns the matching status, 0 for help.
    return app.exit(e);
  }
  // By the time run returns, its session and driver handles have been released, so the join below
  // waits for work that is already winding down.
  const int status = run(options);
  // The pool closes its connections on tasks of its own; they end before the process does.
  base::JoinAllTasks();
  return status;
}
