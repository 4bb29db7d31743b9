#pragma once

// The graph values a query can return: nodes, relationships and paths. Their properties are
// values, so Value must be complete wherever one of these is copied or compared; including
// this header brings it in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fmt_value.h"
#include "driver/dbtype/value_fwd.h"

namespace zarvo::dbtype {

struct Node {
  int64_t Id = 0;         // the server's numeric id
  std::string ElementId;  // the server's element id (the decimal Id on older servers)
  std::vector<std::string> Labels;
  Map Props;

  int64_t GetId() const { return Id; }
  const std::string& GetElementId() const { return ElementId; }
  const Map& GetProperties() const { return Props; }

  // For base::Sprintf: "%v" prints "{1 4:a:1 [A] map[k:v]}".
  auto FmtFields() const {
    return base::Fields("Id", Id, "ElementId", ElementId, "Labels", Labels, "Props", Props);
  }
  static constexpr std::string_view kFmtTypeName = "dbtype.Node";

  friend bool operator==(const Node&, const Node&);
};

struct Relationship {
  int64_t Id = 0;
  std::string ElementId;
  int64_t StartId = 0;
  std::string StartElementId;
  int64_t EndId = 0;
  std::string EndElementId;
  std::string Type;
  Map Props;

  int64_t GetId() const { return Id; }
  const std::string& GetElementId() const { return ElementId; }
  const Map& GetProperties() const { return Props; }

  auto FmtFields() const {
    return base::Fields("Id", Id, "ElementId", ElementId, "StartId", StartId, "StartElementId",
                        StartElementId, "EndId", EndId, "EndElementId", EndElementId, "Type", Type,
                        "Props", Props);
  }
  static constexpr std::string_view kFmtTypeName = "dbtype.Relationship";

  friend bool operator==(const Relationship&, const Relationship&);
};

// A walk through the graph: every node on it, and the relationships in walk order.
struct Path {
  std::vector<Node> Nodes;
  std::vector<Relationship> Relationships;

  auto FmtFields() const { return base::Fields("Nodes", Nodes, "Relationships", Relationships); }
  static constexpr std::string_view kFmtTypeName = "dbtype.Path";

  friend bool operator==(const Path&, const Path&);
};

}  // namespace zarvo::dbtype

#include "driver/dbtype/value.h"  // IWYU pragma: export
