/*
 * Tests validateAndNormaliseConfig from three sides: defaults that must pass unchanged, odd values
 * that must be brought into range, and values that must be refused. The table cases each start
 * from a fresh Config, apply a Configurer as a caller would, and then validate, so no case sees
 * the settings of another.
 */
#include "driver/config/config.h"

#include <functional>
#include <string>

#include "driver/internal/errorutil/kinds.h"
#include "gtest/gtest.h"

namespace zarvo::config {
namespace {

// Pins the default values as well as the validation: a changed default or a check that rewrites
// one shows up here.
TEST(ConfigTest, DefaultsPassValidationUnchanged) {
  Config c;
  ASSERT_EQ(validateAndNormaliseConfig(c), nullptr);
  EXPECT_FALSE(c.RootCAs);
  EXPECT_FALSE(c.TlsConfig);
  EXPECT_FALSE(c.ClientCertificateProvider);
  EXPECT_FALSE(c.Log);
  EXPECT_EQ(c.MaxTransactionRetryTime, 30 * base::kSecond);
  EXPECT_EQ(c.MaxConnectionPoolSize, 100);
  EXPECT_EQ(c.MaxConnectionLifetime, base::kHour);
  EXPECT_EQ(c.ConnectionAcquisitionTimeout, 60 * base::kSecond);
  EXPECT_EQ(c.ConnectionLivenessCheckTimeout, base::Duration::Max());
  EXPECT_EQ(c.SocketConnectTimeout, 5 * base::kSecond);
  EXPECT_TRUE(c.SocketKeepalive);
  EXPECT_FALSE(c.UserAgent.empty());
  EXPECT_EQ(c.FetchSize, 0);
  EXPECT_EQ(c.ReadBufferSize, 8192);
  // 64 << 20 is 67108864 bytes, that is 64 MiB.
  EXPECT_EQ(c.MaxMessageSize, 64 << 20);
  EXPECT_FALSE(c.TelemetryDisabled);
}

TEST(ConfigTest, OutOfRangeSettingsAreNormalised) {
  // Each row pairs a change with a predicate on the validated settings, because the rows look at
  // fields of different types. Rows with a 0 that stays 0 mark the edge of a range: an acquisition
  // time-out of 0 is kept, while -3 s becomes -1 ns.
  struct Case {
    const char* name;
    Configurer configure;
    std::function<bool(const Config&)> holds;
  } cases[] = {
      {"pool size below 0: no limit", [](Config& c) { c.MaxConnectionPoolSize = -5; },
       [](const Config& c) { return c.MaxConnectionPoolSize == 2147483647; }},
      {"lifetime 0: the largest duration", [](Config& c) { c.MaxConnectionLifetime = {}; },
       [](const Config& c) { return c.MaxConnectionLifetime == base::Duration::Max(); }},
      {"lifetime below 0", [](Config& c) { c.MaxConnectionLifetime = -base::kSecond; },
       [](const Config& c) { return c.MaxConnectionLifetime == base::Duration::Max(); }},
      {"acquisition below 0: wait without limit",
       [](Config& c) { c.ConnectionAcquisitionTimeout = -3 * base::kSecond; },
       [](const Config& c) { return c.ConnectionAcquisitionTimeout == -base::kNanosecond; }},
      {"acquisition 0 stays: do not wait", [](Config& c) { c.ConnectionAcquisitionTimeout = {}; },
       [](const Config& c) { return c.ConnectionAcquisitionTimeout == base::Duration(); }},
      {"dial time-out below 0: none of its own",
       [](Config& c) { c.SocketConnectTimeout = -base::kSecond; },
       [](const Config& c) { return c.SocketConnectTimeout == base::Duration(); }},
      {"maximum message size 0 or less: the default", [](Config& c) { c.MaxMessageSize = -1; },
       [](const Config& c) { return c.MaxMessageSize == 64 << 20; }},
      {"retry time and liveness check 0 are fine",
       [](Config& c) {
         c.MaxTransactionRetryTime = {};
         c.ConnectionLivenessCheckTimeout = {};
       },
       [](const Config& c) {
         return c.MaxTransactionRetryTime == base::Duration() &&
                c.ConnectionLivenessCheckTimeout == base::Duration();
       }},
      {"one notification list alone is fine",
       [](Config& c) {
         // Only the categories list is filled; validation refuses the pair only when both lists
         // have entries.
         c.NotificationsDisabledCategories = {{"HINT"}, false};
       },
       [](const Config& c) {
         return c.NotificationsDisabledCategories.DisabledCategories().size() == 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    c.configure(cfg);
    // Validation must succeed before the predicate means anything, since an early error return
    // would leave later fields untouched.
    ASSERT_EQ(validateAndNormaliseConfig(cfg), nullptr);
    EXPECT_TRUE(c.holds(cfg));
  }
}

// The text and the kind of each error are both checked. The -1 ns retry time is just below the
// limit, with 0 accepted in the test above.
TEST(ConfigTest, InvalidSettingsAreUsageErrors) {
  struct Case {
    Configurer configure;
    std::string error;
  } cases[] = {
      {[](Config& c) { c.MaxTransactionRetryTime = -base::kNanosecond; },
       "Maximum transaction retry time cannot be smaller than 0"},
      {[](Config& c) { c.MaxConnectionPoolSize = 0; }, "Maximum connection pool cannot be 0"},
      {[](Config& c) { c.ConnectionLivenessCheckTimeout = -base::kSecond; },
       "Connection liveness check timeout cannot be smaller than 0"},
      {[](Config& c) {
         c.NotificationsDisabledCategories = {{"HINT"}, false};
         c.NotificationsDisabledClassifications = {{"PERFORMANCE"}, false};
       },
       "Notifications cannot be disabled for both categories and classifications at the same "
       "time."},
      // The first failing check decides.
      {[](Config& c) {
         // The pool size is assigned first, yet the retry time's message is expected: the order of
         // the checks decides, not the order in which the settings were made.
         c.MaxConnectionPoolSize = 0;
         c.MaxTransactionRetryTime = -base::kSecond;
       },
       "Maximum transaction retry time cannot be smaller than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Config cfg;
    c.configure(cfg);
    base::Error err = validateAndNormaliseConfig(cfg);
    // Stops here if validation passed, because the lines below read the error's message and type.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err.Message(), c.error);
    // As looks for the UsageError type in the error, so a plain error with the same text would
    // fail.
    EXPECT_NE(base::As<internal::errorutil::UsageError>(err), nullptr);
  }
}

}  // namespace
}  // namespace zarvo::config
