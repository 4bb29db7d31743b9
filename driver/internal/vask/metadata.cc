/*
 * Turns generic maps and lists into typed summary records. Lookups go through Entry, which answers
 * nullptr both for an absent key and for a value of the wrong kind, so the parsers need no error
 * path. Plans and profiled plans share one template that walks the tree depth first, calling the
 * public parser again for a child. The list parsers hand their map elements to the matching
 * single-object parser. The only state that outlives a call is a constant default record, which is
 * copied before anything is overlaid on it.
 */
#include "driver/internal/vask/metadata.h"

#include <string>
#include <string_view>

namespace zarvo::internal::vask {
namespace {

// The entry `key` of `m` when it holds a T, else nullptr.
template <class T>
const T* Entry(const dbtype::Map& m, std::string_view key) {
  // As does not convert between kinds: an integer 1 asked for as a double gives nullptr. Callers
  // copy the value they find.
  const auto it = m.find(key);
  return it != m.end() ? it->second.As<T>() : nullptr;
}

std::string TextOr(const dbtype::Map& m, std::string_view key) {
  const std::string* v = Entry<std::string>(m, key);
  return v != nullptr ? *v : std::string();
}

int64_t IntOr(const dbtype::Map& m, std::string_view key) {
  const int64_t* v = Entry<int64_t>(m, key);
  return v != nullptr ? *v : 0;
}

// Operator, identifiers, arguments and children, shared by plans and profiled plans; children
// are parsed by `parse`.
template <class P, class Parse>
void parsePlanOpIdArgsChildren(const dbtype::Map& m, P* plan, Parse parse) {
  plan->Operator = TextOr(m, "operatorType");
  if (const dbtype::List* ids = Entry<dbtype::List>(m, "identifiers")) {
    plan->Identifiers.reserve(ids->size());
    for (const dbtype::Value& id : *ids) {
      const std::string* text = id.As<std::string>();
      // An identifier that is not a text keeps its slot as an empty string, so positions still
      // match the input: {"n", 1} becomes {"n", ""}.
      plan->Identifiers.push_back(text != nullptr ? *text : std::string());
    }
  }
  if (const dbtype::Map* args = Entry<dbtype::Map>(m, "args")) plan->Arguments = *args;
  if (const dbtype::List* children = Entry<dbtype::List>(m, "children")) {
    for (const dbtype::Value& child : *children) {
      const dbtype::Map* cm = child.As<dbtype::Map>();
      // Without the empty check, an empty map would add a blank node to the tree. Recursion goes
      // as deep as the children are nested.
      if (cm != nullptr && !cm->empty()) plan->Children.push_back(parse(*cm));
    }
  }
}

const dbtype::Map& DefaultDiagnosticRecord() {
  // Built once on first use and never freed, so the reference stays valid even while other statics
  // are destroyed at exit.
  static const dbtype::Map* const kRecord = new dbtype::Map{
      {"OPERATION", ""},
      {"OPERATION_CODE", "0"},
      {"CURRENT_SCHEMA", "/"},
  };
  return *kRecord;
}

}  // namespace

zarvo::db::Plan parsePlan(const dbtype::Map& m) {
  zarvo::db::Plan plan;
  parsePlanOpIdArgsChildren(m, &plan, parsePlan);
  return plan;
}

zarvo::db::ProfiledPlan parseProfile(const dbtype::Map& m) {
  zarvo::db::ProfiledPlan plan;
  // Passing parseProfile itself makes the children profiled plans too, with counters of their own.
  parsePlanOpIdArgsChildren(m, &plan, parseProfile);
  plan.DbHits = IntOr(m, "dbHits");
  plan.Records = IntOr(m, "rows");
  // Of another kind these are not valid input; they count as not sent.
  plan.PageCacheMisses = IntOr(m, "pageCacheMisses");
  plan.PageCacheHits = IntOr(m, "pageCacheHits");
  plan.Time = IntOr(m, "time");
  if (const double* ratio = Entry<double>(m, "pageCacheHitRatio")) plan.PageCacheHitRatio = *ratio;
  return plan;
}

std::vector<zarvo::db::Notification> parseNotifications(const dbtype::List& l) {
  std::vector<zarvo::db::Notification> out;
  for (const dbtype::Value& v : l) {
    if (const dbtype::Map* m = v.As<dbtype::Map>()) out.push_back(parseNotification(*m));
  }
  return out;
}

zarvo::db::Notification parseNotification(const dbtype::Map& m) {
  zarvo::db::Notification n;
  n.Code = TextOr(m, "code");
  n.Description = TextOr(m, "description");
  n.Severity = TextOr(m, "severity");
  n.Category = TextOr(m, "category");
  n.Title = TextOr(m, "title");
  if (const dbtype::Map* pos = Entry<dbtype::Map>(m, "position")) {
    n.Position = parseInputPosition(*pos);
  }
  return n;
}

std::vector<zarvo::db::GqlStatusObject> parseGqlStatusObjects(const dbtype::List& l) {
  std::vector<zarvo::db::GqlStatusObject> out;
  for (const dbtype::Value& v : l) {
    if (const dbtype::Map* m = v.As<dbtype::Map>()) out.push_back(parseGqlStatusObject(*m));
  }
  return out;
}

zarvo::db::GqlStatusObject parseGqlStatusObject(const dbtype::Map& m) {
  zarvo::db::GqlStatusObject s;
  s.GqlStatus = TextOr(m, "gql_status");
  s.StatusDescription = TextOr(m, "status_description");
  s.Title = TextOr(m, "title");
  s.Description = TextOr(m, "description");
  if (const std::string* code = Entry<std::string>(m, "zarvo_code")) {
    s.Code = *code;
    // The presence of a text decides, not its content: an empty "zarvo_code" still marks a
    // notification.
    s.IsNotification = true;
  }
  s.DiagnosticRecord = DefaultDiagnosticRecord();
  if (const dbtype::Map* record = Entry<dbtype::Map>(m, "diagnostic_record")) {
    // Assigning, not just inserting, lets the server win: a "CURRENT_SCHEMA" of "/db" replaces
    // "/", while defaults it does not send remain.
    for (const auto& [k, v] : *record) s.DiagnosticRecord.insert_or_assign(k, v);
    if (const dbtype::Map* pos = Entry<dbtype::Map>(*record, "_position")) {
      // Without a position map the field stays unset; an empty map sets it to a position of zeros.
      s.Position = parseInputPosition(*pos);
    }
    s.Classification = TextOr(*record, "_classification");
    s.Severity = TextOr(*record, "_severity");
  }
  return s;
}

zarvo::db::InputPosition parseInputPosition(const dbtype::Map& m) {
  zarvo::db::InputPosition p;
  p.Column = IntOr(m, "column");
  p.Line = IntOr(m, "line");
  p.Offset = IntOr(m, "offset");
  return p;
}

}  // namespace zarvo::internal::vask
