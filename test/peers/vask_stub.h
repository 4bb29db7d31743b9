#pragma once

// The Vask stub server: a scripted database server on 127.0.0.1 for the driver's tests.
//
// Every accepted connection runs the same Script (the first few may have steps of their own):
// the handshake (classic, manifest, a raw answer, or none), then each Step in order: wait for
// what the step expects from the client (a message, optionally with a given structure tag; some
// raw bytes; or nothing), then send the step's replies. Replies are the stub's own Values (see
// vask_value.h), framed in chunks, or raw bytes; a reply can also end the conversation: close,
// close half-way through a message, or stall (keep the socket open and answer nothing until Stop).
// After the last step the stub reads on until the client closes; anything more that arrives,
// except a GOODBYE, is a failure.
//
// What each connection received (handshake bytes, decoded messages) and any failure (an
// unexpected message, undecodable bytes) are recorded for the test to check. Misbehaviours on
// demand: replies in chunks of any size down to 1 byte, empty keep-alive chunks between
// messages, a mid-message close, a stall, "HTTP" or garbage as the handshake answer.
//
//   vask::Script script;
//   script.handshake = vask::Handshake::Classic(5, 8);
//   script.steps = {vask::Step::Expect(0x01, {vask::Reply::Message(Success({...}))})};
//   auto stub = vask::StubServer::Start(script);
//   ... dial (*stub)->Address() ...
//   EXPECT_THAT((*stub)->Connections()[0].failures, IsEmpty());

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/net/listener.h"
#include "base/net/tls.h"
#include "base/result.h"
#include "base/task.h"
#include "test/peers/vask_value.h"

namespace agent::test::peers::vask {

// One version the stub offers in the manifest handshake: it covers minor down to minor - range.
struct Offer {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t range = 0;
};

struct Handshake {
  enum class Kind { kNone, kClassic, kManifest, kRaw };
  Kind kind = Kind::kNone;
  std::vector<uint8_t> answer;  // classic and raw: the bytes sent after the client's 20
  std::vector<Offer> offers;    // manifest
  uint64_t capabilities = 0;    // manifest

  // No handshake: the steps start at once.
  static Handshake None() { return {}; }
  // Reads the client's 20 bytes and answers the version (00 00 minor major).
  static Handshake Classic(uint8_t major, uint8_t minor);
  // Reads the 20 bytes, answers 00 00 01 FF, the offers and the capability mask, then reads
  // the client's choice (4 bytes and a capability varint).
  static Handshake Manifest(std::vector<Offer> offers, uint64_t capabilities = 0);
  // Reads the 20 bytes and answers these bytes ("HTTP", 00 00 00 00, garbage...).
  static Handshake Raw(std::vector<uint8_t> answer);
};

// Something the stub sends, or the end of the conversation.
struct Reply {
  enum class Kind { kMessage, kBytes, kCloseMidMessage, kStall, kClose, kEndless };
  Kind kind = Kind::kMessage;
  Value message;
  // Held, not copied, by every connection that sends it: a prepared answer may be large.
  std::shared_ptr<const std::vector<uint8_t>> bytes;

  // The message, framed in chunks (Framing).
  static Reply Message(Value v);
  // Bytes as they are, e.g. a prepared stream of framed messages, or garbage.
  static Reply Bytes(std::vector<uint8_t> raw);
  static Reply Bytes(std::shared_ptr<const std::vector<uint8_t>> raw);
  // The first half of the framed message, then the connection is closed.
  static Reply CloseMidMessage(Value v);
  // Nothing more: the socket stays open and unanswered until Stop.
  static Reply Stall();
  static Reply Close();
  // A message that never ends: full chunks until the client goes or Stop.
  static Reply Endless();
};

struct Step {
  enum class Kind { kMessage, kBytes, kNothing };
  Kind kind = Kind::kNothing;
  int tag = -1;      // kMessage: the structure tag the message must have (-1: any)
  size_t bytes = 0;  // kBytes: how many raw bytes to read
  std::vector<Reply> replies;

  // Waits for one message with this structure tag.
  static Step Expect(uint8_t tag, std::vector<Reply> replies);
  // Waits for one message of any kind.
  static Step ExpectAny(std::vector<Reply> replies);
  // Waits for `n` raw bytes (no framing).
  static Step ExpectBytes(size_t n, std::vector<Reply> replies);
  // Sends at once.
  static Step Send(std::vector<Reply> replies);
};

class QueryTable;  // vask_query_table.h

struct Framing {
  size_t max_chunk = 0xFFFF;  // payload bytes per chunk; 1 sends every byte in a chunk of its own
  bool keep_alive = false;    // an empty chunk before every message
};

struct Script {
  // Serve every connection over TLS with this certificate when set.
  std::optional<base::net::Certificate> tls;
  Handshake handshake = Handshake::None();
  Framing framing;
  std::vector<Step> steps;
  // The steps of the first accepted connections, in order of acceptance, in place of `steps`;
  // later connections follow `steps`.
  std::vector<std::vector<Step>> per_connection;
  // Set: every connection is served from this query table after the handshake, and the steps
  // are not used (see vask_query_table.h and QueryScript).
  std::shared_ptr<QueryTable> queries;
};

// What one connection brought.
struct Received {
  std::vector<uint8_t> handshake;  // the client's handshake bytes (and manifest choice)
  std::vector<Value> messages;     // every message, decoded by the stub's codec
  size_t steps_done = 0;           // steps whose replies were all sent
  bool ended = false;              // the stub is done with the connection
  std::vector<std::string> failures;
};

// The server's answers: SUCCESS (70) with its metadata, RECORD (71) with its values, IGNORED
// (7E), and FAILURE (7F) with "code" and "message".
Value Success(Map metadata = {});
Value Record(List values);
Value Ignored();
Value Failure(std::string code, std::string message);

// Appends `message` framed in chunks of at most `max_chunk` bytes and the closing 00 00.
void AppendFramed(std::span<const uint8_t> message, size_t max_chunk, std::vector<uint8_t>& out);

class StubServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks.
  static base::Result<std::unique_ptr<StubServer>> Start(Script script);
  // Listens on `address` of `network` (e.g. "unix" and a socket path).
  static base::Result<std::unique_ptr<StubServer>> Start(Script script, std::string_view network,
                                                         std::string_view address);
  // Stops (see Stop).
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // "127.0.0.1:<port>" (or the address it was started on).
  std::string Address() const;
  // Stops accepting, ends every connection (stalled ones too) and waits for its tasks.
  void Stop();

  // What each connection received so far, in the order they were accepted.
  std::vector<Received> Connections();
  // Waits, up to `timeout`, until `pred` holds for Connections(); false on time-out.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
               base::Duration timeout);

 private:
  explicit StubServer(Script script) : script_(std::move(script)) {}
  void AcceptLoop();
  void Serve(std::unique_ptr<base::net::Stream> conn, size_t index);
  void Update(size_t index, const std::function<void(Received&)>& change);

  const Script script_;
  std::unique_ptr<base::net::Listener> listener_;
  base::Context ctx_;
  base::CancelFunc stop_;
  base::WaitGroup tasks_;

  base::Mutex mu_;
  base::CondVar changed_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<Received> received_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::test::peers::vask
