#pragma once

// The pool's record of one server address: its idle and lent connections, the connections
// being opened, the last failed attempt and the stamp of its last use, and the packed
// penalty that ranks it among the candidates of a borrow.
//
// Everything here is guarded by the pool's server lock except `roundRobin`, which the health
// check stamps after releasing it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "driver/internal/db/connection.h"

namespace zarvo::internal::pool {

using Conn = std::shared_ptr<db::Connection>;

// A failed connection attempt counts against a server's ranking for this long.
inline constexpr base::Duration kRememberFailedConnect = 180 * base::kSecond;

// The penalty of an address the pool has no record of.
inline constexpr uint32_t kUnknownServerPenalty = 0x100;

// The next value of the process-wide stamp of successful uses, shared by every pool.
uint32_t nextRoundRobin();

// A candidate of a borrow and its rank.
struct serverPenalty {
  std::string name;
  uint32_t penalty;
};

struct server {
  std::deque<Conn> idle;  // front: the most recently returned
  std::deque<Conn> busy;  // front: the most recently lent
  int64_t reservations = 0;
  std::optional<base::Time> failedConnectAt;
  std::atomic<uint32_t> roundRobin{0};
  bool closing = false;

  // Idle, lent and being opened.
  int64_t size() const { return static_cast<int64_t>(idle.size() + busy.size()) + reservations; }
  bool hasRecentFailure(base::Time now) const;
  // Lower is better: a recent failure first, then the lent connections (at most 255 count),
  // then the lack of an idle connection, then the low byte of the last-use stamp.
  uint32_t calculatePenalty(base::Time now) const;

  // Moves the most recently returned idle connection to the front of `busy`; null when none.
  Conn getIdle();
  // A new connection, lent at once; stamps the server as used.
  void registerBusy(Conn c);
  // Takes `c` off `busy`; false when it was not there.
  bool removeBusy(const db::Connection* c);
  // Takes every idle connection at least `maxAge` old off the list, for the caller to close.
  void removeIdleOlderThan(base::Time now, base::Duration maxAge, std::vector<Conn>& retired);
  // Takes every idle connection off the list, for the caller to close.
  void takeIdle(std::vector<Conn>& retired);
};

}  // namespace zarvo::internal::pool
