/*
 * Runs a scripted database server for tests: one task accepts connections and gives each a task of
 * its own, which does the optional TLS and handshake and then either hands the stream to a query
 * table or walks through the script's steps. A step reads what it expects, then writes its
 * replies. What a connection brought and what went wrong goes into its entry of one list, guarded
 * by a mutex and signalled on each change so that a test can wait on it. Stop cancels the context
 * the tasks share, waits for them and only then closes the listener.
 */
#include "test/peers/vask_stub.h"

#include <chrono>

#include "base/fmt.h"
#include "base/net/errors.h"
#include "test/peers/vask_query_table.h"

namespace agent::test::peers::vask {
namespace {

using base::net::Stream;
using Bytes_ = std::vector<uint8_t>;

constexpr uint8_t kMagic[4] = {0x5C, 0x3A, 0x7E, 0x21};
constexpr int kGoodbyeTag = 0x02;  // the client's last message before it closes

// Loops because one Read may bring fewer bytes than asked for. An empty `dst` succeeds without
// reading, which is what a step expecting 0 bytes gets.
base::Error ReadFull(const base::Context& ctx, Stream& s, std::span<uint8_t> dst) {
  size_t got = 0;
  while (got < dst.size()) {
    const base::net::IoResult r = s.Read(ctx, dst.subspan(got));
    if (r.err) return r.err;
    got += r.n;
  }
  return nullptr;
}

// One message: chunks up to the empty one that ends it; empty chunks before it are skipped.
base::Result<Bytes_> ReadMessage(const base::Context& ctx, Stream& s) {
  Bytes_ msg;
  for (;;) {
    uint8_t header[2];
    if (base::Error err = ReadFull(ctx, s, header)) return err;
    // High byte first: 01 02 announces 258 bytes.
    const size_t size = size_t{header[0]} << 8 | header[1];
    if (size == 0) {
      if (!msg.empty()) return msg;
      continue;
    }
    const size_t at = msg.size();
    msg.resize(at + size);
    if (base::Error err = ReadFull(ctx, s, std::span(msg).subspan(at))) return err;
  }
}

// Lowest 7 bits first, with the high bit set on every byte but the last: 300 becomes AC 02. The
// loop tests after the push, so 0 still gives one byte, 00.
void PutVarint(uint64_t v, Bytes_& out) {
  do {
    const uint8_t low = v & 0x7F;
    v >>= 7;
    out.push_back(v != 0 ? (low | 0x80) : low);
  } while (v != 0);
}

// Reads a variable-length integer (7 bits a byte, lowest first), keeping its bytes in `raw`.
base::Error ReadVarint(const base::Context& ctx, Stream& s, Bytes_& raw) {
  // Ten bytes of 7 bits can hold any 64-bit value, so a tenth byte that still asks for more is an
  // error.
  for (int i = 0; i < 10; ++i) {
    uint8_t b;
    if (base::Error err = ReadFull(ctx, s, std::span(&b, 1))) return err;
    raw.push_back(b);
    if ((b & 0x80) == 0) return nullptr;
  }
  return base::New("varint too long");
}

}  // namespace

Handshake Handshake::Classic(uint8_t major, uint8_t minor) {
  Handshake h;
  h.kind = Kind::kClassic;
  h.answer = {0, 0, minor, major};
  return h;
}

Handshake Handshake::Manifest(std::vector<Offer> offers, uint64_t capabilities) {
  Handshake h;
  h.kind = Kind::kManifest;
  h.answer = {0, 0, 1, 0xFF};
  h.offers = std::move(offers);
  h.capabilities = capabilities;
  return h;
}

Handshake Handshake::Raw(std::vector<uint8_t> answer) {
  Handshake h;
  h.kind = Kind::kRaw;
  h.answer = std::move(answer);
  return h;
}

Reply Reply::Message(Value v) { return {Kind::kMessage, std::move(v), {}}; }
Reply Reply::Bytes(std::vector<uint8_t> raw) {
  return Bytes(std::make_shared<const std::vector<uint8_t>>(std::move(raw)));
}
Reply Reply::Bytes(std::shared_ptr<const std::vector<uint8_t>> raw) {
  return {Kind::kBytes, {}, std::move(raw)};
}
Reply Reply::CloseMidMessage(Value v) { return {Kind::kCloseMidMessage, std::move(v), {}}; }
Reply Reply::Stall() { return {Kind::kStall, {}, {}}; }
Reply Reply::Close() { return {Kind::kClose, {}, {}}; }
Reply Reply::Endless() { return {Kind::kEndless, {}, {}}; }

Step Step::Expect(uint8_t tag, std::vector<Reply> replies) {
  return {Kind::kMessage, tag, 0, std::move(replies)};
}
Step Step::ExpectAny(std::vector<Reply> replies) {
  return {Kind::kMessage, -1, 0, std::move(replies)};
}
Step Step::ExpectBytes(size_t n, std::vector<Reply> replies) {
  return {Kind::kBytes, -1, n, std::move(replies)};
}
Step Step::Send(std::vector<Reply> replies) { return {Kind::kNothing, -1, 0, std::move(replies)}; }

Value Success(Map metadata) { return Structure(0x70, {std::move(metadata)}); }
Value Record(List values) {
  // Spelled out: a braced List alone would be taken for the field list itself.
  std::vector<Value> fields;
  // Record({1, 2}) is thus a structure with one field, the list [1, 2], not one with two fields.
  fields.emplace_back(std::move(values));
  return Structure(0x71, std::move(fields));
}
Value Ignored() { return Structure(0x7E); }
Value Failure(std::string code, std::string message) {
  return Structure(0x7F, {Map{{"code", std::move(code)}, {"message", std::move(message)}}});
}

void AppendFramed(std::span<const uint8_t> message, size_t max_chunk, std::vector<uint8_t>& out) {
  // A chunk of 0 would never advance, and one above 0xFFFF would not fit the two-byte length. With
  // 2, a message of 5 bytes goes out as chunks of 2, 2 and 1 and then 00 00, 13 bytes in all.
  const size_t chunk = std::clamp<size_t>(max_chunk, 1, 0xFFFF);
  for (size_t at = 0; at < message.size(); at += chunk) {
    const size_t n = std::min(chunk, message.size() - at);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), message.begin() + at, message.begin() + at + n);
  }
  out.push_back(0);
  out.push_back(0);
}

base::Result<std::unique_ptr<StubServer>> StubServer::Start(Script script) {
  return Start(std::move(script), "tcp", "127.0.0.1:0");
}

base::Result<std::unique_ptr<StubServer>> StubServer::Start(Script script, std::string_view network,
                                                            std::string_view address) {
  std::unique_ptr<StubServer> s(new StubServer(std::move(script)));
  base::Result<std::unique_ptr<base::net::Listener>> l =
      base::net::Listener::Listen(network, address);
  if (!l) return base::Errorf("vask stub: %w", l.error());
  s->listener_ = std::move(*l);
  std::tie(s->ctx_, s->stop_) = base::WithCancel(base::Background());
  s->tasks_.Add();
  // The object keeps its heap address when the unique_ptr is moved to the caller, and Stop waits
  // for the task, so the pointer stays valid as long as the task runs.
  StubServer* self = s.get();
  if (base::Error err = base::Go("vask-stub-accept", [self] {
        self->AcceptLoop();
        self->tasks_.Done();
      })) {
    // The task that would have called Done never ran; without this the destructor's Stop would
    // wait for ever.
    s->tasks_.Done();
    return base::Errorf("vask stub: %w", err);
  }
  return s;
}

StubServer::~StubServer() { Stop(); }

std::string StubServer::Address() const { return listener_->Addr(); }

void StubServer::Stop() {
  {
    // Held only for the flag: connection tasks take the same mutex in Update, so waiting for them
    // under it could deadlock. A second call returns here, even if the first is still waiting.
    base::MutexLock l(&mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (!listener_) return;  // Start failed
  stop_();
  tasks_.Wait();
  listener_->Close();
}

std::vector<Received> StubServer::Connections() {
  base::MutexLock l(&mu_);
  return received_;
}

bool StubServer::WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
                         base::Duration timeout) {
  // Fixed once, so changes that do not satisfy `pred` do not extend the wait. `pred` runs under
  // mu_ and must not call Connections, which takes it too.
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  base::MutexLock l(&mu_);
  while (!pred(received_)) {
    if (!changed_.WaitUntil(&mu_, deadline)) return pred(received_);
  }
  return true;
}

// Takes an index, not a reference, because a newly accepted connection may move the vector's
// elements.
void StubServer::Update(size_t index, const std::function<void(Received&)>& change) {
  base::MutexLock l(&mu_);
  change(received_[index]);
  changed_.SignalAll();
}

void StubServer::AcceptLoop() {
  for (;;) {
    base::Result<std::unique_ptr<Stream>> conn = listener_->Accept(ctx_);
    if (!conn) return;
    size_t index;
    {
      // The entry exists before its task does, so Serve can update it from the start and indexes
      // follow the order of acceptance.
      base::MutexLock l(&mu_);
      index = received_.size();
      received_.emplace_back();
      changed_.SignalAll();
    }
    tasks_.Add();
    if (base::Error err = base::Go("vask-stub-conn", [this, c = std::move(*conn), index]() mutable {
          Serve(std::move(c), index);
          tasks_.Done();
        })) {
      tasks_.Done();  // the connection is dropped with the task that never ran
      Update(index, [&](Received& r) { r.failures.push_back(err.Message()); });
    }
  }
}

void StubServer::Serve(std::unique_ptr<Stream> conn, size_t index) {
  const base::Context& ctx = ctx_;
  auto fail = [&](const std::string& what) {
    if (ctx.IsDone()) return;  // stopping is no failure
    Update(index, [&](Received& r) { r.failures.push_back(what); });
  };
  if (script_.tls) {
    base::net::TlsConfig tls;
    tls.Certificates = {*script_.tls};
    // `conn` is moved away here, so the failure path has nothing left to close and only marks the
    // entry as ended.
    base::Result<std::unique_ptr<Stream>> secured = base::net::TlsServer(ctx, std::move(conn), tls);
    if (!secured) {
      fail(base::Sprintf("tls: %v", secured.error()));
      Update(index, [](Received& r) { r.ended = true; });
      return;
    }
    conn = std::move(*secured);
  }
  // Every exit from here on goes through this. It closes first, so a test that waits for `ended`
  // finds the connection closed.
  auto end = [&] {
    conn->Close();
    Update(index, [](Received& r) { r.ended = true; });
  };
  auto write = [&](const Bytes_& bytes) {
    if (bytes.empty()) return true;
    if (base::Error err = conn->Write(ctx, bytes).err) {
      fail(base::Sprintf("write: %v", err));
      return false;
    }
    return true;
  };

  const Handshake& hs = script_.handshake;
  if (hs.kind != Handshake::Kind::kNone) {
    Bytes_ hello(20);
    if (base::Error err = ReadFull(ctx, *conn, hello)) {
      fail(base::Sprintf("handshake: %v", err));
      return end();
    }
    Update(index, [&](Received& r) { r.handshake = hello; });
    if (!std::equal(std::begin(kMagic), std::end(kMagic), hello.begin())) {
      fail("handshake: wrong magic");
      return end();
    }
    // A copy, since all connections share the script. For a manifest it grows to the wire form:
    // one offer {5, 8, 8} with capabilities 0 gives 00 00 01 FF, 01, 00 08 08 05, 00.
    Bytes_ answer = hs.answer;
    if (hs.kind == Handshake::Kind::kManifest) {
      PutVarint(hs.offers.size(), answer);
      for (const Offer& o : hs.offers) answer.insert(answer.end(), {0, o.range, o.minor, o.major});
      PutVarint(hs.capabilities, answer);
    }
    if (!write(answer)) return end();
    if (hs.kind == Handshake::Kind::kManifest) {
      Bytes_ choice(4);
      base::Error err = ReadFull(ctx, *conn, choice);
      if (!err) err = ReadVarint(ctx, *conn, choice);
      if (err) {
        fail(base::Sprintf("manifest choice: %v", err));
        return end();
      }
      Update(index, [&](Received& r) {
        r.handshake.insert(r.handshake.end(), choice.begin(), choice.end());
      });
    }
  }

  if (script_.queries) {
    script_.queries->Serve(
        ctx, *conn, index, script_.framing,
        [&](const Value& v) { Update(index, [&](Received& r) { r.messages.push_back(v); }); },
        fail);
    return end();
  }

  const Framing& framing = script_.framing;
  auto frame = [&](const Value& v, Bytes_& out) {
    Bytes_ encoded;
    Encode(v, encoded);
    if (framing.keep_alive) out.insert(out.end(), {0, 0});
    AppendFramed(encoded, framing.max_chunk, out);
  };

  // With two lists in per_connection, connections 0 and 1 follow them and connection 2 follows
  // `steps`. An empty list means no steps, not a fallback.
  const std::vector<Step>& steps =
      index < script_.per_connection.size() ? script_.per_connection[index] : script_.steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.kind == Step::Kind::kMessage) {
      base::Result<Bytes_> msg = ReadMessage(ctx, *conn);
      if (!msg) {
        fail(base::Sprintf("step %d: %v", i, msg.error()));
        return end();
      }
      base::Result<Value> v = Decode(*msg);
      if (!v) {
        fail(base::Sprintf("step %d: %v", i, v.error()));
        return end();
      }
      // Stored before the tag check, so an unexpected message is in the record as well as in the
      // failure.
      Update(index, [&](Received& r) { r.messages.push_back(*v); });
      if (step.tag >= 0 && v->Tag() != step.tag) {
        fail(base::Sprintf("step %d: expected a message #%02X, got %s", i, step.tag, v->String()));
        return end();
      }
    } else if (step.kind == Step::Kind::kBytes) {
      Bytes_ raw(step.bytes);
      if (base::Error err = ReadFull(ctx, *conn, raw)) {
        fail(base::Sprintf("step %d: %v", i, err));
        return end();
      }
      Update(index, [&](Received& r) { r.messages.push_back(vask::Bytes{raw}); });
    }
    // Collects the step's framed replies so that they go out in one write, unless a reply of
    // another kind flushes them earlier.
    Bytes_ out;
    for (const Reply& reply : step.replies) {
      switch (reply.kind) {
        case Reply::Kind::kMessage:
          frame(reply.message, out);
          break;
        case Reply::Kind::kBytes:
          // Sent from where they are: a prepared stream may be large.
          if (!write(out) || !write(*reply.bytes)) return end();
          out.clear();
          break;
        case Reply::Kind::kCloseMidMessage: {
          Bytes_ whole;
          frame(reply.message, whole);
          // In one chunk without keep-alive, a 3-byte message takes 7 bytes with its header and
          // end, so 3 are sent: the header and one payload byte.
          out.insert(out.end(), whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
          write(out);
          return end();
        }
        case Reply::Kind::kStall:
          write(out);
          ctx.Wait();
          return end();
        case Reply::Kind::kClose:
          write(out);
          return end();
        case Reply::Kind::kEndless: {
          Bytes_ chunk(2 + 0xFFFF, 'e');
          // The header FF FF announces the 65535 payload bytes that follow, and no 00 00 is sent
          // to end the message.
          chunk[0] = chunk[1] = 0xFF;
          if (!write(out)) return end();
          while (!ctx.IsDone() && conn->Write(ctx, chunk).err == nullptr) {
          }
          return end();
        }
      }
    }
    if (!write(out)) return end();
    // Reached only when all replies are written: a step that closes, stalls or streams endlessly
    // returns above and is not counted.
    Update(index, [&](Received& r) { r.steps_done = i + 1; });
  }

  // The script is done: anything more the client sends was not expected, except the GOODBYE
  // of a client that closes the connection.
  for (;;) {
    base::Result<Bytes_> msg = ReadMessage(ctx, *conn);
    // A client that closes ends up here, so a failed read is the normal end and is not recorded as
    // a failure.
    if (!msg) break;
    base::Result<Value> v = Decode(*msg);
    if (v && v->Tag() == kGoodbyeTag) {
      Update(index, [&](Received& r) { r.messages.push_back(*v); });
      continue;
    }
    fail("unexpected message after the script: " + (v ? v->String() : v.error().Message()));
  }
  end();
}

}  // namespace agent::test::peers::vask
