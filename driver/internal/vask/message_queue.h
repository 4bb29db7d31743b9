#pragma once

// messageQueue: the pipelined requests of one protocol-4 or protocol-5 connection. Each append
// operation encodes one request into the send buffer (nothing is written yet) and puts the
// request's responseHandler at the tail of a first-in, first-out list; send() writes everything
// encoded so far in one write; receive() reads one response and hands it to the handler at the
// head. Requests reach the server in the order they were appended and the server answers in
// that order, so the handlers meet their answers.
//
// A RECORD does not end its request (PULL: RECORDs, then SUCCESS), so its handler stays at the
// head and serves the next answer too; the RECORD callback must not take it off. Any other
// answer ends the request: its handler is taken off the list before its callback runs.
//
// The first read or decoding error is kept for good: onIoErr runs once, for the message that
// failed, and every later receive returns the same error without touching the socket. The
// handlers still queued stay where they are. A server FAILURE and a protocol violation (an
// answer whose callback the head handler lacks) are errors of one receive only.
//
// Used by the one task that holds the connection; callbacks run inside receive.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/stream.h"
#include "driver/db/record.h"
#include "driver/db/zarvo_error.h"
#include "driver/dbtype/value.h"
#include "driver/internal/vask/incoming.h"
#include "driver/internal/vask/outgoing.h"
#include "driver/internal/vask/success.h"
#include "driver/log/logger.h"

namespace zarvo::internal::vask {

// What to do with the answers to one request. A callback left empty makes that answer a
// protocol violation.
struct responseHandler {
  // The success is the decoder's and is refilled by the next SUCCESS: copy what you keep.
  std::function<void(const success&)> onSuccess;
  std::function<void(zarvo::db::Record&&)> onRecord;
  std::function<void(const base::Context&, const std::shared_ptr<const zarvo::db::ZarvoError>&)>
      onFailure;
  std::function<void(const ignored&)> onIgnored;
};

// For answers that need no action.
void onSuccessNoOp(const success&);
void onIgnoredNoOp(const ignored&);

class messageQueue {
 public:
  using NextMessageFunc = std::function<void()>;

  // The buffer the reader starts with.
  static constexpr size_t kReadBufferSize = 4096;

  // `targetConnection` must outlive the queue (both belong to one connection). `onIoErr` gets
  // read and decoding failures, and write failures through the encoder; `onPackErr` requests
  // that cannot be encoded; `onNextMessage` runs after every message read successfully whose bytes
  // needed a socket read (one that the read-ahead socket held already was received no later than
  // the message before it).
  messageQueue(base::net::Stream& targetConnection, int vaskMajor, bool useUtc,
               outgoing::PackErrFunc onPackErr, outgoing::IoErrFunc onIoErr,
               NextMessageFunc onNextMessage, std::shared_ptr<log::VaskLogger> vaskLogger);
  messageQueue(const messageQueue&) = delete;
  messageQueue& operator=(const messageQueue&) = delete;

  void appendHello(const dbtype::Map& hello, responseHandler h);
  void appendLogon(const dbtype::Map& token, responseHandler h);
  void appendLogoff(responseHandler h);
  void appendBegin(const dbtype::Map& meta, responseHandler h);
  void appendRun(std::string_view query, const dbtype::Map& params, const dbtype::Map& meta,
                 responseHandler h);
  void appendPullN(int64_t fetchSize, responseHandler h);
  void appendPullNQid(int64_t fetchSize, int64_t qid, responseHandler h);
  void appendDiscardN(int64_t fetchSize, responseHandler h);
  void appendDiscardNQid(int64_t fetchSize, int64_t qid, responseHandler h);
  void appendCommit(responseHandler h);
  void appendRollback(responseHandler h);
  void appendReset(responseHandler h);
  // 4.4 and 5.
  void appendRoute(const std::map<std::string, std::string>& routing,
                   const std::vector<std::string>& bookmarks, const dbtype::Map& extras,
                   responseHandler h);
  void appendRouteV43(const std::map<std::string, std::string>& routing,
                      const std::vector<std::string>& bookmarks, std::string_view database,
                      responseHandler h);
  void appendTelemetry(int api, responseHandler h);
  // The server does not answer GOODBYE: no handler.
  void appendGoodbye();

  // Writes everything encoded so far; a failure goes to onIoErr through the encoder.
  void send(const base::Context& ctx);

  void pushFront(responseHandler h);
  // Takes the head handler off the list; an empty handler when none waits.
  responseHandler pop();
  bool isEmpty() const { return handlers_.empty(); }

  // Reads and decodes one message: nothing once an error is kept (without reading), or when
  // this read fails (the error is kept and onIoErr has run).
  std::optional<Message> receiveMsg(const base::Context& ctx);
  // Reads one message and gives it to the head handler. Errors: the kept read error; "no more
  // response callback to apply" (the message is lost); a protocol violation; a FAILURE, after
  // onFailure ran, as the ZarvoError itself.
  base::Error receive(const base::Context& ctx);
  // receive until no handler waits; the first error stops it.
  base::Error receiveAll(const base::Context& ctx);

  // The connection's "<connection id>@<server address>" for the trace of both directions.
  void setLogId(const std::string& logId);
  void setVaskLogger(std::shared_ptr<log::VaskLogger> logger);

  // The first read or decoding error; null while none happened.
  const base::Error& err() const { return err_; }

  incoming in;
  outgoing out;

 private:
  void enqueueCallback(responseHandler h) { handlers_.push_back(std::move(h)); }

  std::deque<responseHandler> handlers_;
  base::net::Stream& targetConnection_;
  base::Error err_;
  NextMessageFunc onNextMessage_;
  outgoing::IoErrFunc onIoErr_;
};

}  // namespace zarvo::internal::vask
