/*
 * Checks how configurers combine into a config and which time-outs validation then accepts, using
 * a table of configurer lists and a separate test of the defaults and metadata.
 */
#include "driver/zarvo/transaction_config.h"

#include <string>
#include <vector>

#include "driver/internal/errorutil/kinds.h"
#include "gtest/gtest.h"

namespace zarvo {
namespace {

TEST(TransactionConfigTest, ConfigurersApplyInOrderAndOnlyNegativeSetTimeoutsFail) {
  struct Case {
    std::string name;
    std::vector<TransactionConfigurer> configurers;
    std::string wantErr;  // empty: valid
  };
  // The -1 s case expects -1000000000 because the message prints nanoseconds. In the last case 1 s
  // overwrites -1 s before validation runs, so the negative value is never seen.
  const std::vector<Case> cases = {
      {"defaults", {}, ""},
      {"zero time-out", {WithTxTimeout(base::Duration(0))}, ""},
      {"positive", {WithTxTimeout(base::kSecond)}, ""},
      {"minus one second",
       {WithTxTimeout(-base::kSecond)},
       "Negative transaction timeouts are not allowed. Given: -1000000000"},
      {"the last configurer wins",
       {WithTxTimeout(-base::kSecond), WithTxTimeout(base::kSecond)},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = validateTransactionConfig(prepareTransactionConfig(c.configurers));
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // ASSERT stops the test here if the error is missing or of another kind, before its message
      // is read.
      ASSERT_NE(base::As<internal::errorutil::UsageError>(err), nullptr);
      EXPECT_EQ(err.Message(), c.wantErr);
    }
  }
}

TEST(TransactionConfigTest, DefaultsLeaveTheTimeoutUnsetAndMetadataEmpty) {
  const TransactionConfig config = prepareTransactionConfig({});
  EXPECT_EQ(config.Timeout, base::Duration::Min());
  EXPECT_TRUE(config.Metadata.empty());

  // The configurer receives a copy of the map, so the original remains available for the
  // comparison.
  dbtype::Map metadata;
  metadata["app"] = dbtype::Value(std::string("agent"));
  const TransactionConfig withMeta = prepareTransactionConfig({WithTxMetadata(metadata)});
  EXPECT_EQ(withMeta.Metadata, metadata);
}

}  // namespace
}  // namespace zarvo
