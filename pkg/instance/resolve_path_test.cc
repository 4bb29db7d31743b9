/*
 * Runs a table of values and roots through resolvePath, covering relative values, which are joined
 * and cleaned, and absolute ones, which come back as written.
 */
#include "pkg/instance/resolve_path.h"

#include <string>

#include "gtest/gtest.h"

namespace agent::instance {
namespace {

TEST(ResolvePathTest, RelativeUnderTheRootAbsoluteUnchanged) {
  // The last row climbs three levels from a root two levels deep and stops at "/".
  const struct {
    std::string value, root, want;
  } cases[] = {
      {"data", "/opt/zarvo", "/opt/zarvo/data"},
      {"transactions", "/opt/zarvo/data", "/opt/zarvo/data/transactions"},
      {"/var/log/zarvo", "/opt/zarvo", "/var/log/zarvo"},
      // Absolute values are kept as written, not cleaned.
      {"/var//metrics/", "/opt/zarvo", "/var//metrics/"},
      {"../shared/data", "/opt/zarvo", "/opt/shared/data"},
      {"./data/", "/opt/zarvo/", "/opt/zarvo/data"},
      {"", "/opt//zarvo/", "/opt/zarvo"},
      {"", "", ""},
      {"data", "", "data"},
      {"../../..", "/opt/zarvo", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolvePath(c.value, c.root), c.want) << c.value << " under " << c.root;
  }
}

}  // namespace
}  // namespace agent::instance
