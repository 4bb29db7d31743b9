/*
 * Builds a transaction's settings in two steps: prepareTransactionConfig folds the configurers
 * into a default config, then validateTransactionConfig judges only the final values.
 */
#include "driver/zarvo/transaction_config.h"

#include "base/fmt.h"
#include "driver/internal/errorutil/kinds.h"

namespace zarvo {

TransactionConfigurer WithTxMetadata(dbtype::Map metadata) {
  // Copies the map on each call, so one configurer can serve several transactions. It replaces
  // earlier metadata and does not merge with it.
  return
      [metadata = std::move(metadata)](TransactionConfig& config) { config.Metadata = metadata; };
}

TransactionConfigurer WithTxTimeout(base::Duration timeout) {
  return [timeout](TransactionConfig& config) { config.Timeout = timeout; };
}

TransactionConfig prepareTransactionConfig(const std::vector<TransactionConfigurer>& configurers) {
  TransactionConfig config;
  for (const TransactionConfigurer& configurer : configurers) {
    // Skips empty configurers; calling an empty std::function would throw.
    if (configurer) configurer(config);
  }
  return config;
}

base::Error validateTransactionConfig(const TransactionConfig& config) {
  // The unset marker Duration::Min() is itself negative, so it must be excluded first. Zero
  // passes.
  if (config.Timeout != base::Duration::Min() && config.Timeout < base::Duration(0)) {
    return base::MakeError<internal::errorutil::UsageError>(base::Sprintf(
        "Negative transaction timeouts are not allowed. Given: %d", config.Timeout.Nanoseconds()));
  }
  return nullptr;
}

}  // namespace zarvo
