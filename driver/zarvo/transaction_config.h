#pragma once

// The settings of one transaction or auto-commit query, made by applying the caller's
// configurers to the defaults.

#include <functional>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "driver/dbtype/value.h"

namespace zarvo {

struct TransactionConfig {
  // Duration::Min() means not set; the server's own limit then applies.
  base::Duration Timeout = base::Duration::Min();
  // Sent as transaction metadata when not empty.
  dbtype::Map Metadata;
};

using TransactionConfigurer = std::function<void(TransactionConfig&)>;

// Sets the metadata to `metadata`.
TransactionConfigurer WithTxMetadata(dbtype::Map metadata);
// Sets the time-out.
TransactionConfigurer WithTxTimeout(base::Duration timeout);

// The defaults with the configurers applied in order.
TransactionConfig prepareTransactionConfig(const std::vector<TransactionConfigurer>& configurers);
// A set, negative time-out is misuse: "Negative transaction timeouts are not allowed. Given: %d".
base::Error validateTransactionConfig(const TransactionConfig& config);

}  // namespace zarvo
