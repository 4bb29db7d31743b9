/*
 * These checks return null when an operation may go on and an error when it may not; they leave
 * the connection's state to the caller.
 */
#include "driver/internal/vask/conn_state.h"

#include <vector>

#include "base/fmt.h"
#include "driver/internal/errorutil/kinds.h"

namespace zarvo::internal::vask {

base::Error checkState(int state, const base::Error& err, std::initializer_list<int> allowed,
                       log::Logger& log, std::string_view component, std::string_view logId) {
  // A recorded error wins over the state, even an allowed one, and is returned without being
  // logged here.
  if (err) return err;
  // An empty list allows no state at all.
  for (const int s : allowed) {
    if (s == state) return nullptr;
  }
  const base::Error invalid =
      base::New(base::Sprintf("invalid state %d, expected: %+v", state, std::vector<int>(allowed)));
  log.Error(component, logId, invalid);
  return invalid;
}

base::Error checkTxHandle(db::TxHandle current, db::TxHandle given, log::Logger& log,
                          std::string_view component, std::string_view logId) {
  if (given == current) return nullptr;
  const base::Error err = base::New("invalid transaction handle");
  log.Error(component, logId, err);
  return err;
}

bool isTerminatedContextError(const base::Error& err) {
  // One match among the four types is enough.
  return base::As<errorutil::ConnectionReadTimeout>(err) != nullptr ||
         base::As<errorutil::ConnectionWriteTimeout>(err) != nullptr ||
         base::As<errorutil::ConnectionReadCanceled>(err) != nullptr ||
         base::As<errorutil::ConnectionWriteCanceled>(err) != nullptr;
}

}  // namespace zarvo::internal::vask
