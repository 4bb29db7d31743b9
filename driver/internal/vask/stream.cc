/*
 * Hands out what a stream has buffered and tracks the streams of a connection by generation key.
 * attach stamps the current key on a stream, remove clears it, and reset draws a new key so that
 * older stamps no longer match. streamOf checks the owner and getUnsafe only the handle's type;
 * neither compares keys.
 */
#include "driver/internal/vask/stream.h"

#include <any>
#include <atomic>
#include <utility>

namespace zarvo::internal::vask {
namespace {

// Relaxed order is enough, since the keys need only be distinct and guard no other data. The first
// key is 1.
int64_t NextGenerationKey() {
  static std::atomic<int64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

base::Error errInvalidStream() {
  static const base::Error* const err = new base::Error(base::New("invalid stream handle"));
  return *err;
}

bool stream::bufferedNext(db::NextResult& out) {
  if (!fifo.empty()) {
    out.Record = std::move(fifo.front());
    fifo.pop_front();
    return true;
  }
  // The error is tested before the summary, so a stream that has both reports the failure.
  if (err) {
    out.Err = err;
    return true;
  }
  if (sum) {
    out.Summary = sum;
    return true;
  }
  return false;
}

zarvo::db::Summary stream::endSummary(const success& ok, const std::string& agent,
                                      zarvo::db::ProtocolVersion version,
                                      const std::string& serverName) const {
  zarvo::db::Summary sum = ok.summary();
  sum.Agent = agent;
  sum.Major = version.Major;
  sum.Minor = version.Minor;
  sum.ServerName = serverName;
  sum.TFirst = tfirst;
  sum.StreamSummary = ToSummary();
  return sum;
}

base::Result<std::shared_ptr<stream>> streamOf(const db::StreamHandle& handle, const void* owner) {
  // The pointer form of any_cast gives null for a handle of another type instead of throwing.
  const auto* s = std::any_cast<std::shared_ptr<stream>>(&handle);
  if (s == nullptr || *s == nullptr || (*s)->owner != owner) return errInvalidStream();
  return *s;
}

openstreams::openstreams() : key_(NextGenerationKey()) {}

void openstreams::attach(const std::shared_ptr<stream>& s) {
  if (curr_) return;
  ++num_;
  curr_ = s;
  s->key = key_;
}

void openstreams::remove(stream& s) {
  // The key is compared before it is cleared; a second removal then finds 0 and leaves the count
  // alone.
  if (s.key != 0 && s.key == key_ && num_ > 0) --num_;
  s.key = 0;
  if (curr_.get() == &s) curr_.reset();
}

void openstreams::detach(std::shared_ptr<const zarvo::db::Summary> sum, base::Error err) {
  if (!curr_) return;
  // Held here: remove clears curr_.
  const std::shared_ptr<stream> s = curr_;
  s->sum = std::move(sum);
  s->err = std::move(err);
  remove(*s);
}

void openstreams::resume(const std::shared_ptr<stream>& s) {
  // Neither count nor key is touched, because pause left both as they were.
  if (!curr_) curr_ = s;
}

void openstreams::reset() {
  num_ = 0;
  curr_.reset();
  key_ = NextGenerationKey();
}

base::Result<std::shared_ptr<stream>> openstreams::getUnsafe(const db::StreamHandle& handle) const {
  const auto* s = std::any_cast<std::shared_ptr<stream>>(&handle);
  if (s == nullptr || *s == nullptr) return errInvalidStream();
  return *s;
}

}  // namespace zarvo::internal::vask
