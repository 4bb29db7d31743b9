/*
 * Moves connections between the idle and busy lists of one server and packs its ranking into a
 * single number. A new connection enters through registerBusy and an idle one through getIdle,
 * both at the front of busy, until removeBusy takes it off again. The two retiring methods only
 * hand connections over in a vector, so that the caller decides when to close them.
 */
#include "driver/internal/pool/server.h"

#include <algorithm>

namespace zarvo::internal::pool {

namespace {
// Relaxed order is enough, since the stamp orders no other data. The first stamp given out is 1,
// which leaves 0 to servers not used yet.
std::atomic<uint32_t> sharedRoundRobin{0};
}  // namespace

uint32_t nextRoundRobin() { return sharedRoundRobin.fetch_add(1, std::memory_order_relaxed) + 1; }

bool server::hasRecentFailure(base::Time now) const {
  return failedConnectAt.has_value() && base::Since(now, *failedConnectAt) < kRememberFailedConnect;
}

uint32_t server::calculatePenalty(base::Time now) const {
  uint32_t penalty = 0;
  if (hasRecentFailure(now)) penalty |= 0x80000000u;
  // The cap keeps the count in bits 16 to 23, clear of the failure bit. With 3 lent connections,
  // none idle and a stamp of 0x1234, the penalty is 0x00030134.
  penalty |= static_cast<uint32_t>(std::min<size_t>(busy.size(), 255)) << 16;
  if (idle.empty()) penalty |= 0x100;
  penalty |= roundRobin.load(std::memory_order_relaxed) & 0xFF;
  return penalty;
}

Conn server::getIdle() {
  if (idle.empty()) return nullptr;
  Conn c = std::move(idle.front());
  idle.pop_front();
  busy.push_front(c);
  return c;
}

void server::registerBusy(Conn c) {
  roundRobin.store(nextRoundRobin(), std::memory_order_relaxed);
  busy.push_front(std::move(c));
}

bool server::removeBusy(const db::Connection* c) {
  const auto it =
      std::find_if(busy.begin(), busy.end(), [c](const Conn& b) { return b.get() == c; });
  if (it == busy.end()) return false;
  busy.erase(it);
  return true;
}

void server::removeIdleOlderThan(base::Time now, base::Duration maxAge,
                                 std::vector<Conn>& retired) {
  for (auto it = idle.begin(); it != idle.end();) {
    if (base::Since(now, (*it)->Birthdate()) >= maxAge) {
      retired.push_back(std::move(*it));
      it = idle.erase(it);
    } else {
      ++it;
    }
  }
}

void server::takeIdle(std::vector<Conn>& retired) {
  for (Conn& c : idle) retired.push_back(std::move(c));
  // The moved-from pointers are null but still in the list, so they must be dropped.
  idle.clear();
}

}  // namespace zarvo::internal::pool
