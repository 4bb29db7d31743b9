#pragma once

// hydrator turns the bytes of one whole response message (as the de-chunker yields them) into
// a decoded message: SUCCESS metadata, a RECORD's values, IGNORED or a FAILURE. It builds every
// structured value a record or metadata entry can hold: nodes, relationships, paths, points,
// temporal values and durations.
//
// Everything in a message comes from the server, so:
// - every typed read checks the announced kind first. A value of the wrong kind is read whole
//   and dropped, and records a ProtocolError naming the message and field ("expected an
//   integer, found a text"); null counts as absent and leaves the field's default;
// - values nest at most kMaxNesting lists, maps and structures deep; deeper nesting is a
//   decoding error, never deep recursion;
// - path indices are checked against the path's node and relationship lists;
// - zone names go through dbtype::LoadZone; an unknown one gives an InvalidValue in place of the
//   date-time, and the record stays usable;
// - lists and maps stop at the first error of the Unpacker, and a count announced by the server
//   reserves at most a few elements up front; the rest grows with what really arrives.
//
// The first decoding error of the hydrator's life is kept and reported for every later message:
// the connection is unusable from then on. Errors of the Unpacker (a cut-short message, a bad
// boolean) belong to one message and take precedence in that message's result.
//
// Decoded values own their data: nothing refers to the message bytes, which the caller reuses
// for the next message. One hydrator serves one connection and is used by one task at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/result.h"
#include "driver/db/record.h"
#include "driver/db/zarvo_error.h"
#include "driver/dbtype/value.h"
#include "driver/internal/tuplex/unpacker.h"
#include "driver/internal/vask/path.h"
#include "driver/internal/vask/success.h"
#include "driver/log/logger.h"

namespace zarvo::internal::vask {

// Response message tags.
inline constexpr uint8_t kMsgSuccess = 0x70;
inline constexpr uint8_t kMsgRecord = 0x71;
inline constexpr uint8_t kMsgIgnored = 0x7E;
inline constexpr uint8_t kMsgFailure = 0x7F;

// How many lists, maps and structures may enclose one another in a message (the message's own
// structure included). Query plans nest two levels per operator (a map and its "children"
// list), so this leaves room for plans some hundreds of operators deep while bounding the
// decoder's (and the values' destructors') recursion.
inline constexpr int kMaxNesting = 1000;

// One decoded response: the hydrator's own success or ignored (valid until the next message),
// a RECORD's values (Keys left empty: the connection attaches its stream's field names) or the
// server's failure.
using Message = std::variant<const success*, zarvo::db::Record, const ignored*,
                             std::shared_ptr<const zarvo::db::ZarvoError>>;

class hydrator {
 public:
  // vaskMajor: the negotiated major version (3, 4 or 5). useUtc: whether date-times with a
  // zone travel in the UTC form (protocol 5; protocol 4 once the server agreed to "utc").
  hydrator(int vaskMajor, bool useUtc) : vaskMajor(vaskMajor), useUtc(useUtc) {}
  hydrator(const hydrator&) = delete;
  hydrator& operator=(const hydrator&) = delete;

  // Decodes one whole message. Bytes after the top-level structure are not examined. The error
  // is this message's Unpacker error when it has one, else the first decoding error of the
  // hydrator's life.
  base::Result<Message> hydrate(std::span<const uint8_t> msg);

  // Set by the connection: protocol 5 uses the longer node and relationship forms.
  int vaskMajor;
  // Set by the connection when the server agrees to the "utc" patch.
  bool useUtc;
  // The protocol trace, when one is set: every decoded message as a server message ("SUCCESS
  // %s", "RECORD %s", "IGNORED", "FAILURE %s"; a failure's nested cause before the failure),
  // under logId (the connection's "<connection id>@<server address>" once HELLO succeeded).
  std::shared_ptr<log::VaskLogger> vaskLogger;
  std::string logId;

 private:
  // Messages.
  const success* decodeSuccess(uint32_t n);
  zarvo::db::Record decodeRecord(uint32_t n);
  const ignored* decodeIgnored(uint32_t n);
  std::shared_ptr<const zarvo::db::ZarvoError> decodeFailure(int depth);
  void successEntry(std::string_view key);
  void stats();
  internal::db::RoutingTable routingTableMap();

  // Values, by the kind the last Next announced; depth counts the containers around the value
  // (the message's structure is the first).
  dbtype::Value value(int depth);
  template <class Make>
  void build(int depth, Make&& make);
  dbtype::List array(int depth);
  dbtype::Map amap(int depth);
  void trash(int depth) { (void)value(depth); }
  dbtype::Value structure(int depth);
  dbtype::Value structBody(uint8_t tag, uint32_t n, int depth);
  bool nodeBody(uint32_t n, int depth, dbtype::Node* node);
  dbtype::Value relationship(uint32_t n, int depth);
  bool unboundRelationship(uint32_t n, int depth, relNode* out);
  dbtype::Value path(uint32_t n, int depth);
  dbtype::Value dateTime(uint8_t tag, int depth);
  dbtype::Value scalarStruct(uint8_t tag);

  // Typed reads of an announced value, for field `field` of message or structure `where`. A
  // value of another kind records a ProtocolError and is skipped; null leaves *out unchanged.
  // Each returns whether it stored a value.
  bool readInt(std::string_view where, std::string_view field, int64_t* out);
  bool readFloat(std::string_view where, std::string_view field, double* out);
  bool readText(std::string_view where, std::string_view field, std::string* out);
  bool readTexts(std::string_view where, std::string_view field, std::vector<std::string>* out);
  bool readMap(std::string_view where, std::string_view field, dbtype::Map* out, int depth);
  bool readList(std::string_view where, std::string_view field, dbtype::List* out, int depth);
  // A zone offset in seconds; one beyond 32 bits is an error.
  bool readOffset(std::string_view where, int32_t* out);
  // The announced boolean (kind 9 or 10); any other kind is the Unpacker's "Illegal value for
  // bool" and false.
  bool readBool() { return unpacker.Bool(); }
  // Announces and reads a map key (a view into the message).
  std::string_view key();
  // Records the wrong-kind error and skips the value.
  void wrongKind(std::string_view where, std::string_view field, std::string_view want);
  // Reads over the announced value without building it and without recursion.
  void skip();
  // Whether a container may open at nesting level `level`; records the nesting error if not.
  bool enter(int level);

  // Records the length error of structure `name` unless the counts agree.
  void assertLength(std::string_view name, uint32_t expected, uint32_t actual);
  template <class... Args>
  void trace(std::string_view format, const Args&... args) {
    if (vaskLogger) vaskLogger->LogServerMessage(logId, format, args...);
  }
  // Records e unless an error is recorded already.
  void setErr(base::Error e) {
    if (!err) err = std::move(e);
  }
  // The Unpacker's error when set, else the hydrator's.
  const base::Error& getErr() const { return unpacker.Err ? unpacker.Err : err; }

  tuplex::Unpacker unpacker;
  base::Error err;
  ignored cachedIgnored;
  success cachedSuccess;
};

}  // namespace zarvo::internal::vask
