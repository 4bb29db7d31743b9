#pragma once

// Paths as the server sends them: the nodes, the relationships without their ends, and the
// walk as pairs of indices into both.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "driver/dbtype/value.h"

namespace zarvo::internal::vask {

// A relationship without its ends; it occurs only inside a path.
struct relNode {
  int64_t id = 0;
  std::string elementId;
  std::string name;  // the relationship type
  dbtype::Map props;
};

// Walks the indices in pairs (r, n) from the first node: r > 0 traverses relationship r
// (counting from 1) forwards, r < 0 relationship -r backwards, and n (counting from 0) is the
// next node. With fewer than two indices the path is the nodes alone. Indices come from the
// server: one outside the lists (r = 0 included), or indices with no nodes, give the
// ProtocolError of field "indices" (or "nodes") of message "path". The caller has checked that
// the number of indices is even.
base::Result<dbtype::Path> buildPath(std::vector<dbtype::Node> nodes, std::vector<relNode> rels,
                                     const std::vector<int64_t>& indices);

}  // namespace zarvo::internal::vask
