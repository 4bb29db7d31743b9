#pragma once

// The client side of the results of one connection. A stream is one result: the field names
// from the SUCCESS to RUN, the records received but not yet handed out, and how it ended
// (summary or error). openstreams knows which stream the connection reads now and how many are
// open, and gives every stream attached in one generation that generation's key: a reset (after
// HELLO, at BEGIN, when all streams are discarded, at RESET) starts a new generation and makes
// every handle kept from before stale.
//
// Generation keys come from a counter shared by the whole process, never from a clock: two
// resets in the same clock tick, on one connection or on two, never share a key, and 0 (the key
// of a stream that is not tracked) is never handed out.
//
// Callers hold a stream through a StreamHandle wrapping a std::shared_ptr<stream>; the
// connection's response handlers hold it too. Used by the task that holds the connection.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "driver/db/record.h"
#include "driver/db/summary.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/db/requests.h"
#include "driver/internal/vask/success.h"

namespace zarvo::internal::vask {

// "invalid stream handle".
base::Error errInvalidStream();

struct stream {
  explicit stream(int64_t fetchSize) : fetchSize(fetchSize) {}

  bool attached = false;               // the SUCCESS to RUN arrived
  zarvo::db::KeyList keys;             // the field names, shared by every record of the result
  std::deque<zarvo::db::Record> fifo;  // received, not yet handed out
  std::shared_ptr<const zarvo::db::Summary> sum;  // the result ended with SUCCESS
  base::Error err;                                // the result failed or was interrupted
  int64_t qid = -1;                               // the server's query id (protocols 4 and 5)
  int64_t fetchSize;                              // records per PULL; -1: all
  int64_t key = 0;          // the generation it was attached in; 0 once removed or untracked
  bool endOfBatch = false;  // the last batch ended with "has_more": PULL again for more
  bool discarding = false;  // records that arrive are dropped
  int64_t tfirst = -1;      // "t_first" of the SUCCESS to RUN
  bool hadRecord = false;
  const void* owner = nullptr;  // the connection that made it; null for none

  // Puts into `out` the oldest buffered record (taken out); else the error; else the summary
  // (both handed out again on every later call). False, leaving `out` alone, when there is none
  // of these: more must be read from the server. `out` comes from the caller because a result
  // is large and mostly empty: building one per record showed in the profile.
  bool bufferedNext(db::NextResult& out);
  void push(zarvo::db::Record&& r) { fifo.push_back(std::move(r)); }
  void emptyRecords() { fifo.clear(); }
  // The error, once no record waits: records come first.
  base::Error Err() const { return fifo.empty() ? err : nullptr; }
  zarvo::db::StreamSummary ToSummary() const { return {hadRecord, !keys.empty()}; }
  // The summary of the result ended by `ok`, completed with what the connection and the
  // stream know.
  zarvo::db::Summary endSummary(const success& ok, const std::string& agent,
                                zarvo::db::ProtocolVersion version,
                                const std::string& serverName) const;
};

// The stream behind `handle` when `owner` made it; else "invalid stream handle" (a stream of
// another connection would read that connection's answers off this one's socket).
base::Result<std::shared_ptr<stream>> streamOf(const db::StreamHandle& handle, const void* owner);

class openstreams {
 public:
  // Starts in a generation of its own.
  openstreams();

  // When no stream is current, `s` becomes current, is counted and takes the generation key;
  // otherwise nothing happens.
  void attach(const std::shared_ptr<stream>& s);
  // `s` is no longer tracked: its key becomes 0 and it stops being current. The count shrinks
  // only for a stream counted in this generation, so removing a stream twice, one never
  // attached, or one of an earlier generation changes no count.
  void remove(stream& s);
  // When a stream is current, it ends with `sum` and `err` and is removed.
  void detach(std::shared_ptr<const zarvo::db::Summary> sum, base::Error err);
  // The current stream stays open and counted but is no longer current.
  void pause() { curr_.reset(); }
  // `s` becomes current when none is.
  void resume(const std::shared_ptr<stream>& s);
  // A new generation: nothing open, nothing current; every earlier stream fails isSafe.
  void reset();

  // The stream behind `handle`; errInvalidStream when it holds none.
  base::Result<std::shared_ptr<stream>> getUnsafe(const db::StreamHandle& handle) const;
  // `s` belongs to the current generation.
  bool isSafe(const stream& s) const { return s.key == key_; }

  const std::shared_ptr<stream>& curr() const { return curr_; }
  int num() const { return num_; }
  int64_t key() const { return key_; }

 private:
  std::shared_ptr<stream> curr_;
  int num_ = 0;
  int64_t key_;
};

}  // namespace zarvo::internal::vask
