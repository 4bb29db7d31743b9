// Response messages written by hand: SUCCESS with every metadata key, FAILURE, IGNORED, and the
// decoding errors, including what the hydrator remembers between messages.

#include "driver/internal/vask/hydrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "driver/db/errors.h"
#include "driver/internal/vask/hydrate_testing.h"
#include "driver/internal/vask/recording_loggers_testing.h"

namespace zarvo::internal::vask {
namespace {

using dbtype::Value;
using testing::Bytes;
using testing::Cat;
using testing::Hex;
using testing::Rec;
using testing::S;
using zarvo::db::StatementType;

// A SUCCESS (B1 70) whose metadata map holds the given entries, each a key and value encoded.
Bytes Success(std::initializer_list<Bytes> entries) {
  // Entries alternate key and value, so the map header announces half as many pairs as there are
  // elements: the 38 entries of EverySuccessKey give a count of 19. D8 carries that count in one
  // byte of its own, whereas the A0 form used elsewhere packs it into the low four bits and ends
  // at 15 pairs. The byte also bounds the helper: beyond 255 pairs the cast would wrap. An entry
  // without its partner would be rounded away from the count while its bytes were still appended.
  Bytes out{0xB1, 0x70, 0xD8, static_cast<uint8_t>(entries.size() / 2)};
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// Returns a reference to the success record inside h, not a copy. It is therefore good while h
// lives and until h decodes its next message, which refills the same record. The local result may
// go out of scope because it holds just a pointer to that record.
const success& DecodeSuccess(hydrator& h, const Bytes& msg) {
  // Gives the failure paths something to refer to that outlives the call. A function returning a
  // value cannot use the ASSERT macros, which return without one, so the checks here are EXPECTs
  // and the test carries on with this default record after a failure.
  static const success kNone;
  base::Result<Message> m = testing::HydrateExact(h, msg);
  EXPECT_TRUE(m) << m.error().Message();
  if (!m) return kNone;
  // The variant alternative is itself a pointer, so get_if yields a pointer to a pointer, and null
  // when the message decoded to a record, an ignored or a failure.
  const success* const* s = std::get_if<const success*>(&*m);
  EXPECT_NE(s, nullptr);
  return s != nullptr ? **s : kNone;
}

// Builds one message with 19 metadata entries, among them nested plans, a routing table and a key
// unknown to the decoder. That last entry sits at the end with a list holding a structure, so
// dropping it means reading over nested values and not just a single byte.
Bytes EverySuccessKey() {
  return Success({
      S("fields"),
      Cat({Hex("92"), S("n"), S("m")}),  // ["n", "m"]
      S("t_first"),
      Hex("05"),  //
      S("t_last"),
      Hex("C9 01 2C"),  // 300
      S("qid"),
      Hex("07"),  //
      S("bookmark"),
      S("bm:1"),  //
      S("connection_id"),
      S("conn-9"),  //
      S("server"),
      S("Zarvo/5.9"),  //
      S("db"),
      S("movies"),  //
      S("has_more"),
      Hex("C3"),  // true
      S("type"),
      S("rw"),  //
      // {"nodes-created": 3, "contains-updates": true, "contains-system-updates": false}
      S("stats"),
      Cat({Hex("A3"), S("nodes-created"), Hex("03"), S("contains-updates"), Hex("C3"),
           S("contains-system-updates"), Hex("C2")}),
      // {"operatorType": "Filter", "children": [{"operatorType": "Scan"}]}
      S("plan"),
      Cat({Hex("A2"), S("operatorType"), S("Filter"), S("children"), Hex("91 A1"),
           S("operatorType"), S("Scan")}),
      // {"operatorType": "Scan", "dbHits": 4, "rows": 2}
      S("profile"),
      Cat({Hex("A3"), S("operatorType"), S("Scan"), S("dbHits"), Hex("04"), S("rows"), Hex("02")}),
      // [{"code": "N1", "position": {"line": 2, "column": 3, "offset": 4}}]
      S("notifications"),
      Cat({Hex("91 A2"), S("code"), S("N1"), S("position"), Hex("A3"), S("line"), Hex("02"),
           S("column"), Hex("03"), S("offset"), Hex("04")}),
      // [{"gql_status": "01N00", "zarvo_code": "N1"}]
      S("statuses"),
      Cat({Hex("91 A2"), S("gql_status"), S("01N00"), S("zarvo_code"), S("N1")}),
      // {"ttl": 300, "db": "movies", "servers": [{"role": "ROUTE", "addresses": ["r:7687"]},
      //  {"addresses": ["a:1", "b:2"], "role": "READ"}, {"role": "OTHER", "addresses": []},
      //  {"role": "READ", "addresses": ["c:3"]}]}: the later READ list wins.
      S("rt"),
      Cat({Hex("A3"),      S("ttl"),       Hex("C9 01 2C"), S("db"),        S("movies"),
           S("servers"),   Hex("94"),      Hex("A2"),       S("role"),      S("ROUTE"),
           S("addresses"), Hex("91"),      S("r:7687"),  //
           Hex("A2"),      S("addresses"), Hex("92"),       S("a:1"),       S("b:2"),
           S("role"),      S("READ"),      Hex("A2"),       S("role"),      S("OTHER"),
           S("addresses"), Hex("90"),  //
           Hex("A2"),      S("role"),      S("READ"),       S("addresses"), Hex("91"),
           S("c:3")}),
      // {"connection.recv_timeout_seconds": 10}
      S("hints"),
      Cat({Hex("A1"), S("connection.recv_timeout_seconds"), Hex("0A")}),
      S("patch_vask"),
      Cat({Hex("91"), S("utc")}),  // ["utc"]
      // A key the decoder does not know is read and dropped: [1, date 0].
      S("x-extra"),
      Hex("92 01 B1 44 00"),
  });
}

TEST(Success, EveryKey) {
  const Bytes msg = EverySuccessKey();
  testing::MaybeWriteSeed("success every key", 5, true, msg);
  hydrator h(5, true);
  // s points into h, so the checks below depend on h decoding nothing else before the test ends.
  const success& s = DecodeSuccess(h, msg);
  EXPECT_EQ(s.fields, (std::vector<std::string>{"n", "m"}));
  EXPECT_EQ(s.tfirst, 5);
  EXPECT_EQ(s.tlast, 300);
  EXPECT_EQ(s.qid, 7);
  EXPECT_EQ(s.bookmark, "bm:1");
  EXPECT_EQ(s.connectionId, "conn-9");
  EXPECT_EQ(s.server, "Zarvo/5.9");
  EXPECT_EQ(s.db, "movies");
  EXPECT_TRUE(s.hasMore);
  EXPECT_EQ(s.qtype, StatementType::kReadWrite);
  // The record keeps the statistics as they came, integers and booleans in one map. They are
  // separated when summary() is called, as checked further down.
  EXPECT_EQ(s.counters, (dbtype::Map{{"nodes-created", 3},
                                     {"contains-updates", true},
                                     {"contains-system-updates", false}}));
  ASSERT_TRUE(s.plan);
  // Printing the plan compares the whole tree in one string. The child Scan appears inside the
  // last bracket of its parent, and fields that were not sent print as an empty map or list.
  EXPECT_EQ(base::Sprintf("%v", *s.plan), "{Filter map[] [] [{Scan map[] [] []}]}");
  ASSERT_TRUE(s.profile);
  EXPECT_EQ(s.profile->Operator, "Scan");
  EXPECT_EQ(s.profile->DbHits, 4);
  // The plan's "rows" entry is what ends up in Records.
  EXPECT_EQ(s.profile->Records, 2);
  ASSERT_TRUE(s.notifications);
  ASSERT_EQ(s.notifications->size(), 1u);
  EXPECT_EQ((*s.notifications)[0].Code, "N1");
  EXPECT_EQ((*s.notifications)[0].Position, (zarvo::db::InputPosition{4, 2, 3}));
  ASSERT_TRUE(s.statuses);
  ASSERT_EQ(s.statuses->size(), 1u);
  EXPECT_EQ((*s.statuses)[0].GqlStatus, "01N00");
  EXPECT_TRUE((*s.statuses)[0].IsNotification);
  ASSERT_TRUE(s.routingTable);
  EXPECT_EQ(s.routingTable->TimeToLive, 300);
  EXPECT_EQ(s.routingTable->DatabaseName, "movies");
  EXPECT_EQ(s.routingTable->Routers, (std::vector<std::string>{"r:7687"}));
  // The first READ entry brought a:1 and b:2, and neither remains: a second entry with the same
  // role replaces the list instead of adding to it.
  EXPECT_EQ(s.routingTable->Readers, (std::vector<std::string>{"c:3"}));
  // The four server entries have the roles ROUTE, READ, OTHER and READ. None of them fills the
  // writers, and the role OTHER is passed over without an error.
  EXPECT_TRUE(s.routingTable->Writers.empty());
  EXPECT_EQ(s.configurationHints, (dbtype::Map{{"connection.recv_timeout_seconds", 10}}));
  EXPECT_EQ(s.patches, (std::vector<std::string>{"utc"}));

  const zarvo::db::Summary sum = s.summary();
  // summary() moves apart what the statistics map held together: nodes-created stays a counter
  // because it is an integer, while the two booleans become ContainsUpdates and
  // ContainsSystemUpdates. The expected map has one entry although the server sent three.
  EXPECT_EQ(sum.Counters, (std::map<std::string, int64_t>{{"nodes-created", 3}}));
  EXPECT_EQ(sum.ContainsUpdates, true);
  EXPECT_EQ(sum.ContainsSystemUpdates, false);
  EXPECT_EQ(sum.Bookmark, "bm:1");
  EXPECT_EQ(sum.StmntType, StatementType::kReadWrite);
  EXPECT_EQ(sum.TLast, 300);
  EXPECT_EQ(sum.Database, "movies");
  ASSERT_TRUE(sum.Plan);
  EXPECT_EQ(sum.Plan->Children.size(), 1u);
  ASSERT_TRUE(sum.ProfiledPlan);
  EXPECT_EQ(sum.ProfiledPlan->DbHits, 4);
  ASSERT_TRUE(sum.Notifications);
  EXPECT_EQ(sum.Notifications->size(), 1u);
  ASSERT_TRUE(sum.GqlStatusObjects);
  EXPECT_EQ(sum.GqlStatusObjects->size(), 1u);
}

TEST(Success, MissingKeysKeepTheirDefaults) {
  struct Case {
    std::string name;
    Bytes msg;
  };
  // Three ways to send nothing: no entries, an empty statistics map, and eight keys holding null
  // (C0). has_more is left out of the null row on purpose of correctness: a null boolean is an
  // error, as the wrong-kind table below shows.
  const Case cases[] = {
      {"empty metadata", Hex("B1 70 A0")},
      // {"stats": {}}: an empty statistics map is none at all.
      {"empty stats", Cat({Hex("B1 70 A1"), S("stats"), Hex("A0")})},
      // Every key with null: counts as not sent.
      {"null values", Success({S("t_first"), Hex("C0"), S("t_last"), Hex("C0"), S("qid"), Hex("C0"),
                               S("db"), Hex("C0"), S("stats"), Hex("C0"), S("plan"), Hex("C0"),
                               S("rt"), Hex("C0"), S("fields"), Hex("C0")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hydrator for each row, so the values seen are the defaults of an untouched record and
    // not leftovers of the row before.
    hydrator h(4, false);
    const success& s = DecodeSuccess(h, c.msg);
    // The numeric defaults are -1 and not 0, because 0 is a value a server can send, for example
    // as a qid.
    EXPECT_EQ(s.tfirst, -1);
    EXPECT_EQ(s.tlast, -1);
    EXPECT_EQ(s.qid, -1);
    EXPECT_TRUE(s.db.empty());
    EXPECT_TRUE(s.fields.empty());
    EXPECT_FALSE(s.hasMore);
    EXPECT_EQ(s.qtype, StatementType::kUnknown);
    EXPECT_TRUE(s.counters.empty());
    EXPECT_FALSE(s.plan);
    EXPECT_FALSE(s.routingTable);
    EXPECT_FALSE(s.notifications) << "a list not sent is absent, not empty";
    EXPECT_FALSE(s.statuses);
    // The summary of an empty record must be usable too: no counters, no update flags, and TLast
    // still carrying the -1.
    const zarvo::db::Summary sum = s.summary();
    EXPECT_TRUE(sum.Counters.empty());
    EXPECT_FALSE(sum.ContainsUpdates);
    EXPECT_FALSE(sum.ContainsSystemUpdates);
    EXPECT_EQ(sum.TLast, -1);
  }
}

TEST(Success, StatementTypes) {
  // The four texts the decoder accepts for "type". Any other text is an error and does not fall
  // back to kUnknown; kUnknown is what remains when the key was not sent.
  const std::pair<std::string, StatementType> cases[] = {
      {"r", StatementType::kReadOnly},
      {"rw", StatementType::kReadWrite},
      {"w", StatementType::kWriteOnly},
      {"s", StatementType::kSchemaWrite},
  };
  for (const auto& [text, want] : cases) {
    hydrator h(4, false);
    EXPECT_EQ(DecodeSuccess(h, Success({S("type"), S(text)})).qtype, want) << text;
  }
}

// Metadata of the wrong kind: the Part's bool rule, or a ProtocolError naming the field. The
// value is read whole, so no later byte is mistaken for a value.
TEST(Success, WrongKindsAreErrors) {
  // Shared beginning of the messages that name a field. The rows without it are errors of the
  // Unpacker (the booleans) or concern a map key, where there is no field name to give.
  const std::string kOf = "ProtocolError: field ";
  struct Case {
    // Encoded bytes and not a string, because the last row sends the integer 1 where a key
    // belongs.
    Bytes key;
    Bytes value;
    std::string err;
  };
  // Null is judged by where it stands. As a whole value it counts as not sent, but as an element
  // of a list of texts it is an error: 92 81 61 C0 is the list "a", null. For has_more even a
  // whole null is refused, since a boolean read accepts nothing but true and false. Errors within
  // nested maps name the inner map as the message, such as stats or rt, so "ttl of message rt" and
  // not "ttl of message success".
  const Case cases[] = {
      {S("type"), S("x"),
       kOf + "type of message success could not be hydrated: unrecognized success statement "
             "type x"},
      {S("type"), Hex("01"),
       kOf + "type of message success could not be hydrated: expected a text, found an integer"},
      {S("t_first"), S("5"),
       kOf + "t_first of message success could not be hydrated: expected an integer, found a "
             "text"},
      {S("qid"), Hex("C1 3F F8 00 00 00 00 00 00"),
       kOf + "qid of message success could not be hydrated: expected an integer, found a float"},
      {S("bookmark"), Hex("91 01"),
       kOf + "bookmark of message success could not be hydrated: expected a text, found a list"},
      {S("fields"), Hex("01"),
       kOf + "fields of message success could not be hydrated: expected a list of texts, found "
             "an integer"},
      {S("fields"), Hex("92 81 61 C0"),
       kOf + "fields of message success could not be hydrated: expected a text, found null"},
      {S("has_more"), Hex("01"), "Illegal value for bool"},
      {S("has_more"), Hex("C0"), "Illegal value for bool"},
      {S("stats"), Hex("90"),
       kOf + "stats of message success could not be hydrated: expected a map, found a list"},
      {S("stats"), Cat({Hex("A1"), S("nodes-created"), S("3")}),
       kOf + "nodes-created of message stats could not be hydrated: expected an integer, found a "
             "text"},
      {S("stats"), Cat({Hex("A1"), S("contains-updates"), Hex("01")}), "Illegal value for bool"},
      {S("plan"), Hex("90"),
       kOf + "plan of message success could not be hydrated: expected a map, found a list"},
      {S("profile"), S("p"),
       kOf + "profile of message success could not be hydrated: expected a map, found a text"},
      {S("notifications"), Hex("A0"),
       kOf + "notifications of message success could not be hydrated: expected a list, found a "
             "map"},
      {S("statuses"), Hex("01"),
       kOf + "statuses of message success could not be hydrated: expected a list, found an "
             "integer"},
      {S("hints"), Hex("90"),
       kOf + "hints of message success could not be hydrated: expected a map, found a list"},
      {S("patch_vask"), S("utc"),
       kOf + "patch_vask of message success could not be hydrated: expected a list of texts, "
             "found a text"},
      {S("rt"), Hex("90"),
       kOf + "rt of message success could not be hydrated: expected a map, found a list"},
      {S("rt"), Cat({Hex("A1"), S("ttl"), S("x")}),
       kOf + "ttl of message rt could not be hydrated: expected an integer, found a text"},
      {S("rt"), Cat({Hex("A1"), S("servers"), Hex("A0")}),
       kOf + "servers of message rt could not be hydrated: expected a list, found a map"},
      {S("rt"), Cat({Hex("A1"), S("servers"), Hex("91 01")}),
       kOf + "servers of message rt could not be hydrated: expected a map, found an integer"},
      {S("rt"), Cat({Hex("A1"), S("servers"), Hex("91 A1"), S("addresses"), Hex("91 01")}),
       kOf + "addresses of message rt could not be hydrated: expected a text, found an integer"},
      // A key that is not a text.
      {Hex("01"), Hex("01"), "ProtocolError: expected a text as map key, found an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The hydrator remembers its first decoding error, so one shared by the rows would answer
    // later rows with the text of the first. The same holds for the other error tables here.
    hydrator h(4, false);
    base::Result<Message> m = testing::HydrateExact(h, Success({c.key, c.value}));
    // Must stop the test on failure, because the next line reads the error, which a successful
    // result does not have.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.err);
  }
}

TEST(Failure, Metadata) {
  // The columns cover both the older code and message pair and the GQL fields, because each error
  // has both sets filled, whichever of them the server sent.
  struct Case {
    std::string name;
    Bytes msg;
    std::string code;
    std::string msg_text;
    std::string gql_status;
    std::string description;
    std::string classification;
    bool has_cause;
  };
  const std::string kSyntax = "Zar.ClientError.Statement.SyntaxError";
  // The default description is a fixed text followed by the message: with "bad" it ends in
  // "unexpected error. bad", and with no message it ends in the default message. A description
  // that was sent is taken as it is, so the GQL row expects just "d". That row sends neither code
  // nor message, and both keep their defaults. code and zarvo_code fill the same member, which is
  // why the row sending both ends up with the later one, the syntax error.
  const Case cases[] = {
      {"empty metadata: the defaults", Hex("B1 7F A0"), "Zar.DatabaseError.General.UnknownError",
       "An unknown error occurred", "50N42",
       "error: general processing exception - unexpected error. An unknown error occurred",
       "UNKNOWN", false},
      {"code and message", Cat({Hex("B1 7F A2"), S("code"), S(kSyntax), S("message"), S("bad")}),
       kSyntax, "bad", "50N42", "error: general processing exception - unexpected error. bad",
       "UNKNOWN", false},
      {"zarvo_code reads as code",
       Cat({Hex("B1 7F A2"), S("zarvo_code"), S(kSyntax), S("message"), S("bad")}), kSyntax, "bad",
       "50N42", "error: general processing exception - unexpected error. bad", "UNKNOWN", false},
      {"a key sent twice: the later wins",
       Cat({Hex("B1 7F A3"), S("code"), S("Zar.A.B.C"), S("zarvo_code"), S(kSyntax), S("message"),
            S("bad")}),
       kSyntax, "bad", "50N42", "error: general processing exception - unexpected error. bad",
       "UNKNOWN", false},
      // {"gql_status": "42001", "description": "d", "diagnostic_record": {"_classification":
      //  "CLIENT_ERROR"}, "cause": {"message": "inner"}, "other": [1]}
      {"GQL fields and a nested cause",
       Cat({Hex("B1 7F A5"), S("gql_status"), S("42001"), S("description"), S("d"),
            S("diagnostic_record"), Hex("A1"), S("_classification"), S("CLIENT_ERROR"), S("cause"),
            Hex("A1"), S("message"), S("inner"), S("other"), Hex("91 01")}),
       "Zar.DatabaseError.General.UnknownError", "An unknown error occurred", "42001", "d",
       "CLIENT_ERROR", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MaybeWriteSeed("failure " + c.name, 4, false, c.msg);
    hydrator h(4, false);
    base::Result<Message> m = testing::HydrateExact(h, c.msg);
    ASSERT_TRUE(m) << m.error().Message();
    const auto* e = std::get_if<std::shared_ptr<const zarvo::db::ZarvoError>>(&*m);
    ASSERT_NE(e, nullptr);
    // A reference into the error owned by the result m, valid to the end of this loop pass.
    const zarvo::db::ZarvoError& err = **e;
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_EQ(err.Msg, c.msg_text);
    EXPECT_EQ(err.GqlStatus, c.gql_status);
    EXPECT_EQ(err.GqlStatusDescription, c.description);
    EXPECT_EQ(err.GqlClassification, c.classification);
    // Holds for each row, including the one whose diagnostic record contains nothing but
    // _classification: missing entries are filled in beside those the server sent.
    EXPECT_EQ(err.GqlDiagnosticRecord.at("CURRENT_SCHEMA"), Value("/"));
    // An ASSERT, since the lines below dereference the cause.
    ASSERT_EQ(err.GqlCause != nullptr, c.has_cause);
    if (c.has_cause) {
      EXPECT_EQ(err.GqlCause->Msg, "inner");
      EXPECT_EQ(err.GqlCause->GqlStatus, "50N42");  // filled in as well
    }
  }
}

TEST(Ignored, IsTheSameObjectEveryTime) {
  hydrator h(4, false);
  // B0 7E: IGNORED; the bytes after the structure are not examined.
  base::Result<Message> first = testing::HydrateExact(h, Hex("B0 7E FF FF"));
  // The first result stays in use after this second call. That works because both hold the address
  // of a member of the hydrator, not an object made for one message.
  base::Result<Message> second = testing::HydrateExact(h, Hex("B0 7E"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<const ignored*>(*first), std::get<const ignored*>(*second));
}

// Decoding errors: the exact text for each, on a fresh hydrator.
TEST(Hydrator, DecodingErrors) {
  // The tag follows in decimal, so the rows read differently from their bytes: 0x46 is reported as
  // 70, 0x66 as 102, 0x49 as 73 and 0x69 as 105.
  const std::string kStructTag = "ProtocolError: Received unknown struct tag: ";
  // Three fields: id 1, an empty label list and an empty property map. Protocol 5 expects a fourth
  // field, so this node is itself an error there, and the path rows that use it run on protocol 4.
  const Bytes a = Cat({Hex("B3 4E 01 90 A0")});  // node 1, short form
  // A relationship as a path lists it, without its end nodes: id 9, type "R", no properties. Path
  // indices come in pairs, a relationship and then a node. Relationships count from 1 and nodes
  // from 0, so with one of each, 01 00 is in range, while 00 00, 02 00 and 01 01 are not. The row
  // with the lowest 64-bit integer matters because that number has no positive counterpart: its
  // range must be checked without negating it first.
  const Bytes rel = Cat({Hex("B3 72 09"), S("R"), Hex("A0")});
  struct Case {
    std::string name;
    // Selects the expected field counts: a node has 3 fields before protocol 5 and 4 from then on,
    // so the same bytes can be right in one row and wrong in another.
    int major;
    // Selects which date-time tags exist. With UTC, 0x46 and 0x66 are unknown tags; without it,
    // 0x49 and 0x69 are. The two sets are never accepted together, and the setting counts apart
    // from the version, as the protocol 4 row with UTC shows.
    bool use_utc;
    Bytes msg;
    std::string err;
  };
  // A wrong field count is reported before any field is read. The relationship announcing 8 fields
  // has just 3 bytes behind its tag, and reading on would end in "IO error", which takes
  // precedence over the length error. The unknown value type is printed as the kind the Unpacker
  // announced, 0, and not as the byte C4. The time offset row sends 2147483648, one more than the
  // largest signed 32-bit value, so it is the smallest positive offset that must be refused.
  const Case cases[] = {
      {"empty message", 4, false, {}, "IO error"},
      {"not a structure", 4, false, Hex("01"), "expected struct"},
      {"unknown top-level tag", 4, false, Hex("B0 10"), "unexpected tag at top level: 16"},
      {"cut short", 4, false, Hex("B1 71 92 01"), "IO error"},
      {"SUCCESS of two fields", 4, false, Hex("B2 70 A0 A0"),
       "ProtocolError: message success could not be hydrated: Invalid length of struct, "
       "expected 1 but was 2"},
      {"RECORD of no fields", 4, false, Hex("B0 71"),
       "ProtocolError: message record could not be hydrated: Invalid length of struct, expected "
       "1 but was 0"},
      {"IGNORED with a field", 4, false, Hex("B1 7E 01"),
       "ProtocolError: message ignored could not be hydrated: Invalid length of struct, expected "
       "0 but was 1"},
      {"FAILURE of no fields", 4, false, Hex("B0 7F"),
       "ProtocolError: message failure could not be hydrated: Invalid length of struct, expected "
       "1 but was 0"},
      {"RECORD of a map", 4, false, Hex("B1 71 A0"),
       "ProtocolError: field values of message record could not be hydrated: expected a list, "
       "found a map"},
      {"node of 4 fields on protocol 4", 4, false, Rec({Cat({Hex("B4 4E 01 90 A0"), S("e")})}),
       "ProtocolError: message node could not be hydrated: Invalid length of struct, expected 3 "
       "but was 4"},
      {"node of 3 fields on protocol 5", 5, true, Rec({a}),
       "ProtocolError: message node could not be hydrated: Invalid length of struct, expected 4 "
       "but was 3"},
      {"relationship of 8 fields on protocol 3", 3, false, Rec({Hex("B8 52 01 02 03")}),
       "ProtocolError: message relationship could not be hydrated: Invalid length of struct, "
       "expected 5 but was 8"},
      {"path of 2 fields", 4, false, Rec({Hex("B2 50 90 90")}),
       "ProtocolError: message path could not be hydrated: Invalid length of struct, expected 3 "
       "but was 2"},
      {"unbound relationship of 4 fields in a path on protocol 4", 4, false,
       Rec({Cat(
           {Hex("B3 50 91"), a, Hex("91 B4 72 09"), S("R"), Hex("A0"), S("r"), Hex("92 01 00")})}),
       "ProtocolError: message relationnode could not be hydrated: Invalid length of struct, "
       "expected 3 but was 4"},
      {"legacy offset form when UTC is agreed", 5, true, Rec({Hex("B3 46 00 00 00")}),
       kStructTag + "70"},
      {"legacy zone form when UTC is agreed", 4, true, Rec({Hex("B3 66 00 00 80")}),
       kStructTag + "102"},
      {"UTC offset form without UTC", 4, false, Rec({Hex("B3 49 00 00 00")}), kStructTag + "73"},
      {"UTC zone form without UTC", 3, false, Rec({Hex("B3 69 00 00 80")}), kStructTag + "105"},
      {"unknown structure", 4, false, Rec({Hex("B1 01 00")}), kStructTag + "1"},
      {"unknown value type", 4, false, Rec({Hex("C4")}),
       "ProtocolError: Received unknown tuplex value type: 0"},
      {"odd number of path indices", 4, false,
       Rec({Cat({Hex("B3 50 91"), a, Hex("91"), rel, Hex("93 01 00 01")})}),
       "ProtocolError: field indices of message path could not be hydrated: there should be an "
       "even number of indices, found 3"},
      {"path node that is not a node", 4, false, Rec({Hex("B3 50 91 01 90 90")}),
       "ProtocolError: field nodes of message path could not be hydrated: value could not be "
       "cast to Node"},
      {"path relationship that is not one", 4, false,
       Rec({Cat({Hex("B3 50 91"), a, Hex("91"), a, Hex("90")})}),
       "ProtocolError: field rnodes of message path could not be hydrated: value could be not "
       "cast to *relNode"},
      {"path relationship index 0", 4, false,
       Rec({Cat({Hex("B3 50 91"), a, Hex("91"), rel, Hex("92 00 00")})}),
       "ProtocolError: field indices of message path could not be hydrated: relationship index 0 "
       "out of range for 1 relationships"},
      {"path relationship index past the list", 4, false,
       Rec({Cat({Hex("B3 50 91"), a, Hex("91"), rel, Hex("92 02 00")})}),
       "ProtocolError: field indices of message path could not be hydrated: relationship index 2 "
       "out of range for 1 relationships"},
      {"path relationship index, lowest integer", 4, false,
       Rec({Cat({Hex("B3 50 91"), a, Hex("91"), rel, Hex("92 CB 80 00 00 00 00 00 00 00 00")})}),
       "ProtocolError: field indices of message path could not be hydrated: relationship index "
       "-9223372036854775808 out of range for 1 relationships"},
      {"path node index past the list", 4, false,
       Rec({Cat({Hex("B3 50 91"), a, Hex("91"), rel, Hex("92 01 01")})}),
       "ProtocolError: field indices of message path could not be hydrated: node index 1 out of "
       "range for 1 nodes"},
      {"path node index negative", 4, false,
       Rec({Cat({Hex("B3 50 91"), a, Hex("91"), rel, Hex("92 FF FF")})}),
       "ProtocolError: field indices of message path could not be hydrated: node index -1 out "
       "of range for 1 nodes"},
      {"path with indices and no nodes", 4, false,
       Rec({Cat({Hex("B3 50 90 91"), rel, Hex("92 01 00")})}),
       "ProtocolError: field nodes of message path could not be hydrated: no nodes for 2 "
       "indices"},
      {"path index that is not an integer", 4, false,
       Rec({Cat({Hex("B3 50 91"), a, Hex("91"), rel, Hex("92 01 C0")})}),
       "ProtocolError: field indices of message path could not be hydrated: expected an "
       "integer, found null"},
      {"node id of the wrong kind", 4, false, Rec({Cat({Hex("B3 4E"), S("1"), Hex("90 A0")})}),
       "ProtocolError: field id of message node could not be hydrated: expected an integer, "
       "found a text"},
      {"node labels of the wrong kind", 4, false, Rec({Hex("B3 4E 01 A0 A0")}),
       "ProtocolError: field labels of message node could not be hydrated: expected a list of "
       "texts, found a map"},
      {"point coordinate that is an integer", 4, false, Rec({Hex("B3 58 01 02 03")}),
       "ProtocolError: field x of message point2d could not be hydrated: expected a float, "
       "found an integer"},
      {"time offset beyond 32 bits", 4, false, Rec({Hex("B2 54 00 CB 00 00 00 00 80 00 00 00")}),
       "ProtocolError: field offset of message time could not be hydrated: offset out of range: "
       "2147483648"},
      {"zone name that is not a text", 5, true, Rec({Hex("B3 69 00 00 01")}),
       "ProtocolError: field zone of message datetime could not be hydrated: expected a text, "
       "found an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MaybeWriteSeed("error " + c.name, c.major, c.use_utc, c.msg);
    hydrator h(c.major, c.use_utc);
    base::Result<Message> m = testing::HydrateExact(h, c.msg);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.err);
  }
}

// The first decoding error stays for every later message; an error of one message's bytes (cut
// short) does not.
TEST(Hydrator, FirstErrorSticks) {
  // A SUCCESS with empty metadata, correct by itself, so an error returned for it can come from
  // nowhere but an earlier message.
  const Bytes good = Hex("B1 70 A0");
  hydrator h(4, false);
  // The list announces one value and the message ends there. This error belongs to the Unpacker,
  // which is why the same hydrator decodes the next message.
  base::Result<Message> cut = testing::HydrateExact(h, Hex("B1 71 91"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "IO error");
  ASSERT_TRUE(testing::HydrateExact(h, good));

  // The bytes are complete but hold a structure with the unknown tag 1. This is an error of the
  // hydrator itself, so it remains.
  base::Result<Message> bad = testing::HydrateExact(h, Rec({Hex("B1 01 00")}));
  ASSERT_FALSE(bad);
  base::Result<Message> after = testing::HydrateExact(h, good);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), bad.error());
  // A later different error does not replace it.
  base::Result<Message> other = testing::HydrateExact(h, Hex("B0 10"));
  // On a fresh hydrator this message would give "unexpected tag at top level: 16". Here the error
  // recorded first is returned again.
  EXPECT_EQ(other.error(), bad.error());
}

TEST(Hydrator, NestingLimit) {
  // The RECORD is level 1 and its list level 2, so `inner` lists inside reach level inner + 2.
  const auto nested = [](size_t inner) {
    // Opens the RECORD and its value list, which holds one element. Each 0x91 added next is a list
    // of one element, so every byte goes one level deeper.
    Bytes msg = Hex("B1 71 91");
    msg.insert(msg.end(), inner, 0x91);
    msg.back() = 0x90;  // the innermost list is empty
    return msg;
  };
  hydrator ok(4, false);
  // 998 inner lists and the two levels around them make exactly 1000, the deepest nesting still
  // accepted.
  base::Result<Message> at_limit = testing::HydrateExact(ok, nested(kMaxNesting - 2));
  EXPECT_TRUE(at_limit) << at_limit.error().Message();
  // 999 inner lists reach level 1001, the first one refused. A million of them checks that the
  // decoder stops at the limit instead of following the input: recursion that deep could exhaust
  // the stack.
  for (const size_t inner : {size_t{kMaxNesting - 1}, size_t{1'000'000}}) {
    hydrator h(4, false);
    base::Result<Message> deep = testing::HydrateExact(h, nested(inner));
    ASSERT_FALSE(deep);
    // The limit is written out in this text, so a change of kMaxNesting needs a change here as
    // well.
    EXPECT_EQ(deep.error().Message(), "ProtocolError: values nested deeper than 1000 levels");
  }
  // Maps and structures count too: a node whose properties nest maps.
  Bytes maps = Hex("B1 71 91 B3 4E 01 90");
  // Each pass adds a map of one entry with the key "k", whose value is the next map. The RECORD,
  // its list and the node take levels 1 to 3, the first map is the node's properties at level 4,
  // and 1000 maps would reach level 1003.
  for (int i = 0; i < kMaxNesting; ++i) {
    maps.push_back(0xA1);
    maps.insert(maps.end(), {0x81, 'k'});
  }
  // The value of the innermost key, which completes the message: the nesting is the one thing
  // wrong with it.
  maps.push_back(0x01);
  // Protocol 4, to match the three-field node above. On protocol 5 the field count would be
  // reported and the nesting not reached.
  hydrator h(4, false);
  base::Result<Message> deep = testing::HydrateExact(h, maps);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "ProtocolError: values nested deeper than 1000 levels");
}

// The success record is refilled by every SUCCESS; a summary taken from it owns its data and
// outlives both the next SUCCESS and the message bytes.
TEST(Hydrator, SummaryOutlivesTheNextMessage) {
  hydrator h(4, false);
  zarvo::db::Summary kept;
  {
    // {"bookmark": "bm:1", "db": "movies", "plan": {"operatorType": "Filter"}}
    Bytes first = Success({S("bookmark"), S("bm:1"), S("db"), S("movies"), S("plan"),
                           Cat({Hex("A1"), S("operatorType"), S("Filter")})});
    // Calls hydrate directly on this buffer, so that overwriting it below really touches the bytes
    // the decoder read.
    base::Result<Message> m = h.hydrate(first);
    ASSERT_TRUE(m);
    // Taken before the bytes are overwritten and before the next message, while the pointer still
    // leads to this SUCCESS.
    kept = std::get<const success*>(*m)->summary();
    // Zeroes the message before it is freed at the end of the block. A string in the summary that
    // still referred to it would then fail the comparisons below.
    std::fill(first.begin(), first.end(), 0);
  }
  const success& next = DecodeSuccess(h, Success({S("t_last"), Hex("09")}));
  // The second SUCCESS sends neither bookmark nor plan. Both must be gone, which shows that the
  // record is reset for each message and not merely overwritten key by key.
  EXPECT_TRUE(next.bookmark.empty());
  EXPECT_FALSE(next.plan);
  EXPECT_EQ(next.tlast, 9);
  EXPECT_EQ(kept.Bookmark, "bm:1");
  EXPECT_EQ(kept.Database, "movies");
  ASSERT_TRUE(kept.Plan);
  EXPECT_EQ(kept.Plan->Operator, "Filter");
}

TEST(Trace, EveryDecodedMessageAndNothingUndecodable) {
  auto log = std::make_shared<testing::RecordingLogger>();
  hydrator h(5, true);
  h.vaskLogger = log;
  h.logId = "c1@db:7687";
  // The undecodable message comes last because its error stays with the hydrator: placed earlier,
  // it would make the messages after it fail as well.
  const Bytes messages[] = {
      // {"fields": ["n"], "qid": 0, "t_first": -1}
      Cat({Hex("B1 70 A3"), S("fields"), Hex("91"), S("n"), S("qid"), Hex("00"), S("t_first"),
           Hex("FF")}),
      Rec({S("a"), Hex("C1 3F F8 00 00 00 00 00 00")}), Hex("B0 7E"),
      // {"code": "Zar.A.B.C", "message": "outer", "cause": {"message": "inner"}}
      Cat({Hex("B1 7F A3"), S("code"), S("Zar.A.B.C"), S("message"), S("outer"), S("cause"),
           Hex("A1"), S("message"), S("inner")}),
      Hex("B1 71 01"),  // a RECORD whose values are no list: not traced
  };
  // The results are dropped, as the log is what this test checks.
  for (const Bytes& m : messages) (void)testing::HydrateExact(h, m);
  // The inner cause was sent without a code, so its trace line shows the default one: the trace
  // prints the finished error, not the raw metadata.
  const std::string unknown = "Zar.DatabaseError.General.UnknownError";
  auto server = [](std::string text) {
    return testing::LogRecord{"server", "", "c1@db:7687", std::move(text)};
  };
  // ElementsAre demands exactly these records in this order. Six messages would be too many to
  // expect here: the five sent give one line each for SUCCESS, RECORD and IGNORED, two for the
  // failure and its cause, and none for the last. The SUCCESS line shows the fields alone,
  // although qid 0 and t_first -1 were sent too.
  EXPECT_THAT(
      log->Records(),
      ::testing::ElementsAre(server(R"(SUCCESS {"fields":["n"]})"), server(R"(RECORD ["a",1.5])"),
                             server("IGNORED"),
                             server(R"(FAILURE {"code":")" + unknown + R"(","message":"inner"})"),
                             server(R"(FAILURE {"code":"Zar.A.B.C","message":"outer"})")));
}

}  // namespace
}  // namespace zarvo::internal::vask
