/*
 * Builds sessions over shared fakes that a test can adjust and then inspect. Each session from
 * NewSession gets the same config, router, pool, cache and log, so a test queues connections or
 * errors first and then reads what the session borrowed, returned or logged.
 */
#pragma once

// A session over the fakes of session_testing.h, with a real home-database cache.

#include <gtest/gtest.h>

#include <memory>

#include "driver/config/config.h"
#include "driver/internal/homedb/cache.h"
#include "driver/zarvo/session_testing.h"
#include "driver/zarvo/session_with_context.h"

namespace zarvo::testing {

inline const base::Context kCtx = base::Background();

class SessionFixture : public ::testing::Test {
 protected:
  std::shared_ptr<sessionWithContext> NewSession(SessionConfig sessionConfig = {},
                                                 bool authFromSession = false) {
    // Each session gets its own token object with the same basic credentials; only the FromSession
    // flag varies with the caller.
    internal::db::ReAuthToken auth;
    auth.Manager = std::make_shared<internal::auth::Token>(
        dbtype::Map{{"scheme", "basic"}, {"principal", "neo"}, {"credentials", "pw"}});
    auth.FromSession = authFromSession;
    return newSessionWithContext(kCtx, config, std::move(sessionConfig), router, pool, cache, log,
                                 auth);
  }

  // The records of `level` in order.
  std::vector<std::string> Logged(const std::string& level) {
    std::vector<std::string> texts;
    for (const LogRecord& r : log->Records()) {
      if (r.level == level) texts.push_back(r.text);
    }
    return texts;
  }

  std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
  std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  // NewCache gives a result, so the star unwraps the pointer. Tests that want guesses from the
  // cache call SetEnabled(true) themselves.
  std::shared_ptr<internal::homedb::Cache> cache = *internal::homedb::Cache::NewCache(1000);
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
};

}  // namespace zarvo::testing
