#pragma once

// outgoing: the request encoder of one Vask connection. Each append operation packs one
// request as one Tuplex structure (marker B0 + field count, tag, fields) straight into the
// chunker's buffer; send() writes every message queued since the last send in one write, which
// is how the pipelining connections batch requests (RUN and PULL, HELLO and LOGON, ...).
//
//   request    tag  fields
//   HELLO      01   HELLO map                          LOGON      6A  token map
//   GOODBYE    02   -                                  LOGOFF     6B  -
//   RESET      0F   -                                  BEGIN      11  metadata map
//   RUN        10   query, parameters, metadata        COMMIT     12  -
//   DISCARD    2F   {"n"} or {"n", "qid"}              ROLLBACK   13  -
//   PULL       3F   {"n"} or {"n", "qid"}              PULL_ALL   3F  -
//   TELEMETRY  54   API code                           ROUTE      66  routing context,
//                                                                     bookmarks, database
//                                                                     name or extras map
//
// Which request goes when, on which protocol version, is the connections' business.
//
// A request that cannot be packed (a value of a kind the server cannot take, a text or list
// too long for the encoding) is taken out of the buffer again: the chunker is left exactly as
// it was before the request, so earlier whole messages still go out and a half-packed message
// never corrupts the requests behind it. onPackErr then gets the error: the first refused
// value's UnsupportedTypeError, else the packer's own error.
//
// Used by one task at a time (the connection's current caller); holds no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/stream.h"
#include "driver/dbtype/value.h"
#include "driver/internal/tuplex/packer.h"
#include "driver/internal/vask/chunker.h"
#include "driver/log/logger.h"

namespace zarvo::internal::vask {

class outgoing {
 public:
  using PackErrFunc = std::function<void(const base::Error&)>;
  using IoErrFunc = std::function<void(const base::Context&, const base::Error&)>;

  // The connections' encoder: a send buffer of 1024 bytes and room for 3 message lengths,
  // kept from send to send.
  outgoing(PackErrFunc on_pack_err, IoErrFunc on_io_err,
           std::shared_ptr<log::VaskLogger> vask_logger, bool use_utc);

  void appendHello(const dbtype::Map& hello);
  void appendLogon(const dbtype::Map& token);
  void appendLogoff();
  void appendBegin(const dbtype::Map& meta);
  void appendCommit();
  void appendRollback();
  void appendReset();
  void appendGoodbye();
  // `params` and `meta` may be empty: they are then sent as empty maps.
  void appendRun(std::string_view query, const dbtype::Map& params, const dbtype::Map& meta);
  // n: records wanted, -1 for all.
  void appendPullN(int64_t n);
  void appendPullNQid(int64_t n, int64_t qid);
  void appendDiscardN(int64_t n);
  void appendDiscardNQid(int64_t n, int64_t qid);
  void appendPullAll();
  // The 4.3 form: an empty database name is sent as null.
  void appendRouteToV43(const std::map<std::string, std::string>& routing,
                        const std::vector<std::string>& bookmarks, std::string_view database);
  void appendRoute(const std::map<std::string, std::string>& routing,
                   const std::vector<std::string>& bookmarks, const dbtype::Map& extras);
  void appendTelemetry(int api);

  // Writes every queued message under `ctx`. A failed write goes to onIoErr (as a write
  // time-out or cancellation where it is one) and the queued bytes stay.
  void send(const base::Context& ctx, base::net::Writer& writer);

  // The date-time forms: the UTC ones once set (protocol 5; 4.3 and 4.4 after the server
  // confirmed the "utc" patch).
  void setUseUtc(bool on) { useUtc_ = on; }
  bool useUtc() const { return useUtc_; }
  // The connection's log id for the trace, once HELLO succeeded.
  void setLogId(std::string id) { logId_ = std::move(id); }
  void setVaskLogger(std::shared_ptr<log::VaskLogger> logger) { vaskLogger_ = std::move(logger); }

  // What waits to be sent.
  const vask::chunker& queued() const { return chunker_; }

 private:
  // Opens a message: the chunk header placeholder, then the packer takes the buffer.
  void open();
  // Closes the message, or takes it out again when packing failed.
  void end();
  // A structure header, and the message's values are packed with the current date-time form.
  void start(uint8_t tag, size_t fields);
  void packMap(const dbtype::Map& m);
  void packPullOrDiscard(uint8_t tag, int64_t n, const int64_t* qid);
  template <class... Args>
  void trace(std::string_view format, const Args&... args) {
    if (vaskLogger_) vaskLogger_->LogClientMessage(logId_, format, args...);
  }

  vask::chunker chunker_;
  tuplex::Packer packer_;
  PackErrFunc onPackErr_;
  IoErrFunc onIoErr_;
  std::shared_ptr<log::VaskLogger> vaskLogger_;
  std::string logId_;
  bool useUtc_;

  // Where the open message started, to take it out again.
  size_t openedAt_ = 0;
  size_t offsetBefore_ = 0;
  base::Error valueErr_;  // the first refused value of the open message
};

}  // namespace zarvo::internal::vask
