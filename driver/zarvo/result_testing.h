#pragma once

// Results over real protocol-5 connections to the Vask stub server, for the tests of results
// and summaries.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/task_testing.h"
#include "driver/internal/vask/vask_testing.h"
#include "driver/zarvo/result.h"

namespace zarvo::testing {

namespace stub = internal::vask::testing::stub;
using internal::vask::testing::Answer;
using internal::vask::testing::Fields;
using internal::vask::testing::HasMore;
using internal::vask::testing::kBegin;
using internal::vask::testing::kCommit;
using internal::vask::testing::kDiscard;
using internal::vask::testing::kPull;
using internal::vask::testing::kRun;

inline const base::Context kCtx = base::Background();

// A connected protocol-5 connection to a stub that, after HELLO and LOGON, follows `steps`.
class StubConnection {
 public:
  explicit StubConnection(std::vector<stub::Step> steps, int minor = 5)
      : peer_(Script(std::move(steps), minor)) {
    if (peer_.c == nullptr) return;
    const base::Error err = peer_.Connect(minor);
    EXPECT_EQ(err, nullptr) << err.Message();
    if (!err) conn_ = std::shared_ptr<internal::db::Connection>(std::move(peer_.c));
  }
  ~StubConnection() {
    if (conn_) conn_->Close(kCtx);
  }

  const std::shared_ptr<internal::db::Connection>& conn() const { return conn_; }
  std::string address() const { return peer_.server->Address(); }
  // The messages the stub decoded, once there are at least `n`.
  std::vector<stub::Value> Messages(size_t n) { return peer_.Messages(n); }
  size_t MessageCount() {
    const std::vector<stub::Received> got = peer_.server->Connections();
    return got.empty() ? 0 : got[0].messages.size();
  }

  // An auto-commit query and its result, with its own state and `hook`.
  std::shared_ptr<ResultWithContext> Run(const std::string& query, int64_t fetchSize = 0,
                                         std::function<void()> hook = nullptr,
                                         dbtype::Map params = {}) {
    base::Result<internal::db::StreamHandle> h = conn_->Run(kCtx, {query, params, fetchSize}, {});
    EXPECT_TRUE(h) << h.error().Message();
    if (!h) return nullptr;
    return newResultWithContext(conn_, *h, query, std::move(params),
                                std::make_shared<transactionState>(), std::move(hook));
  }

  // A query in the open transaction `tx`, sharing `state`.
  std::shared_ptr<ResultWithContext> RunTx(internal::db::TxHandle tx, const std::string& query,
                                           const std::shared_ptr<transactionState>& state,
                                           int64_t fetchSize = 0) {
    base::Result<internal::db::StreamHandle> h = conn_->RunTx(kCtx, tx, {query, {}, fetchSize});
    EXPECT_TRUE(h) << h.error().Message();
    if (!h) return nullptr;
    return newResultWithContext(conn_, *h, query, {}, state, nullptr);
  }

 private:
  static stub::Script Script(std::vector<stub::Step> steps, int minor) {
    stub::Script s;
    s.steps =
        internal::vask::testing::Then(internal::vask::testing::HelloSteps(minor), std::move(steps));
    return s;
  }

  internal::vask::testing::Vask5Peer peer_;
  std::shared_ptr<internal::db::Connection> conn_;
};

// The first value of a record as an integer; -1 for none.
inline int64_t IntOf(const RecordPtr& r) {
  if (r == nullptr || r->Values.empty()) return -1;
  const int64_t* v = r->Values[0].As<int64_t>();
  return v != nullptr ? *v : -1;
}

}  // namespace zarvo::testing
