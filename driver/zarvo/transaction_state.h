#pragma once

// The failure state that an explicit or managed transaction shares with every result opened in
// it. A result that fails while reading records the failure here and calls the handlers, so
// the transaction ends at once and its other results stop.
//
// Ownership runs one way only: the transaction and its results hold the state; the state's
// handlers must refer back to results and to the transaction weakly (see boundErrorHandler in
// result.h), so dropping either side frees it. Used by one task at a time; no lock.

#include <functional>
#include <vector>

#include "base/error.h"

namespace zarvo {

struct transactionState {
  // The transaction's first failure; none while it is sound.
  base::Error err;
  // Called in order, with the failure, when a stream of the transaction fails.
  std::vector<std::function<void(const base::Error&)>> resultErrorHandlers;
  // Set by the transaction once it has given its connection back. The connection may then
  // serve another borrower, so a result still open must not read from it any more.
  bool connectionReleased = false;

  // Records `failure` as the transaction's error and calls every handler with it, in order. A
  // handler may add handlers; those added meanwhile are not called for this failure.
  void fail(const base::Error& failure) {
    err = failure;
    const std::vector<std::function<void(const base::Error&)>> handlers = resultErrorHandlers;
    for (const auto& handler : handlers) {
      if (handler) handler(failure);
    }
  }
};

}  // namespace zarvo
