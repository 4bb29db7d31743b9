// The result streams of the pipelined connections: auto-commit and transaction queries,
// records pulled in batches, several open results in one transaction told apart by query ids,
// results read ahead, paused, resumed and discarded.

#include <utility>

#include "driver/internal/vask/pipelined.h"

namespace zarvo::internal::vask {
namespace {

// Zero takes the default of 1000 records a batch and every negative size becomes -1, so 0 gives
// 1000, -7 gives -1 and 50 stays 50.
int64_t normalizeFetchSize(int64_t fetchSize) {
  if (fetchSize == 0) return 1000;
  return fetchSize < 0 ? -1 : fetchSize;
}

}  // namespace

base::Result<db::StreamHandle> pipelined::Run(const base::Context& ctx, const db::Command& cmd,
                                              const db::TxConfig& txConfig) {
  // The state is checked before the settings, so a connection that has already failed reports that
  // error and not a complaint about txConfig.
  if (base::Error err = assertState({stateStreaming, stateReady})) return err;
  if (base::Error err = checkTxConfig(txConfig)) return err;
  const dbtype::Map meta = txMeta(txConfig);
  base::Result<std::shared_ptr<stream>> s = run(ctx, cmd.Quorel, cmd.Params, cmd.FetchSize, &meta);
  if (!s) return s.error();
  return db::StreamHandle(*s);
}

base::Result<db::StreamHandle> pipelined::RunTx(const base::Context& ctx, db::TxHandle tx,
                                                const db::Command& cmd) {
  if (base::Error err = assertTxHandle(tx)) return err;
  // No metadata goes with this RUN: the null pointer becomes an empty map in run, where an
  // auto-commit query passes its transaction settings.
  base::Result<std::shared_ptr<stream>> s =
      run(ctx, cmd.Quorel, cmd.Params, cmd.FetchSize, nullptr);
  if (!s) return s.error();
  return db::StreamHandle(*s);
}

// Queues RUN and the first PULL together so that both leave in one write, then reads only until
// RUN is answered. The records may still be pending on return; Next, or a later drain of the
// queue, receives them.
base::Result<std::shared_ptr<stream>> pipelined::run(const base::Context& ctx,
                                                     const std::string& query,
                                                     const dbtype::Map& params, int64_t fetchSize,
                                                     const dbtype::Map* meta) {
  if (state_ == stateStreaming) {
    // An auto-commit result is read to its end before the next RUN. Its records stay in its
    // stream, so the earlier handle can still be read afterwards.
    bufferStream(ctx);
    if (err_) return err_;
  } else if (state_ == stateStreamingTx) {
    // Inside a transaction the open result only has to reach the end of its batch, because its
    // query id lets it be continued later.
    pauseStream(ctx);
    if (err_) return err_;
  }
  // stateStreaming is not accepted here, so the query goes out only if buffering really ended the
  // previous auto-commit result.
  if (base::Error err = assertState({stateTx, stateReady, stateStreamingTx})) return err;
  auto s = std::make_shared<stream>(normalizeFetchSize(fetchSize));
  s->owner = this;
  queue_->appendRun(query, params, meta != nullptr ? *meta : dbtype::Map{},
                    runResponseHandler(ctx, s));
  queue_->appendPullN(s->fetchSize, pullResponseHandler(s));
  queue_->send(ctx);
  if (err_) return err_;
  while (!s->attached) {
    // Nothing left to answer and still no SUCCESS to RUN: waiting would never end.
    if (queue_->isEmpty()) return base::New("there should be more results to pull");
    if (base::Error err = queue_->receive(ctx)) return err;
    if (err_) return err_;
  }
  // With another result already open in the transaction the state is stateStreamingTx and neither
  // line changes it.
  if (state_ == stateReady) state_ = stateStreaming;
  if (state_ == stateTx) state_ = stateStreamingTx;
  return s;
}

responseHandler pipelined::runResponseHandler(const base::Context& ctx,
                                              const std::shared_ptr<stream>& s) {
  // The handler holds its own reference to the stream, which keeps it alive while the answer is
  // pending.
  return expectedSuccessHandler([this, ctx, s](const success& ok) {
    if (pinHomeDatabaseCallback_ && !ok.db.empty()) pinHomeDatabaseCallback_(ctx, ok.db);
    s->attached = true;
    s->keys = ok.fields;
    s->qid = ok.qid;
    s->tfirst = ok.tfirst;
    // A negative qid must not replace the last known one: appendPullN and discardStream compare
    // against it to decide whether a request has to name its query.
    if (s->qid >= 0) lastQid_ = s->qid;
    streams_.attach(s);
  });
}

// Stores the summary before the stream is removed, and keeps the previous bookmark when this
// result brought none. The state is re-evaluated last, once the stream no longer counts as open.
void pipelined::endStream(const std::shared_ptr<stream>& s, const success& ok) {
  zarvo::db::Summary sum = s->endSummary(ok, serverVersion_, Version(), serverName_);
  if (!sum.Bookmark.empty()) bookmark_ = sum.Bookmark;
  s->sum = std::make_shared<const zarvo::db::Summary>(std::move(sum));
  streams_.remove(*s);
  checkStreams();
}

// Sets only the stream's own error. The connection's err_ is left as it is, since an ignored
// request is not itself a failure.
void pipelined::interruptStream(const std::shared_ptr<stream>& s, const char* text) {
  s->err = base::New(text);
  streams_.remove(*s);
  checkStreams();
}

responseHandler pipelined::pullResponseHandler(const std::shared_ptr<stream>& s) {
  responseHandler h;
  h.onRecord = [this, s](zarvo::db::Record&& r) {
    s->hadRecord = true;
    // Records of a batch requested before the discard still arrive and are dropped here, yet
    // hadRecord is set for them too.
    if (s->discarding) {
      s->emptyRecords();
    } else {
      // A decoded record has no field names of its own: it shares the result's.
      if (r.Keys.get().empty()) {
        r.Keys = s->keys;
      } else {
        // A record that does bring field names passes them on to the stream, so later records
        // without names share these.
        s->keys = r.Keys;
      }
      s->push(std::move(r));
    }
  };
  h.onSuccess = [this, s](const success& ok) {
    // Clears what was buffered before discarding began, even if no further record arrived to
    // trigger it.
    if (s->discarding) s->emptyRecords();
    endBatch(s, ok);
  };
  setStreamFailureHandlers(h, s, "stream interrupted while pulling results");
  return h;
}

responseHandler pipelined::discardResponseHandler(const std::shared_ptr<stream>& s) {
  responseHandler h;
  h.onSuccess = [this, s](const success& ok) { endBatch(s, ok); };
  setStreamFailureHandlers(h, s, "stream interrupted while discarding results");
  return h;
}

void pipelined::endBatch(const std::shared_ptr<stream>& s, const success& ok) {
  if (ok.hasMore) {
    s->endOfBatch = true;
    return;
  }
  endStream(s, ok);
}

void pipelined::setStreamFailureHandlers(responseHandler& h, const std::shared_ptr<stream>& s,
                                         const char* interrupted) {
  h.onFailure = [this, s](const base::Context& ctx,
                          const std::shared_ptr<const zarvo::db::ZarvoError>& f) {
    // The stream keeps its own failure, while err_ may already hold an earlier error under the
    // first-error rule.
    s->err = base::Error(f);
    onFailure(ctx, f);
  };
  h.onIgnored = [this, s, interrupted](const ignored&) { interruptStream(s, interrupted); };
}

// Names the query id only when the stream is not the latest query. With results 0 and 1 open and
// lastQid_ at 1, a PULL for 1 goes without an id and one for 0 carries it. In states other than
// the two streaming ones nothing is queued.
void pipelined::appendPullN(const std::shared_ptr<stream>& s) {
  if (state_ == stateStreaming) {
    queue_->appendPullN(s->fetchSize, pullResponseHandler(s));
  } else if (state_ == stateStreamingTx) {
    if (s->qid == lastQid_) {
      queue_->appendPullN(s->fetchSize, pullResponseHandler(s));
    } else {
      queue_->appendPullNQid(s->fetchSize, s->qid, pullResponseHandler(s));
    }
  }
}

// Serves what the stream already holds before touching the socket, so buffered records are handed
// out even after err_ is set. Otherwise it asks for another batch if the last one ended, receives,
// and tries again.
db::NextResult pipelined::Next(const base::Context& ctx, const db::StreamHandle& handle) {
  // Built once, in the caller's place: every path returns it.
  db::NextResult r;
  base::Result<std::shared_ptr<stream>> got = streamOf(handle, this);
  if (!got) {
    r.Err = got.error();
    return r;
  }
  const std::shared_ptr<stream> s = std::move(*got);
  for (;;) {
    if (s->bufferedNext(r)) return r;
    if (s->endOfBatch) {
      appendPullN(s);
      queue_->send(ctx);
      if (err_) {
        r.Err = err_;
        return r;
      }
      // Cleared so that the same batch is not requested twice; the next SUCCESS with more to come
      // sets it again.
      s->endOfBatch = false;
    }
    if (queue_->isEmpty()) {
      r.Err = base::New("there should be more results to pull");
      return r;
    }
    if (base::Error err = queue_->receive(ctx)) {
      r.Err = std::move(err);
      return r;
    }
    if (err_) {
      r.Err = err_;
      return r;
    }
  }
}

base::Result<std::vector<std::string>> pipelined::Keys(const db::StreamHandle& handle) {
  base::Result<std::shared_ptr<stream>> s = streamOf(handle, this);
  if (!s) return s.error();
  // Needs no read: run returns a stream only after RUN's SUCCESS has filled in the keys.
  return (*s)->keys.get();
}

// Callers first rule out a stream with a summary or an error, because an ended stream has been
// removed from streams_.
base::Error pipelined::makeCurrent(const base::Context& ctx, const std::shared_ptr<stream>& s) {
  if (!streams_.isSafe(*s)) return errInvalidStream();
  if (base::Error err = assertState({stateStreaming, stateStreamingTx})) return err;
  if (streams_.curr() != s) {
    pauseStream(ctx);
    if (err_) return err_;
    resumeStream(ctx, s);
  }
  return nullptr;
}

base::Result<zarvo::db::Summary> pipelined::Consume(const base::Context& ctx,
                                                    const db::StreamHandle& handle) {
  base::Result<std::shared_ptr<stream>> got = streamOf(handle, this);
  if (!got) return got.error();
  const std::shared_ptr<stream> s = *got;
  // A result that has already ended answers from its stored outcome, so consuming it again sends
  // nothing. For a paused one, makeCurrent first pulls another batch, which discardStream then
  // drops.
  if (!s->sum && !s->err) {
    if (base::Error err = makeCurrent(ctx, s)) return err;
    discardStream(ctx);
  }
  if (s->err) return s->err;
  if (s->sum) return *s->sum;
  // Given up without an end (the server held on to the rest): there is no summary to give.
  return err_ ? err_ : base::New("there should be more results to pull");
}

base::Error pipelined::Buffer(const base::Context& ctx, const db::StreamHandle& handle) {
  base::Result<std::shared_ptr<stream>> got = streamOf(handle, this);
  if (!got) return got.error();
  const std::shared_ptr<stream> s = *got;
  if (!s->sum && !s->err) {
    if (base::Error err = makeCurrent(ctx, s)) return err;
    bufferStream(ctx);
  }
  return s->Err();
}

// Takes the pending answers first, then requests the whole rest at once. With a fetch size of 1000
// and 2500 records, the first batch brings 1000 and a single PULL of -1 the other 1500.
void pipelined::bufferStream(const base::Context& ctx) {
  const std::shared_ptr<stream> s = streams_.curr();
  if (!s) return;
  for (;;) {
    if (queue_->receiveAll(ctx) || err_ || s->sum || s->err) return;
    // No batch to ask for and nothing pending: nothing more will come for it.
    if (!s->endOfBatch) return;
    s->fetchSize = -1;
    s->endOfBatch = false;
    appendPullN(s);
    queue_->send(ctx);
    if (err_) return;
  }
}

void pipelined::pauseStream(const base::Context& ctx) {
  const std::shared_ptr<stream> s = streams_.curr();
  if (!s) return;
  // Answers come in request order, so the current batch must be received in full before another
  // stream's answers can be read.
  if (queue_->receiveAll(ctx)) return;
  // A stream that ended during the drain was already removed, so only one with more to fetch is
  // paused.
  if (!err_ && !s->sum && !s->err && s->endOfBatch) streams_.pause();
}

void pipelined::resumeStream(const base::Context& ctx, const std::shared_ptr<stream>& s) {
  if (!streams_.curr()) streams_.resume(s);
  appendPullN(s);
  s->endOfBatch = false;
  queue_->send(ctx);
}

void pipelined::discardStream(const base::Context& ctx) {
  if (state_ != stateStreaming && state_ != stateStreamingTx) return;
  const std::shared_ptr<stream> s = streams_.curr();
  if (!s) return;
  // Set before anything is received, so that records still on their way are not kept.
  s->discarding = true;
  bool discardSent = false;
  for (;;) {
    // The first pass drains the outstanding PULL, which may itself end the result and make a
    // DISCARD unnecessary. The second pass reads the answer to the DISCARD.
    if (queue_->receiveAll(ctx) || err_ || s->sum || s->err) return;
    // The DISCARD was answered with "has_more" (or not at all): the stream is given up.
    if (discardSent) break;
    s->fetchSize = -1;
    s->endOfBatch = false;
    if (state_ != stateStreamingTx || s->qid == lastQid_) {
      queue_->appendDiscardN(-1, discardResponseHandler(s));
    } else {
      queue_->appendDiscardNQid(-1, s->qid, discardResponseHandler(s));
    }
    discardSent = true;
    queue_->send(ctx);
    if (err_) return;
  }
  // The stream leaves with neither summary nor error, which is the case Consume reports at its
  // end.
  streams_.remove(*s);
  checkStreams();
}

void pipelined::discardAllStreams(const base::Context& ctx) {
  if (state_ != stateStreaming && state_ != stateStreamingTx) return;
  // Only the current stream is discarded on the server; paused ones are just forgotten by the
  // reset below.
  discardStream(ctx);
  streams_.reset();
  checkStreams();
}

}  // namespace zarvo::internal::vask
