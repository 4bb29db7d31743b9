/*
 * Checks line extraction on literal texts with different line endings, then the build's own
 * manifest and platform words against values fixed at compile time.
 */
#include "pkg/manifest/manifest.h"

#include <regex>

#include "gtest/gtest.h"

namespace agent::manifest {
namespace {

TEST(ManifestTest, LinesWithLfOrCrLf) {
  const struct {
    std::string text, version, revision;
  } cases[] = {
      {"1.15.8\nabc123\n", "1.15.8", "abc123"},
      {"1.15.8\r\nabc123\r\n", "1.15.8", "abc123"},
      {"1.15.8\r\nabc123", "1.15.8", "abc123"},
      {"1.15.8", "1.15.8", ""},
      {"1.15.8\n", "1.15.8", ""},
      {"", "", ""},
      {"\nabc", "", "abc"},
      {"a\rb\nc\r", "a\rb", "c\r"},  // a lone CR is not a line end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ManifestLine(c.text, 1), c.version) << c.text;
    EXPECT_EQ(ManifestLine(c.text, 2), c.revision) << c.text;
  }
}

TEST(ManifestTest, TheBuildsOwnManifest) {
  EXPECT_EQ(BuildVersion(), AGENT_PROJECT_VERSION);
  const std::string revision = GitRevision();
  // regex_match has to cover the whole string, so a leftover CR or a shortened id fails here.
  EXPECT_TRUE(revision.empty() || std::regex_match(revision, std::regex("[0-9a-f]{40}")))
      << revision;
}

TEST(ManifestTest, BuildPlatformIsTheOperatingSystemAndArchitectureWords) {
#if defined(__x86_64__)
  EXPECT_EQ(BuildPlatform(), "linux/amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(BuildPlatform(), "linux/arm64");
#else
  // Other architectures skip, since there is no literal to compare with.
  GTEST_SKIP() << "no expectation for this architecture";
#endif
}

}  // namespace
}  // namespace agent::manifest
