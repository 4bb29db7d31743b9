// The walks over nested values (copy, destruction, equality) with a work list on the heap.
// Each step handles one container and leaves its nested containers to the list, so the
// thread's stack holds a few frames whatever the depth.

#include <utility>
#include <vector>

#include "driver/dbtype/value.h"

namespace zarvo::dbtype {

class ValueWalk {
 public:
  static bool Nests(const Value& v) { return Value::MayNest(v.kind()); }

  // Calls f on every value `v` holds directly: list elements, map values, the properties of a
  // node or relationship, and those of every node and relationship on a path.
  template <class V, class F>
  static void ForEachChild(V& v, F&& f) {
    switch (v.kind()) {
      case Kind::kList:
        for (auto& e : *v.template AsImpl<List>(&v.v_)) f(e);
        return;
      case Kind::kMap:
        for (auto& [k, e] : *v.template AsImpl<Map>(&v.v_)) f(e);
        return;
      case Kind::kNode:
        for (auto& [k, e] : v.template AsImpl<Node>(&v.v_)->Props) f(e);
        return;
      case Kind::kRelationship:
        for (auto& [k, e] : v.template AsImpl<Relationship>(&v.v_)->Props) f(e);
        return;
      case Kind::kPath: {
        auto* p = v.template AsImpl<Path>(&v.v_);
        for (auto& n : p->Nodes) {
          for (auto& [k, e] : n.Props) f(e);
        }
        for (auto& r : p->Relationships) {
          for (auto& [k, e] : r.Props) f(e);
        }
        return;
      }
      default:
        return;
    }
  }

  // A nested value still to copy into its place in the new tree.
  struct CopyJob {
    const Value* src;
    Value* dst;
  };

  // Copies the entries of `src` into `dst`; nested values become null places and jobs.
  static void CopyMap(const Map& src, Map& dst, std::vector<CopyJob>& jobs) {
    for (const auto& [k, e] : src) {
      auto [it, added] = dst.emplace(k, Nests(e) ? Value() : e);
      if (Nests(e)) jobs.push_back({&e, &it->second});
    }
  }
  static Node CopyNode(const Node& n, std::vector<CopyJob>& jobs) {
    Node out{.Id = n.Id, .ElementId = n.ElementId, .Labels = n.Labels, .Props = {}};
    CopyMap(n.Props, out.Props, jobs);
    return out;
  }
  static Relationship CopyRelationship(const Relationship& r, std::vector<CopyJob>& jobs) {
    Relationship out = {.Id = r.Id,
                        .ElementId = r.ElementId,
                        .StartId = r.StartId,
                        .StartElementId = r.StartElementId,
                        .EndId = r.EndId,
                        .EndElementId = r.EndElementId,
                        .Type = r.Type,
                        .Props = {}};
    CopyMap(r.Props, out.Props, jobs);
    return out;
  }

  // Makes `dst` (null) a copy of `src` one level deep. The places of nested values are null and
  // listed in `jobs`; they stay where they are when the new container moves into `dst`.
  static void CopyOneLevel(const Value& src, Value& dst, std::vector<CopyJob>& jobs) {
    switch (src.kind()) {
      case Kind::kList: {
        const List& l = *src.As<List>();
        List out;
        out.reserve(l.size());
        for (const Value& e : l) {
          if (Nests(e)) {
            out.emplace_back();
            jobs.push_back({&e, &out.back()});
          } else {
            out.push_back(e);
          }
        }
        dst.v_ = std::move(out);
        return;
      }
      case Kind::kMap: {
        Map out;
        CopyMap(*src.As<Map>(), out, jobs);
        dst.v_ = std::move(out);
        return;
      }
      case Kind::kNode:
        dst.v_ = internal::Box<Node>(CopyNode(*src.As<Node>(), jobs));
        return;
      case Kind::kRelationship:
        dst.v_ = internal::Box<Relationship>(CopyRelationship(*src.As<Relationship>(), jobs));
        return;
      case Kind::kPath: {
        const Path& p = *src.As<Path>();
        Path out;
        out.Nodes.reserve(p.Nodes.size());
        out.Relationships.reserve(p.Relationships.size());
        for (const Node& n : p.Nodes) out.Nodes.push_back(CopyNode(n, jobs));
        for (const Relationship& r : p.Relationships) {
          out.Relationships.push_back(CopyRelationship(r, jobs));
        }
        dst.v_ = internal::Box<Path>(std::move(out));
        return;
      }
      default:
        dst.v_ = src.v_;  // holds no values
        return;
    }
  }

  static bool SameMapKeys(const Map& a, const Map& b,
                          std::vector<std::pair<const Value*, const Value*>>& pairs) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, e] : a) {
      auto it = b.find(k);
      if (it == b.end()) return false;
      pairs.emplace_back(&e, &it->second);
    }
    return true;
  }
  static bool SameNode(const Node& a, const Node& b,
                       std::vector<std::pair<const Value*, const Value*>>& pairs) {
    return a.Id == b.Id && a.ElementId == b.ElementId && a.Labels == b.Labels &&
           SameMapKeys(a.Props, b.Props, pairs);
  }
  static bool SameRelationship(const Relationship& a, const Relationship& b,
                               std::vector<std::pair<const Value*, const Value*>>& pairs) {
    return a.Id == b.Id && a.ElementId == b.ElementId && a.StartId == b.StartId &&
           a.StartElementId == b.StartElementId && a.EndId == b.EndId &&
           a.EndElementId == b.EndElementId && a.Type == b.Type &&
           SameMapKeys(a.Props, b.Props, pairs);
  }

  static bool Equal(const Value& a, const Value& b) {
    if (!Nests(a) || a.kind() != b.kind()) return a.v_ == b.v_;
    std::vector<std::pair<const Value*, const Value*>> pairs{{&a, &b}};
    while (!pairs.empty()) {
      const auto [x, y] = pairs.back();
      pairs.pop_back();
      if (x->kind() != y->kind()) return false;
      switch (x->kind()) {
        case Kind::kList: {
          const List& l = *x->As<List>();
          const List& m = *y->As<List>();
          if (l.size() != m.size()) return false;
          for (size_t i = 0; i < l.size(); ++i) pairs.emplace_back(&l[i], &m[i]);
          break;
        }
        case Kind::kMap:
          if (!SameMapKeys(*x->As<Map>(), *y->As<Map>(), pairs)) return false;
          break;
        case Kind::kNode:
          if (!SameNode(*x->As<Node>(), *y->As<Node>(), pairs)) return false;
          break;
        case Kind::kRelationship:
          if (!SameRelationship(*x->As<Relationship>(), *y->As<Relationship>(), pairs)) {
            return false;
          }
          break;
        case Kind::kPath: {
          const Path& p = *x->As<Path>();
          const Path& q = *y->As<Path>();
          if (p.Nodes.size() != q.Nodes.size() ||
              p.Relationships.size() != q.Relationships.size()) {
            return false;
          }
          for (size_t i = 0; i < p.Nodes.size(); ++i) {
            if (!SameNode(p.Nodes[i], q.Nodes[i], pairs)) return false;
          }
          for (size_t i = 0; i < p.Relationships.size(); ++i) {
            if (!SameRelationship(p.Relationships[i], q.Relationships[i], pairs)) return false;
          }
          break;
        }
        default:
          if (!(x->v_ == y->v_)) return false;
      }
    }
    return true;
  }
};

void Value::CopyFrom(const Value& o) {
  if (!MayNest(o.kind())) {
    v_ = o.v_;
    return;
  }
  std::vector<ValueWalk::CopyJob> jobs;
  ValueWalk::CopyOneLevel(o, *this, jobs);
  while (!jobs.empty()) {
    const ValueWalk::CopyJob job = jobs.back();
    jobs.pop_back();
    ValueWalk::CopyOneLevel(*job.src, *job.dst, jobs);
  }
}

void Value::ReleaseNested() noexcept {
  bool nested = false;
  ValueWalk::ForEachChild(*this, [&](Value& c) { nested = nested || MayNest(c.kind()); });
  if (!nested) return;
  // Every nested container moves to the list before its holder goes, so each one is destroyed
  // with only plain values left in it.
  std::vector<Value> pending;
  const auto take = [&pending](Value& v) {
    ValueWalk::ForEachChild(v, [&pending](Value& c) {
      if (MayNest(c.kind())) pending.push_back(std::move(c));
    });
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

bool Value::Equal(const Value& a, const Value& b) { return ValueWalk::Equal(a, b); }

}  // namespace zarvo::dbtype
