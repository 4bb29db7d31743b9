#pragma once

// What the three protocol connections share about their state: the state numbers, the checks
// at the start of an operation, and which socket errors leave the socket unusable.

#include <initializer_list>
#include <string_view>

#include "base/error.h"
#include "driver/internal/db/requests.h"
#include "driver/log/logger.h"

namespace zarvo::internal::vask {

// A connection's states; their numbers appear in "invalid state %d, expected: %+v".
enum connState : int {
  stateReady = 0,        // idle, no transaction, no open result
  stateStreaming = 1,    // an auto-commit result is open
  stateTx = 2,           // an explicit transaction is open, no open result
  stateStreamingTx = 3,  // an explicit transaction with at least one open result
  stateFailed = 4,       // an error was recorded; only a reset makes it usable again
  stateDead = 5,         // unusable; its owner closes it
  stateCreated = 6,      // made, HELLO not yet sent
};

// The recorded error `err` when there is one; else nothing when `state` is allowed; else
// "invalid state %d, expected: %+v", logged as an error under `component` and `logId`.
base::Error checkState(int state, const base::Error& err, std::initializer_list<int> allowed,
                       log::Logger& log, std::string_view component, std::string_view logId);

// Nothing when `given` names the open transaction `current`; else "invalid transaction
// handle", logged as an error.
base::Error checkTxHandle(db::TxHandle current, db::TxHandle given, log::Logger& log,
                          std::string_view component, std::string_view logId);

// A read or write that timed out or was cancelled: the socket stopped mid-message and must be
// closed at once.
bool isTerminatedContextError(const base::Error& err);

}  // namespace zarvo::internal::vask
