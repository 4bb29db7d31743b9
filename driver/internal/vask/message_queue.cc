/*
 * Turns calls into encoded requests and decoded answers into callbacks. Each append method encodes
 * through `out` and then queues its handler, so the order of handlers_ mirrors the order of the
 * bytes sent. On the way back receiveMsg reads one message through `in`, receive picks the
 * callback by the message's variant type, and receiveAll repeats that until no handler waits. The
 * kept error err_ is set only in receiveMsg, so a FAILURE or a protocol violation leaves the queue
 * able to read on.
 */
#include "driver/internal/vask/message_queue.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace zarvo::internal::vask {
namespace {

base::Error Violation(std::string_view kind) {
  return base::Errorf("protocol violation: the server sent an unexpected %s response", kind);
}

}  // namespace

// A std::function holding this is not empty, so receive accepts the answer; an empty one would
// make it a protocol violation.
void onSuccessNoOp(const success&) {}
void onIgnoredNoOp(const ignored&) {}

// onIoErr and vaskLogger are copied into `out` first and moved from only afterwards. This relies
// on `out` being declared before onIoErr_, since members are initialised in declaration order.
messageQueue::messageQueue(base::net::Stream& targetConnection, int vaskMajor, bool useUtc,
                           outgoing::PackErrFunc onPackErr, outgoing::IoErrFunc onIoErr,
                           NextMessageFunc onNextMessage,
                           std::shared_ptr<log::VaskLogger> vaskLogger)
    : in(kReadBufferSize, vaskMajor, useUtc),
      out(std::move(onPackErr), onIoErr, vaskLogger, useUtc),
      targetConnection_(targetConnection),
      onNextMessage_(std::move(onNextMessage)),
      onIoErr_(std::move(onIoErr)) {
  in.hyd.vaskLogger = std::move(vaskLogger);
  // The cast gives null when the stream is not a socketConnection.
  in.useReadAhead(dynamic_cast<socketConnection*>(&targetConnection));
}

// The other append methods with a handler follow the same two steps. A request encoded without
// queuing a handler would shift each later answer to the wrong one.
void messageQueue::appendHello(const dbtype::Map& hello, responseHandler h) {
  out.appendHello(hello);
  enqueueCallback(std::move(h));
}

void messageQueue::appendLogon(const dbtype::Map& token, responseHandler h) {
  out.appendLogon(token);
  enqueueCallback(std::move(h));
}

void messageQueue::appendLogoff(responseHandler h) {
  out.appendLogoff();
  enqueueCallback(std::move(h));
}

void messageQueue::appendBegin(const dbtype::Map& meta, responseHandler h) {
  out.appendBegin(meta);
  enqueueCallback(std::move(h));
}

void messageQueue::appendRun(std::string_view query, const dbtype::Map& params,
                             const dbtype::Map& meta, responseHandler h) {
  out.appendRun(query, params, meta);
  enqueueCallback(std::move(h));
}

void messageQueue::appendPullN(int64_t fetchSize, responseHandler h) {
  out.appendPullN(fetchSize);
  enqueueCallback(std::move(h));
}

void messageQueue::appendPullNQid(int64_t fetchSize, int64_t qid, responseHandler h) {
  out.appendPullNQid(fetchSize, qid);
  enqueueCallback(std::move(h));
}

void messageQueue::appendDiscardN(int64_t fetchSize, responseHandler h) {
  out.appendDiscardN(fetchSize);
  enqueueCallback(std::move(h));
}

void messageQueue::appendDiscardNQid(int64_t fetchSize, int64_t qid, responseHandler h) {
  out.appendDiscardNQid(fetchSize, qid);
  enqueueCallback(std::move(h));
}

void messageQueue::appendCommit(responseHandler h) {
  out.appendCommit();
  enqueueCallback(std::move(h));
}

void messageQueue::appendRollback(responseHandler h) {
  out.appendRollback();
  enqueueCallback(std::move(h));
}

void messageQueue::appendReset(responseHandler h) {
  out.appendReset();
  enqueueCallback(std::move(h));
}

void messageQueue::appendRoute(const std::map<std::string, std::string>& routing,
                               const std::vector<std::string>& bookmarks, const dbtype::Map& extras,
                               responseHandler h) {
  out.appendRoute(routing, bookmarks, extras);
  enqueueCallback(std::move(h));
}

void messageQueue::appendRouteV43(const std::map<std::string, std::string>& routing,
                                  const std::vector<std::string>& bookmarks,
                                  std::string_view database, responseHandler h) {
  out.appendRouteToV43(routing, bookmarks, database);
  enqueueCallback(std::move(h));
}

void messageQueue::appendTelemetry(int api, responseHandler h) {
  out.appendTelemetry(api);
  enqueueCallback(std::move(h));
}

// A handler queued here would make receiveAll wait for an answer that does not come.
void messageQueue::appendGoodbye() { out.appendGoodbye(); }

void messageQueue::send(const base::Context& ctx) { out.send(ctx, targetConnection_); }

void messageQueue::pushFront(responseHandler h) { handlers_.push_front(std::move(h)); }

responseHandler messageQueue::pop() {
  if (handlers_.empty()) return {};
  // Moved out before pop_front, which destroys the element.
  responseHandler h = std::move(handlers_.front());
  handlers_.pop_front();
  return h;
}

std::optional<Message> messageQueue::receiveMsg(const base::Context& ctx) {
  if (err_) return std::nullopt;
  base::Result<Message> msg = in.next(ctx, targetConnection_);
  if (!msg) {
    // Kept before the callback runs, so err() already gives the error inside onIoErr.
    err_ = msg.error();
    if (onIoErr_) onIoErr_(ctx, err_);
    return std::nullopt;
  }
  if (onNextMessage_ && in.readSocket) onNextMessage_();
  return std::move(*msg);
}

base::Error messageQueue::receive(const base::Context& ctx) {
  std::optional<Message> msg = receiveMsg(ctx);
  // receiveMsg returns nothing exactly when err_ is set, so *msg below always holds a message.
  if (err_) return err_;
  if (handlers_.empty()) return base::New("no more response callback to apply");
  if (auto* record = std::get_if<zarvo::db::Record>(&*msg)) {
    // Served in place: building a fresh handler for every record cost more than the record.
    if (!handlers_.front().onRecord) {
      // Taken off here because a RECORD otherwise leaves its handler queued; this way a violation
      // uses up the handler whatever the answer was.
      handlers_.pop_front();
      return Violation("RECORD");
    }
    // The callback runs inside the deque's own element. Appending requests from it is fine, as
    // adding at either end of a std::deque keeps references valid.
    handlers_.front().onRecord(std::move(*record));
    return nullptr;
  }
  // The local copy keeps the callbacks alive while they run, and the list is free for them to
  // change.
  const responseHandler h = pop();
  return std::visit(
      [&](auto& m) -> base::Error {
        using T = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<T, zarvo::db::Record>) {
          return nullptr;  // served above
        } else if constexpr (std::is_same_v<T, const success*>) {
          if (!h.onSuccess) return Violation("SUCCESS");
          h.onSuccess(*m);
        } else if constexpr (std::is_same_v<T, const ignored*>) {
          if (!h.onIgnored) return Violation("IGNORED");
          h.onIgnored(*m);
        } else {
          if (!h.onFailure) return Violation("FAILURE");
          h.onFailure(ctx, m);
          // Wraps the same error object, so base::As finds the ZarvoError and its code.
          return base::Error(m);
        }
        return nullptr;
      },
      *msg);
}

base::Error messageQueue::receiveAll(const base::Context& ctx) {
  // With RUN, PULL and COMMIT queued and RUN failing, the first call returns the failure with two
  // handlers left; a second call reads their two IGNORED answers and returns null.
  while (!handlers_.empty()) {
    if (base::Error err = receive(ctx)) return err;
  }
  return nullptr;
}

void messageQueue::setLogId(const std::string& logId) {
  in.hyd.logId = logId;
  out.setLogId(logId);
}

void messageQueue::setVaskLogger(std::shared_ptr<log::VaskLogger> logger) {
  in.hyd.vaskLogger = logger;
  out.setVaskLogger(std::move(logger));
}

}  // namespace zarvo::internal::vask
