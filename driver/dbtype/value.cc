#include "driver/dbtype/value.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <vector>

#include "base/fmt.h"

namespace zarvo::dbtype {
namespace {

// One piece of text still to write: a value, the entries of a map, or fixed text. Pieces are
// taken from the back, so a container pushes its parts in reverse.
struct Piece {
  const Value* value = nullptr;
  const Map* map = nullptr;
  std::string_view text;
};

void PushMap(const Map& m, std::vector<Piece>& todo) {
  todo.push_back({.text = "]"});
  std::vector<const Map::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& kv : m) entries.push_back(&kv);
  // Keys print in byte order whatever order the map keeps.
  const auto byKey = [](const auto* a, const auto* b) { return a->first < b->first; };
  if (!std::is_sorted(entries.begin(), entries.end(), byKey)) {
    std::stable_sort(entries.begin(), entries.end(), byKey);
  }
  for (size_t i = entries.size(); i-- > 0;) {
    todo.push_back({.value = &entries[i]->second});
    todo.push_back({.text = ":"});
    todo.push_back({.text = entries[i]->first});
    if (i > 0) todo.push_back({.text = " "});
  }
  todo.push_back({.text = "map["});
}

// A node's or relationship's fields before its properties, as "{f1 f2 ... ".
std::string NodeHead(const Node& n) {
  return base::Sprintf("{%v %v %v ", n.Id, n.ElementId, n.Labels);
}
std::string RelationshipHead(const Relationship& r) {
  return base::Sprintf("{%v %v %v %v %v %v %v ", r.Id, r.ElementId, r.StartId, r.StartElementId,
                       r.EndId, r.EndElementId, r.Type);
}

}  // namespace

std::string Value::String() const {
  std::string out;
  std::vector<Piece> todo{{.value = this}};
  // Heads of graph values are made as they are reached; they must outlive their pieces.
  std::deque<std::string> heads;
  while (!todo.empty()) {
    const Piece p = todo.back();
    todo.pop_back();
    if (p.map != nullptr) {
      PushMap(*p.map, todo);
      continue;
    }
    if (p.value == nullptr) {
      out += p.text;
      continue;
    }
    const Value& v = *p.value;
    switch (v.kind()) {
      case Kind::kNull:
        out += "<nil>";
        break;
      case Kind::kList: {
        const List& l = *v.As<List>();
        out += '[';
        todo.push_back({.text = "]"});
        for (size_t i = l.size(); i-- > 0;) {
          todo.push_back({.value = &l[i]});
          if (i > 0) todo.push_back({.text = " "});
        }
        break;
      }
      case Kind::kMap:
        PushMap(*v.As<Map>(), todo);
        break;
      case Kind::kNode: {
        const Node& n = *v.As<Node>();
        out += NodeHead(n);
        todo.push_back({.text = "}"});
        todo.push_back({.map = &n.Props});
        break;
      }
      case Kind::kRelationship: {
        const Relationship& r = *v.As<Relationship>();
        out += RelationshipHead(r);
        todo.push_back({.text = "}"});
        todo.push_back({.map = &r.Props});
        break;
      }
      case Kind::kPath: {
        // "{[node node] [rel rel]}", each node and relationship as "{fields map[...]}".
        const Path& path = *v.As<Path>();
        out += "{[";
        todo.push_back({.text = "]}"});
        for (size_t i = path.Relationships.size(); i-- > 0;) {
          todo.push_back({.text = "}"});
          todo.push_back({.map = &path.Relationships[i].Props});
          heads.push_back(RelationshipHead(path.Relationships[i]));
          if (i > 0) heads.back().insert(0, " ");
          todo.push_back({.text = heads.back()});
        }
        todo.push_back({.text = "] ["});
        for (size_t i = path.Nodes.size(); i-- > 0;) {
          todo.push_back({.text = "}"});
          todo.push_back({.map = &path.Nodes[i].Props});
          heads.push_back(NodeHead(path.Nodes[i]));
          if (i > 0) heads.back().insert(0, " ");
          todo.push_back({.text = heads.back()});
        }
        break;
      }
      default:
        v.Visit([&out](const auto& alt) {
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(alt)>, std::monostate>) {
            out += base::Sprintf("%v", alt);
          }
        });
    }
  }
  return out;
}

}  // namespace zarvo::dbtype
