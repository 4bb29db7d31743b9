/*
 * Converts values both ways between the driver's variant type and the protocol's protobuf
 * messages. Outgoing values go through toAny, which branches on the alternative held and hands
 * lists, maps, nodes, relationships and paths to helpers that call toAny again for their contents.
 * Incoming values go through anyValueToZarvoValue, which recurses through lists and maps and
 * leaves scalars to simpleValueToZarvoValue. The outgoing helpers write into the caller's message,
 * and their errors gain a prefix at each level; the incoming functions build a new value and pass
 * the first error up unchanged. Nothing is kept between calls.
 */
#include "pkg/services/exec/convert.h"

#include <string>
#include <type_traits>
#include <utility>

#include "base/fmt.h"
#include "pkg/services/exec/duration.h"
#include "pkg/services/exec/temporal_text.h"

namespace agent::services::exec {
namespace {

namespace dbtype = zarvo::dbtype;
using ProtoMap = google::protobuf::Map<std::string, QuorelAnyValue>;

// Declared ahead of the helpers because they and toAny call each other.
base::Error toAny(const dbtype::Value& v, QuorelAnyValue* out);

// Serves map values as well as node and relationship properties, and stops at the first entry that
// fails.
base::Error toMap(const dbtype::Map& in, ProtoMap* out) {
  for (const auto& [key, value] : in) {
    // Indexing inserts the key before its value is converted. A null value leaves that entry
    // untouched, so the key still goes out, with a value that has no member.
    if (base::Error err = toAny(value, &(*out)[key])) {
      return base::Errorf("unable to convert item %s: %w", key, err);
    }
  }
  return nullptr;
}

// The node is identified by its numeric Id; ElementId is not written.
base::Error toNode(const dbtype::Node& in, QuorelNodeValue* out) {
  out->set_id(in.Id);
  // The final count is known, so the field is sized once instead of growing label by label.
  out->mutable_labels()->Reserve(static_cast<int>(in.Labels.size()));
  for (const std::string& label : in.Labels) out->add_labels(label);
  if (base::Error err = toMap(in.Props, out->mutable_properties())) {
    return base::Errorf("unable to convert properties: %w", err);
  }
  return nullptr;
}

// The ends are sent as numeric ids only. Nothing here checks that nodes with those ids are part of
// the result.
base::Error toRelationship(const dbtype::Relationship& in, QuorelRelationshipValue* out) {
  out->set_id(in.Id);
  out->set_startid(in.StartId);
  out->set_endid(in.EndId);
  out->set_type(in.Type);
  if (base::Error err = toMap(in.Props, out->mutable_properties())) {
    return base::Errorf("unable to convert properties: %w", err);
  }
  return nullptr;
}

// Nodes are converted before relationships, so when both hold a bad value the error names the
// node.
base::Error toPath(const dbtype::Path& in, QuorelPathValue* out) {
  for (const dbtype::Node& node : in.Nodes) {
    if (base::Error err = toNode(node, out->add_nodes())) {
      return base::Errorf("unable to convert node: %w", err);
    }
  }
  for (const dbtype::Relationship& rel : in.Relationships) {
    if (base::Error err = toRelationship(rel, out->add_relationships())) {
      return base::Errorf("unable to convert relationship: %w", err);
    }
  }
  return nullptr;
}

base::Error toList(const dbtype::List& in, AnyValues* out) {
  out->Reserve(static_cast<int>(in.size()));
  // Indexes count from zero, and a null still takes up a slot, so positions in *out match those of
  // the input.
  for (size_t i = 0; i < in.size(); ++i) {
    if (base::Error err = toAny(in[i], out->Add())) {
      return base::Errorf("unable to convert item %d: %w", i, err);
    }
  }
  return nullptr;
}

base::Error toAny(const dbtype::Value& v, QuorelAnyValue* out) {
  // Visit calls the lambda with the alternative held. The lambda is compiled once per alternative,
  // and "if constexpr" drops the branches that would not compile for that type. The return type is
  // spelled out because some branches return nullptr and others a base::Error.
  return v.Visit([out](const auto& alt) -> base::Error {
    using T = std::remove_cvref_t<decltype(alt)>;
    if constexpr (std::is_same_v<T, std::monostate>) {
      return nullptr;  // null: no member
    } else if constexpr (std::is_same_v<T, bool>) {
      // Two nested choices are made here: the simple member of the outer message, then the kind
      // within it. Setting false or 0 still marks the kind as set, so neither can be mistaken for
      // null.
      out->mutable_simple_value()->set_boolean_value(alt);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      out->mutable_simple_value()->set_integer_value(alt);
    } else if constexpr (std::is_same_v<T, double>) {
      out->mutable_simple_value()->set_double_value(alt);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out->mutable_simple_value()->set_string_value(alt);
    } else if constexpr (std::is_same_v<T, dbtype::Bytes>) {
      // Passing pointer and length keeps zero bytes: {0, 255, 7} goes out as three bytes.
      out->mutable_simple_value()->set_bytes_value(alt.data(), alt.size());
    } else if constexpr (std::is_same_v<T, dbtype::Date>) {
      appendDate(out->mutable_simple_value()->mutable_date_value(), alt);
    } else if constexpr (std::is_same_v<T, dbtype::Time>) {
      appendTime(out->mutable_simple_value()->mutable_time_value(), alt);
    } else if constexpr (std::is_same_v<T, dbtype::LocalTime>) {
      appendLocalTime(out->mutable_simple_value()->mutable_local_time_value(), alt);
    } else if constexpr (std::is_same_v<T, dbtype::ZonedTime>) {
      appendDateTime(out->mutable_simple_value()->mutable_date_time_value(), alt);
    } else if constexpr (std::is_same_v<T, dbtype::LocalDateTime>) {
      appendLocalDateTime(out->mutable_simple_value()->mutable_local_date_time_value(), alt);
    } else if constexpr (std::is_same_v<T, dbtype::Duration>) {
      appendDuration(out->mutable_simple_value()->mutable_duration_value(), alt);
    } else if constexpr (std::is_same_v<T, dbtype::Point2D>) {
      // Points are members of QuorelAnyValue itself, beside simple_value rather than inside it.
      QuorelPoint2DValue* p = out->mutable_point2d_value();
      p->set_sr_id(alt.SpatialRefId);
      p->set_x(alt.X);
      p->set_y(alt.Y);
    } else if constexpr (std::is_same_v<T, dbtype::Point3D>) {
      QuorelPoint3DValue* p = out->mutable_point3d_value();
      p->set_sr_id(alt.SpatialRefId);
      p->set_x(alt.X);
      p->set_y(alt.Y);
      p->set_z(alt.Z);
    } else if constexpr (std::is_same_v<T, dbtype::Node>) {
      return toNode(alt, out->mutable_node_value());
    } else if constexpr (std::is_same_v<T, dbtype::Relationship>) {
      return toRelationship(alt, out->mutable_relationship_value());
    } else if constexpr (std::is_same_v<T, dbtype::Path>) {
      return toPath(alt, out->mutable_path_value());
    } else if constexpr (std::is_same_v<T, dbtype::List>) {
      // mutable_list_value() selects the member before any item is added, so an empty list goes
      // out as an empty list and not as null. The map branch below relies on the same effect.
      return toList(alt, out->mutable_list_value()->mutable_value());
    } else if constexpr (std::is_same_v<T, dbtype::Map>) {
      return toMap(alt, out->mutable_map_value()->mutable_value());
    } else {
      // InvalidValue, and any kind added to the driver later.
      return base::Errorf("not a valid output type: %T", alt);
    }
    return nullptr;
  });
}

// Names what the final refusal in anyValueToZarvoValue prints. Just the two point kinds need a
// real name, as the other members are answered before that line; a new member sent there would
// print "<nil>" until it gets a case. The view stays valid after the return because descriptors of
// generated messages outlive the call.
std::string_view memberTypeName(QuorelAnyValue::ValueCase c) {
  switch (c) {
    case QuorelAnyValue::kPoint2DValue:
      return QuorelPoint2DValue::GetDescriptor()->name();
    case QuorelAnyValue::kPoint3DValue:
      return QuorelPoint3DValue::GetDescriptor()->name();
    default:
      return "<nil>";
  }
}

}  // namespace

base::Error zarvoRecordToListValue(const zarvo::db::Record& record, AnyValues* out) {
  return toList(record.Values, out);
}

base::Result<std::optional<QuorelAnyValue>> zarvoValueToAnyValue(const dbtype::Value& v) {
  // Only a null at the top becomes an empty optional; one inside a list or map stays in place as a
  // message with no member.
  if (v.IsNull()) return std::optional<QuorelAnyValue>();
  // Filled locally, so a conversion that fails halfway hands no partial message to the caller.
  QuorelAnyValue out;
  if (base::Error err = toAny(v, &out)) return err;
  return std::optional<QuorelAnyValue>(std::move(out));
}

base::Result<dbtype::Value> simpleValueToZarvoValue(const QuorelSimpleValue& v) {
  // A text form that does not parse fails with `what` and the text.
  const auto parsed = [](const auto& value, std::string_view what,
                         const std::string& text) -> base::Result<dbtype::Value> {
    if (!value) return base::Errorf("invalid %s value: %v", what, text);
    return dbtype::Value(*value);
  };
  switch (v.value_case()) {
    case QuorelSimpleValue::kBooleanValue:
      return dbtype::Value(v.boolean_value());
    case QuorelSimpleValue::kIntegerValue:
      // The cast fixes the type to int64_t whatever 64-bit type the generated accessor returns, so
      // the integer alternative is chosen.
      return dbtype::Value(static_cast<int64_t>(v.integer_value()));
    case QuorelSimpleValue::kDoubleValue:
      return dbtype::Value(v.double_value());
    case QuorelSimpleValue::kStringValue:
      return dbtype::Value(v.string_value());
    case QuorelSimpleValue::kBytesValue:
      return dbtype::Value(dbtype::Bytes(v.bytes_value().begin(), v.bytes_value().end()));
    case QuorelSimpleValue::kDateValue:
      return parsed(parseDate(v.date_value()), "date", v.date_value());
    case QuorelSimpleValue::kTimeValue:
      return parsed(parseTime(v.time_value()), "time", v.time_value());
    case QuorelSimpleValue::kLocalTimeValue:
      return parsed(parseLocalTime(v.local_time_value()), "local time", v.local_time_value());
    case QuorelSimpleValue::kDateTimeValue:
      return parsed(parseDateTime(v.date_time_value()), "date time", v.date_time_value());
    case QuorelSimpleValue::kLocalDateTimeValue:
      return parsed(parseLocalDateTime(v.local_date_time_value()), "local date time",
                    v.local_date_time_value());
    case QuorelSimpleValue::kDurationValue: {
      // Does not go through the helper above because parseDuration brings its own error, which can
      // name the part out of range, as in "invalid months value".
      base::Result<dbtype::Duration> d = parseDuration(v.duration_value());
      if (!d) return d.error();
      return dbtype::Value(*d);
    }
    // Listed instead of using a default, so a compiler that checks enum switches can point out a
    // kind added later.
    case QuorelSimpleValue::VALUE_NOT_SET:
      break;
  }
  // Only an empty value reaches here: its "%+v" form is "{}".
  return base::New("unsupported simple value: {}");
}

base::Result<dbtype::Map> mapValueToZarvoMap(const QuorelMapValue& v) {
  dbtype::Map out;
  for (const auto& [key, value] : v.value()) {
    base::Result<dbtype::Value> converted = anyValueToZarvoValue(value);
    if (!converted) return converted.error();
    // Keys of a protobuf map are unique, so emplace never finds the key already taken.
    out.emplace(key, std::move(*converted));
  }
  return out;
}

base::Result<dbtype::Value> anyValueToZarvoValue(const QuorelAnyValue& v) {
  switch (v.value_case()) {
    case QuorelAnyValue::kSimpleValue:
      return simpleValueToZarvoValue(v.simple_value());
    case QuorelAnyValue::kListValue: {
      dbtype::List out;
      out.reserve(static_cast<size_t>(v.list_value().value_size()));
      for (const QuorelAnyValue& item : v.list_value().value()) {
        base::Result<dbtype::Value> converted = anyValueToZarvoValue(item);
        // The first bad item refuses the whole list, and the error does not say which index it
        // had.
        if (!converted) return converted.error();
        out.push_back(std::move(*converted));
      }
      return dbtype::Value(std::move(out));
    }
    case QuorelAnyValue::kMapValue: {
      base::Result<dbtype::Map> out = mapValueToZarvoMap(v.map_value());
      if (!out) return out.error();
      return dbtype::Value(std::move(*out));
    }
    // Graph values are refused by kind alone, before their contents are looked at, at whatever
    // depth they occur.
    case QuorelAnyValue::kNodeValue:
      return base::New("not a valid input type: node");
    case QuorelAnyValue::kRelationshipValue:
      return base::New("not a valid input type: relationship");
    case QuorelAnyValue::kPathValue:
      return base::New("not a valid input type: path");
    case QuorelAnyValue::kPoint2DValue:
    case QuorelAnyValue::kPoint3DValue:
    case QuorelAnyValue::VALUE_NOT_SET:
      break;
  }
  return base::Errorf("not a valid input type: %s", memberTypeName(v.value_case()));
}

}  // namespace agent::services::exec
