/*
 * Rebuilds a walked path from separate nodes, relationships without ends, and index pairs.
 * buildPath makes one pass over the pairs, carrying the node reached from each step to the next,
 * so that node and the pair's node become the two ends of the new relationship. Each pair is
 * range-checked before it is used as a subscript, and a bad one ends the call with the error made
 * by PathError.
 */
#include "driver/internal/vask/path.h"

#include <utility>

#include "base/fmt.h"
#include "driver/db/errors.h"

namespace zarvo::internal::vask {
namespace {

base::Error PathError(std::string field, std::string text) {
  return base::MakeError<zarvo::db::ProtocolError>("path", std::move(field), std::move(text));
}

}  // namespace

base::Result<dbtype::Path> buildPath(std::vector<dbtype::Node> nodes, std::vector<relNode> rels,
                                     const std::vector<int64_t>& indices) {
  dbtype::Path path;
  if (indices.size() < 2) {
    path.Nodes = std::move(nodes);
    return path;
  }
  if (nodes.empty()) {
    return PathError("nodes", base::Sprintf("no nodes for %d indices", indices.size()));
  }
  const auto rel_count = static_cast<int64_t>(rels.size());
  const auto node_count = static_cast<int64_t>(nodes.size());
  path.Relationships.reserve(indices.size() / 2);
  size_t current = 0;
  // The bound i + 1 keeps the read of the second index inside the vector.
  for (size_t i = 0; i + 1 < indices.size(); i += 2) {
    const int64_t r = indices[i];
    const int64_t n = indices[i + 1];
    // Compared before any negation, so the lowest integer cannot overflow.
    if (r == 0 || r > rel_count || r < -rel_count) {
      return PathError("indices", base::Sprintf("relationship index %d out of range for %d "
                                                "relationships",
                                                r, rel_count));
    }
    if (n < 0 || n >= node_count) {
      return PathError("indices",
                       base::Sprintf("node index %d out of range for %d nodes", n, node_count));
    }
    // With r = -2, going from node 0 to n = 1, this picks rels[1], and the relationship starts at
    // node 1 and ends at node 0.
    const relNode& rn = rels[static_cast<size_t>(r > 0 ? r : -r) - 1];
    const dbtype::Node& from = nodes[current];
    const dbtype::Node& to = nodes[static_cast<size_t>(n)];
    const dbtype::Node& start = r > 0 ? from : to;
    const dbtype::Node& end = r > 0 ? to : from;
    // Fields are copied, not moved, because a walk may use the same relationship or node again.
    dbtype::Relationship& rel = path.Relationships.emplace_back();
    rel.Id = rn.id;
    rel.ElementId = rn.elementId;
    rel.StartId = start.Id;
    rel.StartElementId = start.ElementId;
    rel.EndId = end.Id;
    rel.EndElementId = end.ElementId;
    rel.Type = rn.name;
    rel.Props = rn.props;
    current = static_cast<size_t>(n);
  }
  // Moved only after the loop, whose references point into nodes.
  path.Nodes = std::move(nodes);
  return path;
}

}  // namespace zarvo::internal::vask
