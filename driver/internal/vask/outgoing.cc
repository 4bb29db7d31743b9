/*
 * Packs messages into one buffer and sends them through a writer. An append method logs its
 * message, calls start() with a tag and a field count, packs that many fields and calls end().
 * From start() to end() the buffer is in the packer's hands, so messages cannot nest and
 * chunker_.buf must not be touched. Failures are reported through callbacks, not return values:
 * packing errors from end(), write errors from send().
 */
#include "driver/internal/vask/outgoing.h"

#include <utility>

#include "driver/internal/vask/loggable.h"
#include "driver/internal/vask/pack_value.h"

namespace zarvo::internal::vask {
namespace {

constexpr uint8_t kHello = 0x01;
constexpr uint8_t kGoodbye = 0x02;
constexpr uint8_t kReset = 0x0F;
constexpr uint8_t kRun = 0x10;
constexpr uint8_t kBegin = 0x11;
constexpr uint8_t kCommit = 0x12;
constexpr uint8_t kRollback = 0x13;
constexpr uint8_t kDiscard = 0x2F;
constexpr uint8_t kPull = 0x3F;
constexpr uint8_t kTelemetry = 0x54;
constexpr uint8_t kRoute = 0x66;
constexpr uint8_t kLogon = 0x6A;
constexpr uint8_t kLogoff = 0x6B;

}  // namespace

outgoing::outgoing(PackErrFunc on_pack_err, IoErrFunc on_io_err,
                   std::shared_ptr<log::VaskLogger> vask_logger, bool use_utc)
    : onPackErr_(std::move(on_pack_err)),
      onIoErr_(std::move(on_io_err)),
      vaskLogger_(std::move(vask_logger)),
      useUtc_(use_utc) {
  chunker_.buf.reserve(1024);
  chunker_.sizes.reserve(3);
}

void outgoing::open() {
  // Together with the old offset this is the point end() rolls back to if packing fails.
  openedAt_ = chunker_.buf.size();
  offsetBefore_ = chunker_.offset;
  valueErr_ = nullptr;
  // These two bytes sit in front of the payload, and the offset is set past them so that they are
  // not counted in its size.
  chunker_.buf.push_back(0);
  chunker_.buf.push_back(0);
  chunker_.offset = chunker_.buf.size();
  packer_.Begin(std::move(chunker_.buf));
}

void outgoing::end() {
  auto [buf, err] = packer_.End();
  chunker_.buf = std::move(buf);
  if (valueErr_ || err) {
    // Cuts off the two leading bytes and whatever was packed, leaving earlier messages intact. No
    // size was recorded yet, so sizes needs no undo.
    chunker_.buf.resize(openedAt_);
    chunker_.offset = offsetBefore_;
    if (onPackErr_) onPackErr_(valueErr_ ? valueErr_ : err);
    return;
  }
  // For a first message with a 10-byte payload the offset is 2 and the buffer 12 bytes long, so 10
  // is recorded. The two zero bytes after it move the offset to 14.
  chunker_.sizes.push_back(chunker_.buf.size() - chunker_.offset);
  chunker_.buf.push_back(0);
  chunker_.buf.push_back(0);
  chunker_.offset = chunker_.buf.size();
}

void outgoing::start(uint8_t tag, size_t fields) {
  open();
  packer_.StructHeader(tag, fields);
}

void outgoing::packMap(const dbtype::Map& m) {
  valuePacker values(packer_, useUtc_);
  values.packMap(m);
  // Keeps the first error: in a RUN, a failure in the parameters is not overwritten by the result
  // of packing the metadata.
  if (!valueErr_) valueErr_ = values.Err();
}

void outgoing::appendHello(const dbtype::Map& hello) {
  trace("HELLO %s", loggableDictionary{hello});
  start(kHello, 1);
  packMap(hello);
  end();
}

void outgoing::appendLogon(const dbtype::Map& token) {
  trace("LOGON %s", loggableDictionary{token});
  start(kLogon, 1);
  packMap(token);
  end();
}

void outgoing::appendLogoff() {
  trace("LOGOFF");
  start(kLogoff, 0);
  end();
}

void outgoing::appendBegin(const dbtype::Map& meta) {
  trace("BEGIN %s", loggableDictionary{meta});
  start(kBegin, 1);
  packMap(meta);
  end();
}

void outgoing::appendCommit() {
  trace("COMMIT");
  start(kCommit, 0);
  end();
}

void outgoing::appendRollback() {
  trace("ROLLBACK");
  start(kRollback, 0);
  end();
}

void outgoing::appendReset() {
  trace("RESET");
  start(kReset, 0);
  end();
}

void outgoing::appendGoodbye() {
  trace("GOODBYE");
  start(kGoodbye, 0);
  end();
}

void outgoing::appendRun(std::string_view query, const dbtype::Map& params,
                         const dbtype::Map& meta) {
  trace("RUN %q %s %s", query, loggableDictionary{params}, loggableDictionary{meta});
  start(kRun, 3);
  // The fields are told apart by position only, so query, parameters and metadata must keep this
  // order.
  packer_.String(query);
  packMap(params);
  packMap(meta);
  end();
}

void outgoing::packPullOrDiscard(uint8_t tag, int64_t n, const int64_t* qid) {
  // The map is needed only for the log, so it is not built without a logger.
  if (vaskLogger_) {
    dbtype::Map logged{{"n", n}};
    if (qid != nullptr) logged.emplace("qid", *qid);
    trace(tag == kPull ? "PULL %s" : "DISCARD %s", loggableDictionary{logged});
  }
  // Written directly, in this order, without building a map.
  start(tag, 1);
  // The header count must equal the pairs that follow: two with a qid, otherwise just "n".
  packer_.MapHeader(qid != nullptr ? 2 : 1);
  packer_.String("n");
  packer_.Int64(n);
  if (qid != nullptr) {
    packer_.String("qid");
    packer_.Int64(*qid);
  }
  end();
}

void outgoing::appendPullN(int64_t n) { packPullOrDiscard(kPull, n, nullptr); }
void outgoing::appendPullNQid(int64_t n, int64_t qid) { packPullOrDiscard(kPull, n, &qid); }
void outgoing::appendDiscardN(int64_t n) { packPullOrDiscard(kDiscard, n, nullptr); }
void outgoing::appendDiscardNQid(int64_t n, int64_t qid) { packPullOrDiscard(kDiscard, n, &qid); }

void outgoing::appendPullAll() {
  trace("PULL ALL");
  // Has no fields at all, unlike appendPullN, which sends a map under the same tag.
  start(kPull, 0);
  end();
}

void outgoing::appendRouteToV43(const std::map<std::string, std::string>& routing,
                                const std::vector<std::string>& bookmarks,
                                std::string_view database) {
  trace("ROUTE %s %s %q", loggableStringDictionary{routing}, loggableStringList{bookmarks},
        database);
  start(kRoute, 3);
  packer_.StringMap(routing);
  packer_.Strings(bookmarks);
  // An empty name is sent as nil, so the third field is still present and the count of 3 holds.
  if (database.empty()) {
    packer_.Nil();
  } else {
    packer_.String(database);
  }
  end();
}

void outgoing::appendRoute(const std::map<std::string, std::string>& routing,
                           const std::vector<std::string>& bookmarks, const dbtype::Map& extras) {
  trace("ROUTE %s %s %s", loggableStringDictionary{routing}, loggableStringList{bookmarks},
        loggableDictionary{extras});
  start(kRoute, 3);
  packer_.StringMap(routing);
  packer_.Strings(bookmarks);
  // Same tag and field count as appendRouteToV43, but the third field is a map here.
  packMap(extras);
  end();
}

void outgoing::appendTelemetry(int api) {
  trace("TELEMETRY %d", api);
  start(kTelemetry, 1);
  packer_.Int(api);
  end();
}

void outgoing::send(const base::Context& ctx, base::net::Writer& writer) {
  const base::Error err = chunker_.send(ctx, writer);
  // The caller learns of a failed write only through this callback.
  if (err && onIoErr_) onIoErr_(ctx, err);
}

}  // namespace zarvo::internal::vask
