#pragma once

// The database access service: the agent's only way into one instance's database.
//
// It owns the instance's driver, made by the first query and closed by Stop; every query runs
// as one managed transaction in a session of its own. It raises and retracts the instance's
// two database alerts: "DBDRIVER_ERROR" (the driver cannot be made, or two queries in a row
// failed) and "DBAUTH" (the server refused the credentials). After refused credentials every
// query fails at once for 5 minutes, without touching the server. Single-record and
// multiple-record reads can be answered from a 5-minute memo.
//
//   auto db = services::db::New(instance.VaskURI,
//                               instance::GetAuth(instance.VaskUsername,
//                                                 instance.VaskPassword.Reveal()),
//                               manifest::BuildVersion(), instanceHandler);
//   app.AddComponent(db);  // Start does nothing; Stop closes the driver
//   base::Result<zarvo::RecordPtr> r = db->ReadSingle(ctx, "system", query, {});
//
// Every operation may be called from any task at once. The driver is published atomically: a
// query that found it keeps it alive while Stop closes it, and then ends with the closed
// driver's error. The instance's password never reaches a text of this service (the target
// shown in "DBAUTH" has no user-info).

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "driver/config/config.h"
#include "driver/internal/auth/token.h"
#include "driver/zarvo/access_mode.h"
#include "driver/zarvo/driver.h"
#include "pkg/app/component.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/instance/db_service.h"
#include "pkg/services/db/memoization.h"
#include "pkg/services/exec/db_service.h"

namespace agent::services::db {

// The application's fixed name in the driver's user agent and the transaction metadata.
inline constexpr std::string_view kApplicationName = "zarvo-helmix-agent";

// "zarvo/<application>/v<version>".
std::string UserAgent(std::string_view appVersion);
// {"app": "<application>_<version>", "type": "system" (read) or "user-action" (write)}.
zarvo::dbtype::Map TxMetadata(std::string_view appVersion, zarvo::AccessMode mode);

using DriverFactory = std::function<base::Result<std::shared_ptr<zarvo::DriverWithContext>>()>;

// Settings a caller may change; the application passes none.
struct Settings {
  std::shared_ptr<base::Clock> clock;  // the pause and the memo's age; null: the system clock
  // Applied to the driver's settings after the user agent (tests shorten the retry time).
  std::vector<zarvo::config::Configurer> driverConfigurers;
};
using Option = std::function<void(Settings&)>;
Option WithClock(std::shared_ptr<base::Clock> clock);
Option WithDriverConfigurer(zarvo::config::Configurer configurer);

class Service final : public app::component, public instance::DBService, public exec::DBService {
 public:
  Service(DriverFactory driverFactory, std::shared_ptr<events::InstanceEventHandler> eventHandler,
          std::string appVersion, std::shared_ptr<base::Clock> clock);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Does nothing; no error.
  base::Error Start(const base::Context& ctx) override;
  // Closes the driver, if there is one, and forgets it; "unable to close driver: %w" keeps it.
  base::Error Stop(const base::Context& ctx) override;

  base::Result<std::vector<zarvo::RecordPtr>> ReadMultiple(
      const base::Context& ctx, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params) override;
  base::Result<zarvo::RecordPtr> ReadSingle(const base::Context& ctx, std::string_view db,
                                            std::string_view query,
                                            const zarvo::dbtype::Map& params) override;
  base::Result<std::vector<zarvo::RecordPtr>> WithMemoReadMultiple(
      const base::Context& ctx, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params) override;
  base::Result<zarvo::RecordPtr> WithMemoReadSingle(const base::Context& ctx, std::string_view db,
                                                    std::string_view query,
                                                    const zarvo::dbtype::Map& params) override;

  base::Result<std::shared_ptr<const zarvo::ResultSummary>> ReadStreamed(
      const base::Context& ctx, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params, const exec::KeysProcessor& keysProcessor,
      const exec::RecordProcessor& recordProcessor) override;
  base::Result<std::shared_ptr<const zarvo::ResultSummary>> WriteStreamed(
      const base::Context& ctx, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params, const exec::KeysProcessor& keysProcessor,
      const exec::RecordProcessor& recordProcessor) override;

 private:
  // The one path of every query. `onAttempt`, when set, runs at the start of every attempt of
  // the transaction, before the query.
  base::Result<std::shared_ptr<const zarvo::ResultSummary>> execute(
      const base::Context& ctx, zarvo::AccessMode mode, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params, const exec::KeysProcessor& keysProcessor,
      const exec::RecordProcessor& recordProcessor, const std::function<void()>& onAttempt);
  base::Result<std::shared_ptr<zarvo::DriverWithContext>> getOrCreateDriver();
  // The pause text when refused credentials are less than 5 minutes old.
  base::Error authPause();
  base::Error onFailure(const std::shared_ptr<zarvo::DriverWithContext>& driver,
                        const base::Error& err);

  // The driver reference, read and replaced as one step. A lock of its own that guards only
  // the copy of the pointer, never I/O: libstdc++'s atomic<shared_ptr> keeps its lock where
  // ThreadSanitizer cannot see it.
  class publishedDriver {
   public:
    std::shared_ptr<zarvo::DriverWithContext> load() const {
      base::MutexLock lock(&mu_);
      return driver_;
    }
    void store(std::shared_ptr<zarvo::DriverWithContext> driver) {
      base::MutexLock lock(&mu_);
      driver_.swap(driver);
    }  // the old reference is dropped here, outside the lock

   private:
    mutable base::Mutex mu_;
    std::shared_ptr<zarvo::DriverWithContext> driver_ ABSL_GUARDED_BY(mu_);
  };

  const DriverFactory driverFactory_;
  base::Mutex mutex_;  // the creation and the closing of the driver
  publishedDriver driver_;
  const std::shared_ptr<events::InstanceEventHandler> eventHandler_;
  const std::shared_ptr<Memoization> memo_;
  const std::string appVersion_;
  const std::shared_ptr<base::Clock> clock_;
  std::atomic<bool> errorLastTime_{false};
  // Monotonic nanoseconds of the last refused credentials; kNever when none.
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> lastFailedAuth_{kNever};
};

// A service whose driver, made on first use, targets `uri` with `token` and the user agent
// UserAgent(appVersion). Nothing touches the database here.
std::shared_ptr<Service> New(std::string_view uri, zarvo::internal::auth::Token token,
                             std::string appVersion,
                             std::shared_ptr<events::InstanceEventHandler> eventHandler,
                             const std::vector<Option>& options = {});

}  // namespace agent::services::db
