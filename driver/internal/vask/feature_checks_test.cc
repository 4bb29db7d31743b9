/*
 * Pins the version limits of checkReAuth and checkNotificationFiltering by calling them on both
 * sides of each limit. Refusals go through ExpectRefused, which compares server, feature and
 * reason; accepted combinations must give null. tokenForHello is not exercised here.
 */
#include "driver/internal/vask/feature_checks.h"

#include <gtest/gtest.h>

#include "driver/db/errors.h"

namespace zarvo::internal::vask {
namespace {

using notifications::NotificationDisabledCategories;
using notifications::NotificationDisabledClassifications;
using zarvo::db::ProtocolVersion;

// The ASSERT leaves only this helper, before the null pointer would be read; the calling test goes
// on.
void ExpectRefused(const base::Error& err, const char* feature, const char* reason) {
  const auto* e = base::As<zarvo::db::FeatureNotSupportedError>(err);
  ASSERT_NE(e, nullptr) << (err ? err.Message() : "no error");
  EXPECT_EQ(e->Server, "db:7687");
  EXPECT_EQ(e->Feature, feature);
  EXPECT_EQ(e->Reason, reason);
}

TEST(FeatureChecksTest, SessionAuthNeeds51) {
  // A null Manager is enough, since checkReAuth reads only FromSession from the token.
  const db::ReAuthToken session{.Manager = nullptr, .FromSession = true, .ForceReAuth = false};
  const db::ReAuthToken driver{.Manager = nullptr, .FromSession = false, .ForceReAuth = true};
  ExpectRefused(checkReAuth(session, {5, 0}, "db:7687"), "session auth",
                "requires least server v5.5");
  ExpectRefused(checkReAuth(session, {4, 4}, "db:7687"), "session auth",
                "requires least server v5.5");
  EXPECT_EQ(checkReAuth(session, {5, 1}, "db:7687"), nullptr);
  // ForceReAuth is set here and 4.4 still passes: only a session's token is refused.
  EXPECT_EQ(checkReAuth(driver, {4, 4}, "db:7687"), nullptr);
}

TEST(FeatureChecksTest, NotificationFilteringNeeds52) {
  struct Case {
    const char* name;
    db::NotificationConfig config;
    bool filters;
  } cases[] = {
      {"nothing", {}, false},
      {"minimum severity", {"WARNING", {}, {}}, true},
      {"categories", {"", {{"HINT"}, false}, {}}, true},
      {"classifications", {"", {}, {{"SECURITY"}, false}}, true},
      {"categories none flag only", {"", {{}, true}, {}}, true},
      {"classifications none flag only", {"", {}, {{}, true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filters or not, 5.2 and later accept the config. 6.0 would fail here if the minor number
    // were compared without the major.
    EXPECT_EQ(checkNotificationFiltering(c.config, {5, 2}, "db:7687"), nullptr);
    EXPECT_EQ(checkNotificationFiltering(c.config, {6, 0}, "db:7687"), nullptr);
    // 5.1 is just under the limit; 4.4 has a minor above 2 and must be refused for its major.
    for (const ProtocolVersion v : {ProtocolVersion{5, 1}, ProtocolVersion{4, 4}}) {
      const base::Error err = checkNotificationFiltering(c.config, v, "db:7687");
      if (c.filters) {
        ExpectRefused(err, "notification filtering", "requires least server v5.7");
      } else {
        EXPECT_EQ(err, nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace zarvo::internal::vask
