/*
 * Runs queries against the database through a driver that the first query creates and later ones
 * share. The public reads and writes all end in execute, which checks the pause after refused
 * credentials, gets the driver, runs the query as a managed transaction in a session of its own
 * and feeds keys and records to the caller's processors. Failures pass through onFailure, which
 * raises alerts and starts the pause; a success withdraws the alerts and resets the failure flag.
 * The memo variants look in the memo first and reach execute only on a miss.
 */
#include "pkg/services/db/service.h"

#include <any>
#include <chrono>
#include <utility>

#include "base/fmt.h"
#include "driver/db/zarvo_error.h"
#include "driver/zarvo/result.h"
#include "driver/zarvo/session.h"
#include "driver/zarvo/session_config.h"
#include "driver/zarvo/transaction_config.h"
#include "pkg/helpers/logger.h"

namespace agent::services::db {
namespace {

using SummaryPtr = std::shared_ptr<const zarvo::ResultSummary>;

// An alert is withdrawn by the key it was sent under. Driver construction failures and query
// failures share this one, so withdrawing it covers both.
constexpr std::string_view kDriverErrorKey = "DBDRIVER_ERROR";
constexpr std::string_view kAuthKey = "DBAUTH";
constexpr std::string_view kQueryErrorTitle = "Query execution error";
constexpr base::Duration kAuthPause = 5 * base::kMinute;

// A plain integer lets the time of the last refusal be kept in an atomic and read without the
// mutex.
int64_t nanos(base::SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string UserAgent(std::string_view appVersion) {
  return base::Sprintf("zarvo/%s/v%s", kApplicationName, appVersion);
}

// The access mode picks the type: a read is tagged "system", anything else "user-action".
zarvo::dbtype::Map TxMetadata(std::string_view appVersion, zarvo::AccessMode mode) {
  return {{"app", base::Sprintf("%s_%s", kApplicationName, appVersion)},
          {"type", mode == zarvo::AccessModeRead ? "system" : "user-action"}};
}

Option WithClock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](Settings& s) { s.clock = clock; };
}

// Adds to the configurers already set, so using this option several times keeps them all, in
// order.
Option WithDriverConfigurer(zarvo::config::Configurer configurer) {
  return [configurer = std::move(configurer)](Settings& s) {
    s.driverConfigurers.push_back(configurer);
  };
}

// Makes no driver and opens no connection; the factory is kept for the first query that needs it.
Service::Service(DriverFactory driverFactory,
                 std::shared_ptr<events::InstanceEventHandler> eventHandler, std::string appVersion,
                 std::shared_ptr<base::Clock> clock)
    : driverFactory_(std::move(driverFactory)),
      eventHandler_(std::move(eventHandler)),
      memo_(NewMemoization(clock)),
      appVersion_(std::move(appVersion)),
      clock_(clock ? std::move(clock) : base::RealClock()) {}

// Nothing to prepare, as getOrCreateDriver makes the driver on demand.
base::Error Service::Start(const base::Context&) { return nullptr; }

// Closes the driver if there is one, so a Stop before any query or after another Stop does
// nothing. A query made afterwards finds no driver and creates a new one.
base::Error Service::Stop(const base::Context& ctx) {
  // A first look without the lock; the one below it counts, since another Stop may have finished
  // in between.
  if (!driver_.load()) return nullptr;
  base::MutexLock lock(&mutex_);
  std::shared_ptr<zarvo::DriverWithContext> driver = driver_.load();
  if (!driver) return nullptr;
  if (base::Error err = driver->Close(ctx)) {
    // The driver stays in place when closing fails, so a later Stop tries again.
    return base::Errorf("unable to close driver: %w", err);
  }
  driver_.store(nullptr);
  return nullptr;
}

// Returns the shared driver without locking once it exists. Callers that arrive before that queue
// on the mutex, and the first of them creates it.
base::Result<std::shared_ptr<zarvo::DriverWithContext>> Service::getOrCreateDriver() {
  if (auto driver = driver_.load()) return driver;
  base::MutexLock lock(&mutex_);
  // Looks again under the lock: a caller that waited here would otherwise make a second driver and
  // replace the first.
  if (auto driver = driver_.load()) return driver;
  base::Result<std::shared_ptr<zarvo::DriverWithContext>> made = driverFactory_();
  // A failure is not stored, so the next query calls the factory again.
  if (!made) return made.error();
  driver_.store(*made);
  return *made;
}

// Returns an error while the last refused login is less than 5 minutes old, and null otherwise. A
// refusal 90 seconds ago gives "1.5 minutes ago, waiting for at least 5.0 minutes"; at exactly 5
// minutes queries go through again.
base::Error Service::authPause() {
  const int64_t last = lastFailedAuth_.load(std::memory_order_acquire);
  if (last == kNever) return nullptr;
  const base::Duration elapsed(nanos(clock_->Monotonic()) - last);
  if (elapsed >= kAuthPause) return nullptr;
  return base::Errorf(
      "authorization failure occurred %.1f minutes ago, waiting for at least %.1f minutes",
      elapsed.Minutes(), kAuthPause.Minutes());
}

// Turns a failed execution into the error the caller gets and decides on alerts. Refused
// credentials alert at once and start the pause that authPause enforces; other failures alert only
// when they repeat.
base::Error Service::onFailure(const std::shared_ptr<zarvo::DriverWithContext>& driver,
                               const base::Error& err) {
  // The first server failure in the chain decides: refused credentials pause every query.
  const auto* failure = base::As<zarvo::db::ZarvoError>(err);
  if (failure != nullptr && failure->IsAuthenticationFailed()) {
    // From here on execute returns authPause's error before it touches the driver, so wrong
    // credentials are not tried again on every query.
    lastFailedAuth_.store(nanos(clock_->Monotonic()), std::memory_order_release);
    // The endpoint is printed without its user info, because this text goes into both the alert
    // and the returned error.
    const std::string explanation =
        base::Sprintf("Authorization failure towards endpoint <%s> (error from driver: %s)",
                      driver->Target().WithoutUserInfo().String(), err.Message());
    eventHandler_->SendAlert(ERROR, kAuthKey, "Authorization failure", explanation,
                             "Check username and password in agent configuration");
    return base::Errorf("%s %w", explanation, err);
  }
  eventHandler_->RetractAlert(kAuthKey);
  // exchange sets the flag and returns its old value. The first failure after a success finds
  // false and stays quiet, the second in a row finds true and alerts, and a success in execute
  // clears it.
  if (errorLastTime_.exchange(true, std::memory_order_acq_rel)) {
    eventHandler_->SendAlert(ERROR, kDriverErrorKey, kQueryErrorTitle,
                             base::Sprintf("Error message: %s", err.Message()),
                             "Address any environment or compatibility issues");
  }
  return base::Errorf("unable to execute statement: %w", err);
}

// Runs one query from start to end and returns its summary. Either processor may be empty, and so
// may onAttempt, which runs at the start of each attempt so that a caller can drop what an earlier
// one collected.
base::Result<SummaryPtr> Service::execute(const base::Context& ctx, zarvo::AccessMode mode,
                                          std::string_view db, std::string_view query,
                                          const zarvo::dbtype::Map& params,
                                          const exec::KeysProcessor& keysProcessor,
                                          const exec::RecordProcessor& recordProcessor,
                                          const std::function<void()>& onAttempt) {
  // Comes before the driver is fetched, so a paused query neither creates a driver nor opens a
  // session.
  if (base::Error err = authPause()) return err;

  base::Result<std::shared_ptr<zarvo::DriverWithContext>> driver = getOrCreateDriver();
  if (!driver) {
    eventHandler_->SendAlert(
        ERROR, kDriverErrorKey, kQueryErrorTitle,
        base::Sprintf("Unable to construct database driver to monitored instance: %s",
                      driver.error().Message()),
        "Verify instance connection settings in agent");
    return driver.error();
  }
  eventHandler_->RetractAlert(kDriverErrorKey);

  zarvo::SessionConfig config;
  config.DatabaseName = std::string(db);
  const std::shared_ptr<zarvo::SessionWithContext> session = (*driver)->NewSession(ctx, config);

  // One owned copy of the query text serves every attempt.
  const std::string text(query);
  // The driver may run this work more than once, so whatever it passes out must be able to start
  // over.
  const zarvo::ManagedTransactionWork work =
      [&](zarvo::ManagedTransaction& tx) -> base::Result<std::any> {
    // Has to precede the query, or records of an abandoned attempt would mix with the new ones.
    if (onAttempt) onAttempt();
    base::Result<std::shared_ptr<zarvo::ResultWithContext>> result = tx.Run(ctx, text, params);
    if (!result) return result.error();
    // Keys are handed over before the first record, so a processor can set up its columns; an
    // error from it ends the attempt with no record read.
    if (keysProcessor) {
      base::Result<std::vector<std::string>> keys = (*result)->Keys();
      if (!keys) return keys.error();
      if (base::Error err = keysProcessor(*keys)) return err;
    }
    zarvo::RecordPtr record;
    while ((*result)->NextRecord(ctx, &record)) {
      // Without a processor the records are still read to the end, so an error partway through is
      // noticed.
      if (!recordProcessor) continue;
      if (base::Error err = recordProcessor(record)) return err;
    }
    // The loop stops both at the end of the records and on a failure, and only Err tells the two
    // apart.
    if (base::Error err = (*result)->Err()) {
      return base::Errorf("unable to consume results: %w", err);
    }
    base::Result<SummaryPtr> summary = (*result)->Consume(ctx);
    if (!summary) return summary.error();
    // Wrapped as exactly SummaryPtr, the type the any_cast after the transaction asks for; any
    // other type there would yield null.
    return std::any(*summary);
  };
  const std::vector<zarvo::TransactionConfigurer> configurers = {
      zarvo::WithTxMetadata(TxMetadata(appVersion_, mode))};
  base::Result<std::any> got = mode == zarvo::AccessModeRead
                                   ? session->ExecuteRead(ctx, work, configurers)
                                   : session->ExecuteWrite(ctx, work, configurers);
  // Closed before the outcome is examined, so that both success and failure release the session. A
  // close error is only logged, since it does not change what the query returned.
  if (base::Error err = session->Close(ctx)) {
    helpers::Log().Warn().Err(err).Msg("unable to close session");
  }
  // An error returned by a processor ends the transaction too and is handled here like one from
  // the server.
  if (!got) return onFailure(*driver, got.error());

  eventHandler_->RetractAlert(kDriverErrorKey);
  eventHandler_->RetractAlert(kAuthKey);
  // Breaks the run of failures: the next one counts as a first again and raises no query alert.
  errorLastTime_.store(false, std::memory_order_release);
  // The pointer form of any_cast gives null on another type instead of throwing, and the caller
  // then gets a null summary.
  const SummaryPtr* summary = std::any_cast<SummaryPtr>(&*got);
  return summary != nullptr ? *summary : nullptr;
}

// Collects the records in the order they arrive; on an error the caller gets none of them, not
// even those already read.
base::Result<std::vector<zarvo::RecordPtr>> Service::ReadMultiple(
    const base::Context& ctx, std::string_view db, std::string_view query,
    const zarvo::dbtype::Map& params) {
  std::vector<zarvo::RecordPtr> records;
  base::Result<SummaryPtr> got = execute(
      ctx, zarvo::AccessModeRead, db, query, params, nullptr,
      [&](const zarvo::RecordPtr& record) -> base::Error {
        records.push_back(record);
        return nullptr;
      },
      // A retried attempt starts over, so no record is returned twice.
      [&] { records.clear(); });
  if (!got) return got.error();
  return records;
}

base::Result<zarvo::RecordPtr> Service::ReadSingle(const base::Context& ctx, std::string_view db,
                                                   std::string_view query,
                                                   const zarvo::dbtype::Map& params) {
  zarvo::RecordPtr single;
  base::Result<SummaryPtr> got = execute(
      ctx, zarvo::AccessModeRead, db, query, params, nullptr,
      [&](const zarvo::RecordPtr& record) -> base::Error {
        // Fails inside the work, so reading ends at the second record and the error takes the path
        // through onFailure. Finding no record is noticed only after a successful execution and
        // raises no alert.
        if (single) return base::New("expected a single record, got many");
        single = record;
        return nullptr;
      },
      [&] { single = nullptr; });
  if (!got) return got.error();
  if (!single) return base::New("expected a single record, got none");
  return single;
}

// Answers from the memo when it can. A hit skips execute altogether, so it is served even while
// queries are paused after a refused login.
base::Result<std::vector<zarvo::RecordPtr>> Service::WithMemoReadMultiple(
    const base::Context& ctx, std::string_view db, std::string_view query,
    const zarvo::dbtype::Map& params) {
  const std::string key = Memoization::GetKey(db, query, params);
  if (std::optional<std::vector<zarvo::RecordPtr>> hit = memo_->GetMultipleOrNil(key)) {
    return std::move(*hit);
  }
  base::Result<std::vector<zarvo::RecordPtr>> records = ReadMultiple(ctx, db, query, params);
  // Errors are not remembered, so the next call runs the query again.
  if (!records) return records.error();
  // No record is no list: such a result is read again on every call.
  memo_->Remember(
      key, nullptr,
      records->empty() ? std::nullopt : std::optional<std::vector<zarvo::RecordPtr>>(*records));
  return records;
}

base::Result<zarvo::RecordPtr> Service::WithMemoReadSingle(const base::Context& ctx,
                                                           std::string_view db,
                                                           std::string_view query,
                                                           const zarvo::dbtype::Map& params) {
  // Both memo variants share one table and one way to make keys. Using both for the same query
  // makes each miss the other's entry and then replace it.
  const std::string key = Memoization::GetKey(db, query, params);
  if (zarvo::RecordPtr hit = memo_->GetSingleOrNil(key)) return hit;
  base::Result<zarvo::RecordPtr> record = ReadSingle(ctx, db, query, params);
  if (!record) return record.error();
  memo_->Remember(key, *record, std::nullopt);
  return record;
}

// Gives no onAttempt hook, so a retried attempt calls the processors again from the keys onwards.
// A processor that gathers records has to allow for that.
base::Result<SummaryPtr> Service::ReadStreamed(const base::Context& ctx, std::string_view db,
                                               std::string_view query,
                                               const zarvo::dbtype::Map& params,
                                               const exec::KeysProcessor& keysProcessor,
                                               const exec::RecordProcessor& recordProcessor) {
  return execute(ctx, zarvo::AccessModeRead, db, query, params, keysProcessor, recordProcessor,
                 nullptr);
}

// Works as ReadStreamed does but in a write transaction, which also tags it "user-action".
base::Result<SummaryPtr> Service::WriteStreamed(const base::Context& ctx, std::string_view db,
                                                std::string_view query,
                                                const zarvo::dbtype::Map& params,
                                                const exec::KeysProcessor& keysProcessor,
                                                const exec::RecordProcessor& recordProcessor) {
  return execute(ctx, zarvo::AccessModeWrite, db, query, params, keysProcessor, recordProcessor,
                 nullptr);
}

// Builds the service without contacting the database: the address, token and configurers are
// packed into a factory that runs at the first query.
std::shared_ptr<Service> New(std::string_view uri, zarvo::internal::auth::Token token,
                             std::string appVersion,
                             std::shared_ptr<events::InstanceEventHandler> eventHandler,
                             const std::vector<Option>& options) {
  Settings settings;
  for (const Option& option : options) option(settings);
  // The user agent comes first in the list, ahead of the configurers from the options.
  std::vector<zarvo::config::Configurer> configurers = {
      [agent = UserAgent(appVersion)](zarvo::config::Config& c) { c.UserAgent = agent; }};
  configurers.insert(configurers.end(), settings.driverConfigurers.begin(),
                     settings.driverConfigurers.end());
  DriverFactory factory =
      [target = std::string(uri),
       source = std::make_shared<zarvo::internal::auth::Token>(std::move(token)),
       configurers =
           std::move(configurers)]() -> base::Result<std::shared_ptr<zarvo::DriverWithContext>> {
    base::Result<std::shared_ptr<zarvo::DriverWithContext>> driver =
        zarvo::NewDriverWithContext(target, source, configurers);
    if (!driver) return base::Errorf("unable to construct driver: %w", driver.error());
    return *driver;
  };
  // appVersion is given away only here, after UserAgent has read it above. A clock left unset
  // arrives as null, and the constructor then uses the real one.
  return std::make_shared<Service>(std::move(factory), std::move(eventHandler),
                                   std::move(appVersion), std::move(settings.clock));
}

}  // namespace agent::services::db
