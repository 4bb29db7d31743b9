/*
 * Compares graph values member by member, so two copies of one node with the same ids but
 * different properties are unequal.
 */
#include "driver/dbtype/graph.h"

namespace zarvo::dbtype {

bool operator==(const Node& a, const Node& b) {
  // Labels are compared as a list, so their order counts: [A, B] differs from [B, A].
  return a.Id == b.Id && a.ElementId == b.ElementId && a.Labels == b.Labels && a.Props == b.Props;
}

bool operator==(const Relationship& a, const Relationship& b) {
  return a.Id == b.Id && a.ElementId == b.ElementId && a.StartId == b.StartId &&
         a.StartElementId == b.StartElementId && a.EndId == b.EndId &&
         a.EndElementId == b.EndElementId && a.Type == b.Type && a.Props == b.Props;
}

bool operator==(const Path& a, const Path& b) {
  return a.Nodes == b.Nodes && a.Relationships == b.Relationships;
}

}  // namespace zarvo::dbtype
