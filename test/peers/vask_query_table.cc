/*
 * Plays the server side of a Vask session from a table of prepared answers. Serve reads a chunked
 * message, decodes it, acts on its tag and writes the buffered replies before it reads the next
 * one. A RUN goes through the table's lookup, and its rows then wait in a Pending on that
 * connection until a PULL or DISCARD uses them up. Transaction, failure and open-result state
 * belongs to one Serve call, while the entries, logins and run records are shared by the
 * connections under mu_. Tests fill the table and read the records through the same lock.
 */
#include "test/peers/vask_query_table.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "base/fmt.h"

namespace agent::test::peers::vask {
namespace {

using Bytes_ = std::vector<uint8_t>;

constexpr uint8_t kHello = 0x01, kGoodbye = 0x02, kReset = 0x0F, kRun = 0x10, kBegin = 0x11,
                  kCommit = 0x12, kRollback = 0x13, kDiscard = 0x2F, kPull = 0x3F,
                  kTelemetry = 0x54, kLogon = 0x6A, kLogoff = 0x6B;

// Sent in the reply to HELLO whatever version the table was built with.
constexpr std::string_view kServerAgent = "Zarvo/5.8.0";
constexpr std::string_view kNoAnswerCode = "Zar.ClientError.Statement.SyntaxError";

// Read may deliver fewer bytes than asked for, so this loops until dst is full. An empty dst
// returns at once without touching the stream.
base::Error ReadFull(const base::Context& ctx, base::net::Stream& s, std::span<uint8_t> dst) {
  size_t got = 0;
  while (got < dst.size()) {
    const base::net::IoResult r = s.Read(ctx, dst.subspan(got));
    if (r.err) return r.err;
    got += r.n;
  }
  return nullptr;
}

// One message: its chunks up to the empty one that ends it; empty chunks before it are skipped.
base::Result<Bytes_> ReadMessage(const base::Context& ctx, base::net::Stream& s) {
  Bytes_ msg;
  for (;;) {
    uint8_t header[2];
    if (base::Error err = ReadFull(ctx, s, header)) return err;
    // The chunk length is big-endian: header bytes 0x01 0x02 give 1 * 256 + 2 = 258.
    const size_t size = size_t{header[0]} << 8 | header[1];
    if (size == 0) {
      if (!msg.empty()) return msg;
      continue;
    }
    // The old size marks where this chunk starts. The span is taken only after the resize, which
    // may move the buffer.
    const size_t at = msg.size();
    msg.resize(at + size);
    if (base::Error err = ReadFull(ctx, s, std::span(msg).subspan(at))) return err;
  }
}

// A missing field, or a message that is not a struct, yields a shared null value, so callers can
// go on to Get or As without a check. Otherwise the reference points into msg and lives only as
// long as it does.
const Value& Field(const Value& msg, size_t i) {
  static const Value kNone;
  const auto* s = msg.As<Struct>();
  return s != nullptr && i < s->fields.size() ? s->fields[i] : kNone;
}

// An absent entry and one of another type both read as "", so callers cannot tell them from an
// empty string.
std::string Text(const Value* v) {
  const std::string* s = v != nullptr ? v->As<std::string>() : nullptr;
  return s != nullptr ? *s : "";
}

int64_t Int(const Value* v, int64_t otherwise) {
  const int64_t* i = v != nullptr ? v->As<int64_t>() : nullptr;
  return i != nullptr ? *i : otherwise;
}

// The results a connection still has to send.
struct Pending {
  int64_t qid = 0;
  std::deque<List> rows;
  size_t sent = 0;
  std::optional<size_t> failAfter;  // fail once this many records are out
  std::string code, message;
  Map stats;
};

}  // namespace

QueryAnswer QueryAnswer::Records(List fields, std::vector<List> rows) {
  QueryAnswer a;
  a.fields = std::move(fields);
  a.rows = std::move(rows);
  return a;
}

// failRun makes Serve fail the RUN itself. Fields and rows stay empty, which is what runs get once
// an OnlyFirst limit is used up.
QueryAnswer QueryAnswer::Failure(std::string code, std::string message) {
  QueryAnswer a;
  a.kind = Kind::kFailure;
  a.code = std::move(code);
  a.message = std::move(message);
  a.failRun = true;
  return a;
}

QueryAnswer QueryAnswer::EchoParams() {
  QueryAnswer a;
  a.kind = Kind::kEcho;
  return a;
}

// Clearing failRun lets the RUN succeed and moves the failure to a later PULL.
QueryAnswer QueryAnswer::FailingAfter(size_t k, std::string failCode, std::string failMessage) && {
  code = std::move(failCode);
  message = std::move(failMessage);
  failAfter = k;
  failRun = false;
  return std::move(*this);
}

// This limits a failure already set on the answer; without a code, Run never applies one.
QueryAnswer QueryAnswer::OnlyFirst(int64_t n) && {
  failTimes = n;
  return std::move(*this);
}

QueryAnswer QueryAnswer::WithStats(Map counters) && {
  stats = std::move(counters);
  return std::move(*this);
}

void QueryTable::RequireCredentials(std::string user, std::string password) {
  base::MutexLock l(&mu_);
  credentials_.emplace(std::move(user), std::move(password));
}

void QueryTable::Answer(std::string query, QueryAnswer answer) {
  Answer(QueryKey{std::move(query), std::nullopt, std::nullopt}, std::move(answer));
}

void QueryTable::Answer(QueryKey key, QueryAnswer answer) {
  base::MutexLock l(&mu_);
  for (Entry& e : entries_) {
    // Presence is compared first, so both maps exist when they are dereferenced. An entry without
    // parameters and one with an empty map are different keys.
    const bool sameParams = e.key.params.has_value() == key.params.has_value() &&
                            (!key.params || SameValue(*e.key.params, *key.params));
    if (e.key.query == key.query && e.key.db == key.db && sameParams) {
      e.answer = std::move(answer);
      // Only the entry's own counter restarts; the history in runs_, and so RunCount, is kept.
      e.runs = 0;
      return;
    }
  }
  entries_.push_back(Entry{std::move(key), std::move(answer), 0});
}

std::vector<RunRecord> QueryTable::Runs() const {
  base::MutexLock l(&mu_);
  return runs_;
}

int64_t QueryTable::RunCount(std::string_view query) const {
  base::MutexLock l(&mu_);
  return std::count_if(runs_.begin(), runs_.end(),
                       [&](const RunRecord& r) { return r.query == query; });
}

std::vector<LoginRecord> QueryTable::Logins() const {
  base::MutexLock l(&mu_);
  return logins_;
}

std::vector<std::string> QueryTable::Failures() const {
  base::MutexLock l(&mu_);
  return failures_;
}

// pred is called with mu_ held, so it must judge from the vector it is given and not call the
// table's methods, which lock mu_ too. It is tried once more when the wait times out, in case a
// run arrived right at the deadline.
bool QueryTable::WaitForRuns(const std::function<bool(const std::vector<RunRecord>&)>& pred,
                             base::Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  base::MutexLock l(&mu_);
  while (!pred(runs_)) {
    if (!changed_.WaitUntil(&mu_, deadline)) return pred(runs_);
  }
  return true;
}

// The password is compared here but not copied into the record. Rejected logins are recorded as
// well.
bool QueryTable::Login(size_t connection, const std::string& userAgent, const Value& auth) {
  LoginRecord login{connection, userAgent, Text(auth.Get("scheme")), Text(auth.Get("principal")),
                    false};
  base::MutexLock l(&mu_);
  login.accepted =
      !credentials_ || (login.scheme == "basic" && login.principal == credentials_->first &&
                        Text(auth.Get("credentials")) == credentials_->second);
  logins_.push_back(login);
  changed_.SignalAll();
  return login.accepted;
}

QueryTable::Chosen QueryTable::Run(RunRecord run) {
  base::MutexLock l(&mu_);
  Entry* best = nullptr;
  int bestScore = -1;
  for (Entry& e : entries_) {
    if (e.key.query != run.query) continue;
    if (e.key.db && *e.key.db != run.db) continue;
    if (e.key.params && !SameValue(*e.key.params, Value(run.params))) continue;
    // An entry with the query alone scores 0, with a database or parameters 1, with both 2. The
    // comparison below is strict, so on a tie, such as database only against parameters only, the
    // entry added first wins.
    const int score = (e.key.db ? 1 : 0) + (e.key.params ? 1 : 0);
    if (score > bestScore) best = &e, bestScore = score;
  }
  Chosen chosen;
  if (best == nullptr) {
    failures_.push_back("no answer for query: " + run.query);
  } else {
    chosen.found = true;
    // The answer is copied because another thread may replace the entry or grow entries_ once the
    // lock is released.
    chosen.answer = best->answer;
    // This is tested before the counter goes up: with failTimes 1, the first run sees 0 < 1 and
    // fails, the second sees 1 < 1 and gets the records.
    chosen.fail = !best->answer.code.empty() &&
                  (best->answer.failTimes < 0 || best->runs < best->answer.failTimes);
    ++best->runs;
  }
  // Runs without an answer are recorded too. This happens before the reply is written, so a
  // waiting test can see the run before the client has its answer.
  runs_.push_back(std::move(run));
  changed_.SignalAll();
  return chosen;
}

void QueryTable::Serve(const base::Context& ctx, base::net::Stream& conn, size_t connection,
                       const Framing& framing, const std::function<void(const Value&)>& received,
                       const std::function<void(const std::string&)>& fail) {
  // True for 4.4 and 5.0, where HELLO carries the credentials; from 5.1 on they come with LOGON.
  const bool tokenInHello = major_ < 5 || minor_ == 0;
  std::string userAgent;
  bool failed = false;  // after a FAILURE everything up to a RESET is IGNORED
  bool inTx = false;
  std::string txDb, txMode;
  Value txMeta;
  int64_t nextQid = 0;
  int64_t bookmarks = 0;
  std::vector<Pending> pending;

  Bytes_ out;
  // Only appends to out. Nothing reaches the client until flush, so the records of a PULL and its
  // summary leave in one write.
  auto send = [&](const Value& v) {
    Bytes_ encoded;
    Encode(v, encoded);
    // An empty chunk ahead of a message carries no data; a reader skips it, as ReadMessage does.
    if (framing.keep_alive) out.insert(out.end(), {0, 0});
    AppendFramed(encoded, framing.max_chunk, out);
  };
  auto flush = [&] {
    if (out.empty()) return true;
    const base::Error err = conn.Write(ctx, out).err;
    out.clear();
    // A write that breaks because the context ended is part of stopping and is not reported.
    if (err && !ctx.IsDone()) fail(base::Sprintf("write: %v", err));
    return !err;
  };
  // Clearing pending destroys the open results, so callers must not pass strings that live in one,
  // nor use an iterator into it afterwards.
  auto sendFailure = [&](const std::string& code, const std::string& message) {
    send(vask::Failure(code, message));
    failed = true;
    pending.clear();
  };
  auto endOfStream = [&](const std::string& db, const Map& stats) {
    Map meta{{"type", txMode == "r" ? "r" : "w"}, {"t_last", 0}, {"db", db}};
    if (!stats.empty()) meta.push_back({"stats", stats});
    // Inside a transaction the bookmark comes from COMMIT instead.
    if (!inTx) meta.push_back({"bookmark", base::Sprintf("vask-bm-%d", ++bookmarks)});
    send(Success(std::move(meta)));
  };

  for (;;) {
    base::Result<Bytes_> raw = ReadMessage(ctx, conn);
    if (!raw) return;  // the client closed, or the server stops
    base::Result<Value> msg = Decode(*raw);
    if (!msg) {
      fail(base::Sprintf("undecodable message: %v", msg.error()));
      return;
    }
    received(*msg);
    const int tag = msg->Tag();
    if (tag == kGoodbye) return;
    // Each skipped request still gets its own reply, so a client that pipelined several can match
    // replies to requests.
    if (failed && tag != kReset) {
      send(Ignored());
      if (!flush()) return;
      continue;
    }
    switch (tag) {
      case kHello: {
        const Value& extra = Field(*msg, 0);
        userAgent = Text(extra.Get("user_agent"));
        // From 5.1 on, HELLO only stores the user agent, which LOGON later passes to Login.
        if (tokenInHello && !Login(connection, userAgent, extra)) {
          send(vask::Failure(std::string(kUnauthorizedCode), std::string(kUnauthorizedMessage)));
          flush();
          return;
        }
        send(Success({{"server", std::string(kServerAgent)},
                      {"connection_id", base::Sprintf("vask-conn-%d", connection)}}));
        break;
      }
      case kLogon:
        if (!Login(connection, userAgent, Field(*msg, 0))) {
          send(vask::Failure(std::string(kUnauthorizedCode), std::string(kUnauthorizedMessage)));
          // Returning skips the flush at the end of the loop, so the failure has to be written
          // here.
          flush();
          return;
        }
        send(Success());
        break;
      case kLogoff:
      case kTelemetry:
        send(Success());
        break;
      case kBegin: {
        const Value& extra = Field(*msg, 0);
        inTx = true;
        txDb = Text(extra.Get("db"));
        txMode = Text(extra.Get("mode")) == "r" ? "r" : "w";
        const Value* meta = extra.Get("tx_metadata");
        txMeta = meta != nullptr ? *meta : Value();
        nextQid = 0;
        send(Success());
        break;
      }
      case kRun: {
        RunRecord run;
        run.connection = connection;
        run.query = Text(&Field(*msg, 0));
        if (const Map* p = Field(*msg, 1).As<Map>()) run.params = *p;
        run.inTransaction = inTx;
        if (inTx) {
          run.db = txDb;
          run.mode = txMode;
          run.txMetadata = txMeta;
        } else {
          const Value& extra = Field(*msg, 2);
          run.db = Text(extra.Get("db"));
          run.mode = Text(extra.Get("mode")) == "r" ? "r" : "w";
          if (const Value* meta = extra.Get("tx_metadata")) run.txMetadata = *meta;
          // PULL and DISCARD build their summary from txMode and txDb, so an auto-commit RUN
          // stores its own values there.
          txMode = run.mode;
          txDb = run.db;
        }
        // Kept for the echo answer, since run is moved into the table's record.
        const Map params = run.params;
        Chosen chosen = Run(std::move(run));
        if (!chosen.found) {
          sendFailure(std::string(kNoAnswerCode),
                      "vask stub: no answer for query: " + Text(&Field(*msg, 0)));
          break;
        }
        const QueryAnswer& a = chosen.answer;
        if (chosen.fail && a.failRun) {
          sendFailure(a.code, a.message);
          break;
        }
        Pending p;
        List fields = a.fields;
        // Echo always gives exactly one row; without parameters both the row and the field list
        // are empty.
        if (a.kind == QueryAnswer::Kind::kEcho) {
          fields.clear();
          List row;
          for (const vask::Entry& e : params) {
            fields.push_back(e.key);
            row.push_back(e.value);
          }
          p.rows.push_back(std::move(row));
        } else {
          p.rows.assign(a.rows.begin(), a.rows.end());
        }
        p.stats = a.stats;
        // When the failure does not apply to this run, failAfter stays unset and PULL sends the
        // rows to the end.
        if (chosen.fail) {
          p.failAfter = a.failAfter;
          p.code = a.code;
          p.message = a.message;
        }
        Map meta{{"fields", std::move(fields)}, {"t_first", 0}};
        if (inTx) {
          // Numbering restarts at 0 with each BEGIN, so several results can be open in one
          // transaction and be pulled by qid.
          p.qid = nextQid++;
          meta.push_back({"qid", p.qid});
        }
        pending.push_back(std::move(p));
        send(Success(std::move(meta)));
        break;
      }
      case kPull:
      case kDiscard: {
        const Value& extra = Field(*msg, 0);
        const int64_t qid = Int(extra.Get("qid"), -1);
        auto it = pending.end();
        // A qid of -1, or none, means the result opened last.
        if (qid < 0 && !pending.empty()) it = pending.end() - 1;
        for (auto i = pending.begin(); qid >= 0 && i != pending.end(); ++i) {
          if (i->qid == qid) it = i;
        }
        if (it == pending.end()) {
          sendFailure("Zar.ClientError.Request.Invalid", "vask stub: no open result to pull");
          break;
        }
        if (tag == kDiscard) {
          // The counters are moved out first because erase destroys the result that holds them.
          const Map stats = std::move(it->stats);
          pending.erase(it);
          endOfStream(txDb, stats);
          break;
        }
        int64_t n = Int(extra.Get("n"), -1);
        bool ended = false;
        for (;;) {
          // Checked before the batch limit: with three rows, failAfter 2 and n 2, the PULL sends
          // two records and then the failure, not has_more. If there are fewer rows than
          // failAfter, the failure follows the last row.
          if (it->failAfter && (it->sent == *it->failAfter || it->rows.empty())) {
            const std::string code = it->code, message = it->message;
            sendFailure(code, message);
            ended = true;
            break;
          }
          if (it->rows.empty()) break;
          // A negative n never counts down to 0, so it sends all the rows.
          if (n == 0) break;
          send(Record(std::move(it->rows.front())));
          it->rows.pop_front();
          ++it->sent;
          if (n > 0) --n;
        }
        // sendFailure has cleared pending, so the iterator must not be used below.
        if (ended) break;
        // Three rows pulled with n 2 leave one, so has_more is sent and the result stays open.
        // With n 3 no rows remain and the summary follows at once.
        if (!it->rows.empty()) {
          send(Success({{"has_more", true}}));
        } else {
          const Map stats = std::move(it->stats);
          pending.erase(it);
          endOfStream(txDb, stats);
        }
        break;
      }
      case kCommit:
        inTx = false;
        pending.clear();
        send(Success({{"bookmark", base::Sprintf("vask-bm-%d", ++bookmarks)}}));
        break;
      case kRollback:
        inTx = false;
        pending.clear();
        send(Success());
        break;
      // The one request that ends the ignoring state; it also drops an open transaction and its
      // results.
      case kReset:
        failed = false;
        inTx = false;
        pending.clear();
        send(Success());
        break;
      default: {
        const std::string what = "unexpected message: " + msg->String();
        {
          base::MutexLock l(&mu_);
          failures_.push_back(what);
        }
        sendFailure("Zar.ClientError.Request.Invalid", "vask stub: " + what);
        break;
      }
    }
    if (!flush()) return;
  }
}

Script QueryScript(std::shared_ptr<QueryTable> table) {
  Script script;
  // The version is read before table is moved from on the next line.
  script.handshake = Handshake::Classic(table->Major(), table->Minor());
  script.queries = std::move(table);
  return script;
}

}  // namespace agent::test::peers::vask
