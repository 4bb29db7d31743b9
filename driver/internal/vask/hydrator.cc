// The response messages: SUCCESS with its metadata, RECORD, IGNORED and FAILURE.

#include "driver/internal/vask/hydrator.h"

#include <algorithm>
#include <utility>

#include "base/fmt.h"
#include "driver/db/errors.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/tuplex/markers.h"
#include "driver/internal/vask/loggable.h"
#include "driver/internal/vask/metadata.h"

namespace zarvo::internal::vask {
namespace {

// The statement types of a SUCCESS "type".
bool ParseStatementType(std::string_view text, zarvo::db::StatementType* out) {
  using zarvo::db::StatementType;
  // The match is exact, and an unknown text leaves *out as it was. successEntry turns the false
  // into a ProtocolError.
  if (text == "r") {
    *out = StatementType::kReadOnly;
  } else if (text == "rw") {
    *out = StatementType::kReadWrite;
  } else if (text == "w") {
    *out = StatementType::kWriteOnly;
  } else if (text == "s") {
    *out = StatementType::kSchemaWrite;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Decodes one whole message: the struct header picks the decoder, and errors are collected with
// setErr and looked up with getErr, so a decoder may return a null or partial value that is
// dropped here. A success or ignored result points into this hydrator. The next SUCCESS overwrites
// the previous one, so callers must be done with it, or have copied it, before they decode again.
// Records and failures are handed over instead.
base::Result<Message> hydrator::hydrate(std::span<const uint8_t> msg) {
  unpacker.Reset(msg);
  unpacker.Next();
  if (unpacker.Curr != tuplex::kKindStruct) {
    setErr(base::New("expected struct"));
    return getErr();
  }
  // Field count and tag are taken while the struct is still the current value, before a decoder
  // calls Next.
  const uint32_t n = unpacker.Len();
  const uint8_t tag = unpacker.StructTag();
  // Each decoded message is built in place in the result.
  switch (tag) {
    case kMsgSuccess: {
      const success* s = decodeSuccess(n);
      // Has to come before the trace, which dereferences `s`: decodeSuccess returns null when the
      // field count is wrong.
      if (const base::Error& e = getErr()) return e;
      trace("SUCCESS %s", loggableSuccess{*s});
      return base::Result<Message>(std::in_place, std::in_place_type<const success*>, s);
    }
    case kMsgRecord: {
      zarvo::db::Record rec = decodeRecord(n);
      if (const base::Error& e = getErr()) return e;
      trace("RECORD %s", loggableList{rec.Values});
      return base::Result<Message>(std::in_place, std::in_place_type<zarvo::db::Record>,
                                   std::move(rec));
    }
    case kMsgIgnored: {
      const ignored* i = decodeIgnored(n);
      if (const base::Error& e = getErr()) return e;
      trace("IGNORED");
      return base::Result<Message>(std::in_place, std::in_place_type<const ignored*>, i);
    }
    case kMsgFailure: {
      // The length is checked here and not in decodeFailure, because that also reads nested
      // causes, which are plain maps without a struct header.
      assertLength("failure", 1, n);
      if (const base::Error& e = getErr()) return e;
      unpacker.Next();
      // Depth 1 because the message struct is the only container around this map.
      std::shared_ptr<const zarvo::db::ZarvoError> f = decodeFailure(1);
      if (const base::Error& e = getErr()) return e;
      return base::Result<Message>(std::in_place,
                                   std::in_place_type<std::shared_ptr<const zarvo::db::ZarvoError>>,
                                   std::move(f));
    }
    default:
      setErr(base::Errorf("unexpected tag at top level: %d", tag));
      return getErr();
  }
}

const success* hydrator::decodeSuccess(uint32_t n) {
  assertLength("success", 1, n);
  if (getErr()) return nullptr;
  // Clears what the previous SUCCESS left, so an entry missing from this message reads as its
  // default and not as an old value.
  cachedSuccess = success{};
  unpacker.Next();
  if (unpacker.Curr != tuplex::kKindMap) {
    wrongKind("success", "metadata", "a map");
    return &cachedSuccess;
  }
  const uint32_t entries = unpacker.Len();
  // The entry count comes from the message itself, so the loop also stops on an unpacker error;
  // otherwise a cut-off message with a large count would keep it turning.
  for (uint32_t i = 0; i < entries && !unpacker.Err; ++i) {
    const std::string_view k = key();
    unpacker.Next();
    successEntry(k);
  }
  return &cachedSuccess;
}

// One metadata entry of a SUCCESS, its value announced. Depth 2: inside the message and its map.
void hydrator::successEntry(std::string_view k) {
  constexpr int kDepth = 2;
  success& s = cachedSuccess;
  if (k == "fields") {
    readTexts("success", k, &s.fields);
  } else if (k == "t_first") {
    readInt("success", k, &s.tfirst);
  } else if (k == "t_last") {
    readInt("success", k, &s.tlast);
  } else if (k == "qid") {
    readInt("success", k, &s.qid);
  } else if (k == "bookmark") {
    readText("success", k, &s.bookmark);
  } else if (k == "connection_id") {
    readText("success", k, &s.connectionId);
  } else if (k == "server") {
    readText("success", k, &s.server);
  } else if (k == "db") {
    readText("success", k, &s.db);
  } else if (k == "has_more") {
    s.hasMore = readBool();
  } else if (k == "type") {
    std::string text;
    // The type is parsed only if readText delivered a text, so the error about an unrecognized
    // type always names a text that was read.
    if (readText("success", k, &text) && !ParseStatementType(text, &s.qtype)) {
      setErr(base::MakeError<zarvo::db::ProtocolError>(
          "success", "type", base::Sprintf("unrecognized success statement type %s", text)));
    }
  } else if (k == "stats") {
    stats();
  } else if (k == "plan") {
    dbtype::Map m;
    if (readMap("success", k, &m, kDepth)) s.plan = parsePlan(m);
  } else if (k == "profile") {
    dbtype::Map m;
    if (readMap("success", k, &m, kDepth)) s.profile = parseProfile(m);
  } else if (k == "notifications") {
    dbtype::List l;
    if (readList("success", k, &l, kDepth)) s.notifications = parseNotifications(l);
  } else if (k == "statuses") {
    dbtype::List l;
    if (readList("success", k, &l, kDepth)) s.statuses = parseGqlStatusObjects(l);
  } else if (k == "rt") {
    // A null leaves the routing table unset, and anything else but a map is an error.
    if (unpacker.Curr == tuplex::kKindMap) {
      s.routingTable = routingTableMap();
    } else if (unpacker.Curr != tuplex::kKindNull) {
      wrongKind("success", k, "a map");
    }
  } else if (k == "hints") {
    readMap("success", k, &s.configurationHints, kDepth);
  } else if (k == "patch_vask") {
    readTexts("success", k, &s.patches);
  } else {
    // An unknown key is no error, but its value still has to be passed over, or the next key would
    // be looked for inside it.
    trash(kDepth);
  }
}

// The statistics map, announced: booleans under the two update flags, integers elsewhere.
void hydrator::stats() {
  if (unpacker.Curr != tuplex::kKindMap) {
    if (unpacker.Curr != tuplex::kKindNull) wrongKind("success", "stats", "a map");
    return;
  }
  // Entries go straight into the cached success, whose counters decodeSuccess emptied before
  // reading the metadata.
  dbtype::Map& counters = cachedSuccess.counters;
  const uint32_t entries = unpacker.Len();
  for (uint32_t i = 0; i < entries && !unpacker.Err; ++i) {
    // Copied into a string because it is moved into the map as the stored key. If a key comes
    // twice, the later value replaces the earlier.
    std::string k(key());
    unpacker.Next();
    if (k == "contains-updates" || k == "contains-system-updates") {
      counters.insert_or_assign(std::move(k), readBool());
      continue;
    }
    int64_t v = 0;
    if (readInt("stats", k, &v)) counters.insert_or_assign(std::move(k), v);
  }
}

// The routing table of a ROUTE answer, its map announced. Depth 3 for the servers list.
internal::db::RoutingTable hydrator::routingTableMap() {
  internal::db::RoutingTable rt;
  const uint32_t entries = unpacker.Len();
  for (uint32_t i = 0; i < entries && !unpacker.Err; ++i) {
    const std::string_view k = key();
    unpacker.Next();
    if (k == "ttl") {
      readInt("rt", k, &rt.TimeToLive);
    } else if (k == "db") {
      readText("rt", k, &rt.DatabaseName);
    } else if (k == "servers") {
      if (unpacker.Curr != tuplex::kKindList) {
        if (unpacker.Curr != tuplex::kKindNull) wrongKind("rt", k, "a list");
        continue;
      }
      const uint32_t servers = unpacker.Len();
      for (uint32_t j = 0; j < servers && !unpacker.Err; ++j) {
        unpacker.Next();
        if (unpacker.Curr != tuplex::kKindMap) {
          wrongKind("rt", "servers", "a map");
          continue;
        }
        // Role and addresses are collected first and assigned after the whole server map is read,
        // since the two entries may come in either order. Both start empty for each server. A role
        // other than READ, ROUTE or WRITE is dropped without an error.
        std::string role;
        std::vector<std::string> addresses;
        const uint32_t fields = unpacker.Len();
        for (uint32_t f = 0; f < fields && !unpacker.Err; ++f) {
          const std::string_view sk = key();
          unpacker.Next();
          if (sk == "role") {
            readText("rt", sk, &role);
          } else if (sk == "addresses") {
            readTexts("rt", sk, &addresses);
          } else {
            // Depth 5 counts the message, its metadata map, the routing table, the servers list
            // and this server's map.
            trash(5);
          }
        }
        // A later server map of the same role replaces the earlier list.
        if (role == "READ") {
          rt.Readers = std::move(addresses);
        } else if (role == "ROUTE") {
          rt.Routers = std::move(addresses);
        } else if (role == "WRITE") {
          rt.Writers = std::move(addresses);
        }
      }
    } else {
      trash(3);
    }
  }
  return rt;
}

zarvo::db::Record hydrator::decodeRecord(uint32_t n) {
  assertLength("record", 1, n);
  // Built locally and moved out by hydrate, so unlike a success it is not overwritten by the next
  // message of its kind. After an error it comes back empty.
  zarvo::db::Record rec;
  if (getErr()) return rec;
  unpacker.Next();
  if (unpacker.Curr != tuplex::kKindList) {
    wrongKind("record", "values", "a list");
    return rec;
  }
  rec.Values = array(1);
  return rec;
}

const ignored* hydrator::decodeIgnored(uint32_t n) {
  assertLength("ignored", 0, n);
  if (getErr()) return nullptr;
  // Nothing is decoded, so every IGNORED shares this one object.
  return &cachedIgnored;
}

// A FAILURE's metadata map, announced; depth counts the map's enclosing containers. A nested
// "cause" is read the same way.
std::shared_ptr<const zarvo::db::ZarvoError> hydrator::decodeFailure(int depth) {
  if (unpacker.Curr != tuplex::kKindMap) {
    wrongKind("failure", "metadata", "a map");
    return nullptr;
  }
  // Runs before any entry is read, and again for each nested cause with a depth one higher: the
  // outer map enters 2, its cause 3. A refusal therefore ends the recursion on a long chain of
  // causes.
  if (!enter(depth + 1)) return nullptr;
  auto e = std::make_shared<zarvo::db::ZarvoError>();
  const uint32_t entries = unpacker.Len();
  for (uint32_t i = 0; i < entries && !unpacker.Err; ++i) {
    const std::string_view k = key();
    unpacker.Next();
    if (k == "code" || k == "zarvo_code") {
      std::string code;
      if (readText("failure", k, &code)) e->SetCode(std::move(code));
    } else if (k == "message") {
      readText("failure", k, &e->Msg);
    } else if (k == "gql_status") {
      readText("failure", k, &e->GqlStatus);
    } else if (k == "description") {
      readText("failure", k, &e->GqlStatusDescription);
    } else if (k == "diagnostic_record") {
      readMap("failure", k, &e->GqlDiagnosticRecord, depth + 1);
    } else if (k == "cause") {
      // Without this check decodeFailure would report the null as a wrong kind; here it just
      // leaves the failure without a cause.
      if (unpacker.Curr == tuplex::kKindNull) continue;
      e->GqlCause = decodeFailure(depth + 1);
    } else {
      trash(depth + 1);
    }
  }
  // Comes after the loop because entries may arrive in any order, and before the trace so that the
  // trace shows the completed error. Each nested cause has already been through the same step in
  // its own call.
  errorutil::PolyfillGqlError(*e);
  // A nested cause was traced when it was decoded, before this failure.
  if (!getErr()) trace("FAILURE %s", loggableFailure{*e});
  return e;
}

// Only records the mismatch, so callers must ask getErr before they read on. A SUCCESS with two
// fields gives "expected 1 but was 2".
void hydrator::assertLength(std::string_view name, uint32_t expected, uint32_t actual) {
  if (expected == actual) return;
  setErr(base::MakeError<zarvo::db::ProtocolError>(
      std::string(name), "",
      base::Sprintf("Invalid length of struct, expected %d but was %d", expected, actual)));
}

}  // namespace zarvo::internal::vask
