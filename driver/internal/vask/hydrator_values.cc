// The values inside records and metadata: scalars, lists, maps and every structure.

#include <algorithm>
#include <limits>
#include <utility>

#include "base/fmt.h"
#include "driver/db/errors.h"
#include "driver/internal/tuplex/markers.h"
#include "driver/internal/vask/hydrator.h"
#include "driver/internal/vask/path.h"
#include "driver/internal/vask/temporal_values.h"

namespace zarvo::internal::vask {
namespace {

// Structure tags.
constexpr uint8_t kNode = 0x4E;
constexpr uint8_t kRelationship = 0x52;
constexpr uint8_t kUnboundRelationship = 0x72;
constexpr uint8_t kPath = 0x50;
constexpr uint8_t kPoint2D = 0x58;
constexpr uint8_t kPoint3D = 0x59;
constexpr uint8_t kDate = 0x44;
constexpr uint8_t kTime = 0x54;
constexpr uint8_t kLocalTime = 0x74;
constexpr uint8_t kLocalDateTime = 0x64;
// structBody accepts this legacy pair only while useUtc is false, and the UTC pair below only
// while it is true.
constexpr uint8_t kLegacyDateTimeOffset = 0x46;
constexpr uint8_t kLegacyDateTimeZone = 0x66;
constexpr uint8_t kUtcDateTimeOffset = 0x49;
constexpr uint8_t kUtcDateTimeZone = 0x69;
constexpr uint8_t kDuration = 0x45;

// A list announcing more elements reserves this many at most up front; the rest grows with
// what really arrives, so nested announcements cannot multiply into a large reservation.
constexpr size_t kMaxReserve = 64;

// Each phrase brings its own article so that it fits the error texts, as in "expected an integer,
// found a text". True and false are two kinds in the message but share one name here.
std::string_view KindName(int kind) {
  switch (kind) {
    case tuplex::kKindInteger:
      return "an integer";
    case tuplex::kKindFloat:
      return "a float";
    case tuplex::kKindString:
      return "a text";
    case tuplex::kKindStruct:
      return "a structure";
    case tuplex::kKindByteArray:
      return "a byte array";
    case tuplex::kKindList:
      return "a list";
    case tuplex::kKindMap:
      return "a map";
    case tuplex::kKindNull:
      return "null";
    case tuplex::kKindTrue:
    case tuplex::kKindFalse:
      return "a boolean";
    default:
      return "an unknown value type";
  }
}

// `where` names the structure and `field` the part of it being read. Both stay empty for errors
// not tied to a structure's field, such as a bad map key or too deep nesting.
base::Error Protocol(std::string_view where, std::string_view field, std::string text) {
  return base::MakeError<zarvo::db::ProtocolError>(std::string(where), std::string(field),
                                                   std::move(text));
}

}  // namespace

// The caller must have called unpacker.Next(), so that Curr holds the kind; this reads what
// follows it. depth is the number of containers already around the value, and each container
// method adds its own level. An unknown kind gives the same empty Value as a null, so only the
// recorded error tells the two apart.
dbtype::Value hydrator::value(int depth) {
  switch (unpacker.Curr) {
    case tuplex::kKindInteger:
      return unpacker.Int();
    case tuplex::kKindFloat:
      return unpacker.Float();
    case tuplex::kKindString:
      return unpacker.String();
    case tuplex::kKindStruct:
      return structure(depth);
    case tuplex::kKindByteArray:
      return unpacker.ByteArray();
    case tuplex::kKindList:
      return array(depth);
    case tuplex::kKindMap:
      return amap(depth);
    case tuplex::kKindNull:
      return {};
    case tuplex::kKindTrue:
      return true;
    case tuplex::kKindFalse:
      return false;
    default:
      setErr(
          Protocol("", "", base::Sprintf("Received unknown tuplex value type: %d", unpacker.Curr)));
      return {};
  }
}

// Hands the announced value to `make`: scalars as their plain C++ values, so that the caller
// constructs them in place, and everything else as a Value. Records are mostly scalars.
template <class Make>
inline void hydrator::build(int depth, Make&& make) {
  switch (unpacker.Curr) {
    case tuplex::kKindInteger:
      make(unpacker.Int());
      return;
    case tuplex::kKindFloat:
      make(unpacker.Float());
      return;
    case tuplex::kKindString:
      make(unpacker.StringView());
      return;
    case tuplex::kKindNull:
      make(nullptr);
      return;
    case tuplex::kKindTrue:
      make(true);
      return;
    case tuplex::kKindFalse:
      make(false);
      return;
    default:
      // value() leads to array() and amap(), which call build() again for their elements, so this
      // is where nesting recurses. depth passes on unchanged because the container adds its own
      // level.
      make(value(depth));
      return;
  }
}

// The list counts as a level of its own: at depth 0 it enters level 1 and builds its elements with
// depth 1. An unpacker error ends the loop early and the elements gathered so far are returned, so
// the result means something only when no error is recorded.
dbtype::List hydrator::array(int depth) {
  const uint32_t n = unpacker.Len();
  dbtype::List out;
  if (!enter(depth + 1)) return out;
  // With 1,000,000 elements announced and 10 bytes left this reserves 10; with plenty of bytes
  // left it reserves 64.
  out.reserve(std::min<size_t>({n, unpacker.Remaining(), kMaxReserve}));
  for (uint32_t i = 0; i < n && !unpacker.Err; ++i) {
    unpacker.Next();
    build(depth + 1, [&out](auto&& v) { out.emplace_back(std::forward<decltype(v)>(v)); });
  }
  return out;
}

dbtype::Map hydrator::amap(int depth) {
  const uint32_t n = unpacker.Len();
  dbtype::Map out;
  if (!enter(depth + 1)) return out;
  for (uint32_t i = 0; i < n && !unpacker.Err; ++i) {
    // The key is a view into the message, which stays unchanged while the value is read.
    const std::string_view k = key();
    // The value is read even when key() refused its key, so that the next pair starts at the right
    // place.
    unpacker.Next();
    // One search serves both cases: pos is the equal key if there is one, otherwise the place
    // where k belongs, which becomes the insertion hint. Building the value does not touch `out`,
    // so pos stays valid meanwhile. The pairs a:1, b:2, a:3 leave a:3 and b:2.
    const auto pos = out.lower_bound(k);
    if (pos != out.end() && pos->first == k) {
      // A key sent twice keeps the later value.
      build(depth + 1, [&pos](auto&& v) { pos->second = std::forward<decltype(v)>(v); });
      continue;
    }
    build(depth + 1, [&out, &pos, k](auto&& v) {
      out.emplace_hint(pos, std::piecewise_construct, std::forward_as_tuple(k),
                       std::forward_as_tuple(std::forward<decltype(v)>(v)));
    });
  }
  return out;
}

// Calls Next() itself, unlike the read methods below, which expect the caller to have done so. A
// key of another kind is reported, passed over whole and replaced by an empty view.
std::string_view hydrator::key() {
  unpacker.Next();
  if (unpacker.Curr == tuplex::kKindString) return unpacker.StringView();
  setErr(Protocol("", "",
                  base::Sprintf("expected a text as map key, found %s", KindName(unpacker.Curr))));
  skip();
  return {};
}

// level is the container's own position counted from 1, so kMaxNesting containers inside one
// another are accepted and one more fails. The container methods ask before they read any
// contents, which bounds their recursion.
bool hydrator::enter(int level) {
  if (level <= kMaxNesting) return true;
  setErr(Protocol("", "", base::Sprintf("values nested deeper than %d levels", kMaxNesting)));
  return false;
}

// Reports a value of an unexpected kind and passes over it with everything nested in it, so that
// the caller's next Next() lands on the following field.
void hydrator::wrongKind(std::string_view where, std::string_view field, std::string_view want) {
  // The error must be made before skip(), which moves Curr on to later values.
  setErr(Protocol(where, field,
                  base::Sprintf("expected %s, found %s", want, KindName(unpacker.Curr))));
  skip();
}

// Reads over the announced value without building it: a count of values still to pass, so
// nesting costs no recursion.
void hydrator::skip() {
  // For the list [1, {k: 2}] pending runs 1, 2, 1, 2, 1, 0: a container takes itself off and adds
  // its contents. The bound at the end of the loop keeps one more than the bytes left, so a count
  // that promises too much still leads to another Next() when the bytes have run out, not to a
  // normal finish.
  uint64_t pending = 1;
  for (bool announced = true; pending > 0 && !unpacker.Err; announced = false) {
    // The first value was already announced by the caller; a Next() for it would lose its kind and
    // start one value too late.
    if (!announced) unpacker.Next();
    --pending;
    uint64_t more = 0;
    switch (unpacker.Curr) {
      case tuplex::kKindInteger:
        (void)unpacker.Int();
        break;
      case tuplex::kKindFloat:
        (void)unpacker.Float();
        break;
      case tuplex::kKindString:
      case tuplex::kKindByteArray:
        (void)unpacker.ByteArrayView();
        break;
      case tuplex::kKindList:
        more = unpacker.Len();
        break;
      case tuplex::kKindMap:
        // A pair is two values, key and value. The count is widened before doubling because
        // 2,147,483,648 pairs would wrap to 0 in 32 bits.
        more = 2 * static_cast<uint64_t>(unpacker.Len());
        break;
      case tuplex::kKindStruct:
        // The tag comes after the field count and is not a value, so it is consumed here and left
        // out of `more`.
        more = unpacker.Len();
        (void)unpacker.StructTag();
        break;
      // Null, true and false have nothing after their marker, so there is nothing more to read.
      default:
        break;
    }
    // Every value takes at least a byte, so no more can follow than bytes remain.
    pending = std::min<uint64_t>(pending + more, unpacker.Remaining() + 1);
  }
}

// The result is true only when *out was written. A null returns false without an error and leaves
// *out as it was, so the caller's initial value stands; any other kind records an error and is
// passed over. The other read methods treat null and wrong kinds the same way.
bool hydrator::readInt(std::string_view where, std::string_view field, int64_t* out) {
  if (unpacker.Curr == tuplex::kKindInteger) {
    *out = unpacker.Int();
    return true;
  }
  if (unpacker.Curr != tuplex::kKindNull) wrongKind(where, field, "an integer");
  return false;
}

// Integers are not converted: a coordinate sent as the integer 1 instead of the float 1.0 is an
// error.
bool hydrator::readFloat(std::string_view where, std::string_view field, double* out) {
  if (unpacker.Curr == tuplex::kKindFloat) {
    *out = unpacker.Float();
    return true;
  }
  if (unpacker.Curr != tuplex::kKindNull) wrongKind(where, field, "a float");
  return false;
}

bool hydrator::readText(std::string_view where, std::string_view field, std::string* out) {
  if (unpacker.Curr == tuplex::kKindString) {
    *out = unpacker.String();
    return true;
  }
  if (unpacker.Curr != tuplex::kKindNull) wrongKind(where, field, "a text");
  return false;
}

// True means that a list was found, not that each element was good: a wrong element, null
// included, is reported and left out while the rest are still read. Callers learn of that from
// getErr().
bool hydrator::readTexts(std::string_view where, std::string_view field,
                         std::vector<std::string>* out) {
  if (unpacker.Curr != tuplex::kKindList) {
    if (unpacker.Curr != tuplex::kKindNull) wrongKind(where, field, "a list of texts");
    return false;
  }
  const uint32_t n = unpacker.Len();
  out->clear();
  for (uint32_t i = 0; i < n && !unpacker.Err; ++i) {
    unpacker.Next();
    if (unpacker.Curr == tuplex::kKindString) {
      out->push_back(unpacker.String());
    } else {
      wrongKind(where, field, "a text");
    }
  }
  return true;
}

// depth is the level of the enclosing structure, and amap() adds the map's own. A node at level 1
// thus has its properties at level 2.
bool hydrator::readMap(std::string_view where, std::string_view field, dbtype::Map* out,
                       int depth) {
  if (unpacker.Curr == tuplex::kKindMap) {
    *out = amap(depth);
    return true;
  }
  if (unpacker.Curr != tuplex::kKindNull) wrongKind(where, field, "a map");
  return false;
}

bool hydrator::readList(std::string_view where, std::string_view field, dbtype::List* out,
                        int depth) {
  if (unpacker.Curr == tuplex::kKindList) {
    *out = array(depth);
    return true;
  }
  if (unpacker.Curr != tuplex::kKindNull) wrongKind(where, field, "a list");
  return false;
}

bool hydrator::readOffset(std::string_view where, int32_t* out) {
  int64_t v = 0;
  if (!readInt(where, "offset", &v)) return false;
  // The check is made on the 64-bit value, before the cast could change it: 2,147,483,648 is
  // refused instead of turning negative. *out stays unchanged then.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    setErr(Protocol(where, "offset", base::Sprintf("offset out of range: %d", v)));
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// The field count precedes the tag, so the two reads cannot be swapped. The fields are left to
// structBody so that path() can look at a tag first and still hand the structure over.
dbtype::Value hydrator::structure(int depth) {
  const uint32_t n = unpacker.Len();
  const uint8_t tag = unpacker.StructTag();
  return structBody(tag, n, depth);
}

// The fields of a structure whose count and tag were read; depth counts the containers around
// the structure.
dbtype::Value hydrator::structBody(uint8_t tag, uint32_t n, int depth) {
  if (!enter(depth + 1)) return {};
  const int inner = depth + 1;
  switch (tag) {
    case kNode: {
      dbtype::Node node;
      if (!nodeBody(n, inner, &node)) return {};
      return node;
    }
    case kRelationship:
      return relationship(n, inner);
    case kUnboundRelationship: {
      // Only a path refers to relationships without their ends; a record cannot hold one.
      relNode rn;
      if (!unboundRelationship(n, inner, &rn)) return {};
      // The fields were consumed above, and the problem is returned as a value instead of going
      // through setErr, so it does not fail the values decoded after it.
      return dbtype::InvalidValue{"unboundRelationship",
                                  base::New("unbound relationship outside a path")};
    }
    case kPath:
      return path(n, inner);
    case kLegacyDateTimeOffset:
    case kLegacyDateTimeZone:
      // This break, like the one for the UTC pair, ends in the unknown-tag error below, so a
      // date-time in the form not agreed on is refused, not converted with the wrong rule.
      if (useUtc) break;
      return dateTime(tag, inner);
    case kUtcDateTimeOffset:
    case kUtcDateTimeZone:
      if (!useUtc) break;
      return dateTime(tag, inner);
    case kPoint2D:
    case kPoint3D:
    case kDate:
    case kTime:
    case kLocalTime:
    case kLocalDateTime:
    case kDuration:
      return scalarStruct(tag);
    default:
      break;
  }
  setErr(Protocol("", "", base::Sprintf("Received unknown struct tag: %d", tag)));
  return {};
}

// Fields have no names in the message, only positions, so the Next() and read pairs must keep this
// order. False means that an error was recorded before any field was read; a bad field found later
// still gives true, with the error recorded.
bool hydrator::nodeBody(uint32_t n, int depth, dbtype::Node* node) {
  const bool long_form = vaskMajor >= 5;
  assertLength("node", long_form ? 4 : 3, n);
  if (getErr()) return false;
  unpacker.Next();
  readInt("node", "id", &node->Id);
  unpacker.Next();
  readTexts("node", "labels", &node->Labels);
  unpacker.Next();
  readMap("node", "properties", &node->Props, depth);
  if (long_form) {
    unpacker.Next();
    readText("node", "elementId", &node->ElementId);
  } else {
    // The three-field form brings no element id, so it is the decimal text of the number: Id 42
    // gives "42".
    node->ElementId = std::to_string(node->Id);
  }
  return true;
}

// The long form appends three element ids to the five common fields. The short form derives them
// from the numeric ids, so callers find all three filled either way: StartId 7 gives
// StartElementId "7".
dbtype::Value hydrator::relationship(uint32_t n, int depth) {
  const bool long_form = vaskMajor >= 5;
  assertLength("relationship", long_form ? 8 : 5, n);
  if (getErr()) return {};
  dbtype::Relationship rel;
  unpacker.Next();
  readInt("relationship", "id", &rel.Id);
  unpacker.Next();
  readInt("relationship", "startId", &rel.StartId);
  unpacker.Next();
  readInt("relationship", "endId", &rel.EndId);
  unpacker.Next();
  readText("relationship", "type", &rel.Type);
  unpacker.Next();
  readMap("relationship", "properties", &rel.Props, depth);
  if (long_form) {
    unpacker.Next();
    readText("relationship", "elementId", &rel.ElementId);
    unpacker.Next();
    readText("relationship", "startElementId", &rel.StartElementId);
    unpacker.Next();
    readText("relationship", "endElementId", &rel.EndElementId);
  } else {
    rel.ElementId = std::to_string(rel.Id);
    rel.StartElementId = std::to_string(rel.StartId);
    rel.EndElementId = std::to_string(rel.EndId);
  }
  return rel;
}

// Only the relationship's own data is read here, with no start or end; path() collects these and
// buildPath() receives them together with the nodes and the indices.
bool hydrator::unboundRelationship(uint32_t n, int depth, relNode* out) {
  const bool long_form = vaskMajor >= 5;
  assertLength("relationnode", long_form ? 4 : 3, n);
  if (getErr()) return false;
  unpacker.Next();
  readInt("relationnode", "id", &out->id);
  unpacker.Next();
  readText("relationnode", "type", &out->name);
  unpacker.Next();
  readMap("relationnode", "properties", &out->props, depth);
  if (long_form) {
    unpacker.Next();
    readText("relationnode", "elementId", &out->elementId);
  } else {
    out->elementId = std::to_string(out->id);
  }
  return true;
}

// Reads three lists in fixed order (nodes, relationships, indices) and joins them only at the end,
// when no error is recorded. `ok` also limits the cast errors to the first bad element across the
// first two lists.
dbtype::Value hydrator::path(uint32_t n, int depth) {
  assertLength("path", 3, n);
  if (getErr()) return {};
  std::vector<dbtype::Node> nodes;
  std::vector<relNode> rels;
  std::vector<int64_t> indices;
  // Each element is read whole even after a bad one, so the rest of the message stays in step.
  bool ok = true;
  unpacker.Next();
  if (unpacker.Curr != tuplex::kKindList) {
    wrongKind("path", "nodes", "a list");
    ok = false;
  } else if (enter(depth + 1)) {
    const uint32_t count = unpacker.Len();
    for (uint32_t i = 0; i < count && !unpacker.Err; ++i) {
      unpacker.Next();
      // Any kind is accepted and read in full, and only then checked for being a node, so that a
      // stray value is consumed before it is reported.
      dbtype::Value v = value(depth + 1);
      if (dbtype::Node* node = v.AsMutable<dbtype::Node>()) {
        nodes.push_back(std::move(*node));
      } else if (ok) {
        setErr(Protocol("path", "nodes", "value could not be cast to Node"));
        ok = false;
      }
    }
  }
  unpacker.Next();
  if (unpacker.Curr != tuplex::kKindList) {
    wrongKind("path", "rnodes", "a list");
    ok = false;
  } else if (enter(depth + 1)) {
    const uint32_t count = unpacker.Len();
    for (uint32_t i = 0; i < count && !unpacker.Err; ++i) {
      unpacker.Next();
      bool is_rel = false;
      // The tag is read by hand because value() would turn an unbound relationship into an
      // InvalidValue. Other structures go on to structBody with the count and tag already taken.
      if (unpacker.Curr == tuplex::kKindStruct) {
        const uint32_t fields = unpacker.Len();
        const uint8_t tag = unpacker.StructTag();
        relNode rn;
        if (tag == kUnboundRelationship) {
          // The list is at depth + 1 and its element at depth + 2, the same level structBody would
          // enter. For a path at level 1 that is level 2 for the list and level 3 for the
          // relationship.
          is_rel = enter(depth + 2) && unboundRelationship(fields, depth + 2, &rn);
          if (is_rel) rels.push_back(std::move(rn));
        } else {
          (void)structBody(tag, fields, depth + 1);
        }
      } else {
        (void)value(depth + 1);
      }
      if (!is_rel && ok) {
        setErr(Protocol("path", "rnodes", "value could be not cast to *relNode"));
        ok = false;
      }
    }
  }
  unpacker.Next();
  if (unpacker.Curr != tuplex::kKindList) {
    wrongKind("path", "indices", "a list");
    ok = false;
  } else {
    // No enter() is needed: only integers are kept, and a container found here goes through
    // skip(), which does not recurse.
    const uint32_t count = unpacker.Len();
    for (uint32_t i = 0; i < count && !unpacker.Err; ++i) {
      unpacker.Next();
      if (unpacker.Curr == tuplex::kKindInteger) {
        indices.push_back(unpacker.Int());
      } else {
        wrongKind("path", "indices", "an integer");
        ok = false;
      }
    }
    // The parity is tested only when every index was an integer. Refused ones are not stored, so
    // [1, "x"] would otherwise be reported a second time, as one index.
    if (ok && indices.size() % 2 != 0) {
      setErr(Protocol(
          "path", "indices",
          base::Sprintf("there should be an even number of indices, found %d", indices.size())));
      ok = false;
    }
  }
  // `ok` alone is not enough: too deep nesting or a bad field inside a node records an error
  // without clearing it.
  if (!ok || getErr()) return {};
  base::Result<dbtype::Path> p = buildPath(std::move(nodes), std::move(rels), indices);
  if (!p) {
    setErr(p.error());
    return {};
  }
  return std::move(*p);
}

// Date-times with an offset or a zone name, in the form the connection agreed on.
dbtype::Value hydrator::dateTime(uint8_t tag, int depth) {
  if (getErr()) return {};
  // Two independent questions pick one of four conversions: zone name or offset as the third
  // field, and UTC or legacy seconds. Tag 0x69 is named and UTC, 0x46 neither.
  const bool named = tag == kLegacyDateTimeZone || tag == kUtcDateTimeZone;
  const bool utc = tag == kUtcDateTimeOffset || tag == kUtcDateTimeZone;
  int64_t seconds = 0;
  int64_t nanos = 0;
  unpacker.Next();
  readInt("datetime", "seconds", &seconds);
  unpacker.Next();
  readInt("datetime", "nanoseconds", &nanos);
  unpacker.Next();
  if (named) {
    std::string zone;
    readText("datetime", "zone", &zone);
    // Checked before converting, since a field of the wrong kind leaves its variable at 0 or
    // empty. A null is no error, so null seconds do count as 0.
    if (getErr()) return {};
    return utc ? utcDateTimeInZone(seconds, nanos, zone)
               : legacyDateTimeInZone(seconds, nanos, zone);
  }
  int32_t offset = 0;
  readOffset("datetime", &offset);
  if (getErr()) return {};
  return utc ? dbtype::Value(utcDateTimeAtOffset(seconds, nanos, offset))
             : dbtype::Value(legacyDateTimeAtOffset(seconds, nanos, offset));
}

// Points, dates, times, local date-times and durations: fields of fixed kinds, read without
// comparing the structure's count.
dbtype::Value hydrator::scalarStruct(uint8_t tag) {
  if (getErr()) return {};
  // Reads the next field as an integer (or a float) of structure `where`.
  const auto i = [this](std::string_view where, std::string_view field) {
    int64_t v = 0;
    unpacker.Next();
    readInt(where, field, &v);
    return v;
  };
  const auto f = [this](std::string_view where, std::string_view field) {
    double v = 0;
    unpacker.Next();
    readFloat(where, field, &v);
    return v;
  };
  dbtype::Value out;
  switch (tag) {
    case kPoint2D: {
      dbtype::Point2D p;
      p.SpatialRefId = static_cast<uint32_t>(i("point2d", "srid"));
      p.X = f("point2d", "x");
      p.Y = f("point2d", "y");
      out = p;
      break;
    }
    case kPoint3D: {
      dbtype::Point3D p;
      p.SpatialRefId = static_cast<uint32_t>(i("point3d", "srid"));
      p.X = f("point3d", "x");
      p.Y = f("point3d", "y");
      p.Z = f("point3d", "z");
      out = p;
      break;
    }
    case kDate:
      out = dateFromDays(i("date", "days"));
      break;
    case kTime: {
      const int64_t nanos = i("time", "nanoseconds");
      int32_t offset = 0;
      unpacker.Next();
      readOffset("time", &offset);
      out = timeFromNanos(nanos, offset);
      break;
    }
    case kLocalTime:
      out = localTimeFromNanos(i("localtime", "nanoseconds"));
      break;
    case kLocalDateTime: {
      // Seconds are read in a statement of their own because C++ does not fix the order in which
      // arguments are evaluated; two reads inside one call could swap the fields.
      const int64_t seconds = i("localdatetime", "seconds");
      out = localDateTimeFrom(seconds, i("localdatetime", "nanoseconds"));
      break;
    }
    default: {  // kDuration
      dbtype::Duration d;
      d.Months = i("duration", "months");
      d.Days = i("duration", "days");
      d.Seconds = i("duration", "seconds");
      d.Nanos = i("duration", "nanoseconds");
      out = d;
      break;
    }
  }
  // Tested after all fields were read, so a wrong kind in the first does not leave the others
  // unread. The value built from the placeholder zeros is dropped.
  if (getErr()) return {};
  return out;
}

}  // namespace zarvo::internal::vask
