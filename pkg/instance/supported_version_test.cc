/*
 * Checks the version test against a minimum of 4.4 in two tables, one of well-formed texts and one
 * of texts that must give an error. The fixture redirects the process log into memory, so the
 * first table can compare the warning as well as the answer. The second table looks only at the
 * error text.
 */
#include "pkg/instance/supported_version.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::instance {
namespace {

// GoogleTest builds a new fixture for each test, so each starts with an empty log_. TearDown also
// runs after a failed ASSERT, which puts the former writer back for later tests.
class SupportedVersionTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = helpers::SetProcessWriter(log_); }
  void TearDown() override { helpers::SetProcessWriter(previous_); }

  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
};

TEST_F(SupportedVersionTest, AgainstMinimalFourFour) {
  const struct {
    const char* version;
    bool supported;
    const char* warning;  // the warning expected, or nullptr for none
  } cases[] = {
      {"5.26.0", true, nullptr},
      {"4.4-vyro", true, nullptr},
      {"4.4.12", true, nullptr},
      {"4.4.0-drop7", true, nullptr},
      {"5.3.0-rc.2-x", true, nullptr},
      {"5.3.0-", true, nullptr},     // the suffix may be empty after its dash
      {"2025.01.0", true, nullptr},  // calendar versions count by their year
      {"4.3.0", false,
       "unsupported Zarvo version used: 4.3.0. Only versions from 4.4.0 onwards are supported"},
      {"3.5.9", false,
       "unsupported Zarvo version used: 3.5.9. Only versions from 4.4.0 onwards are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // One log_ serves the whole table; without clearing it, the 4.3.0 warning would be counted
    // again for 3.5.9.
    log_->Clear();
    base::Result<bool> got = isSupportedVersion(c.version, 4, 4);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.supported);
    const auto warnings = log_->Records();
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty());
    } else {
      // The size is asserted first because indexing an empty list below would be undefined.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, helpers::Level::kWarn);
      EXPECT_EQ(warnings[0].message, c.warning);
    }
  }
}

// The first seven texts fail the pattern: "4.4-beta" does because only digits after a dot, or
// "-vyro", may follow the minor part. The last two match it but hold a 20-digit number, beyond
// int64_t, and so reach the separate major and minor parsing errors.
TEST_F(SupportedVersionTest, TextsThatAreNotVersionsFail) {
  const struct {
    const char* version;
    const char* error;
  } cases[] = {
      {"5", "unexpected Zarvo version schema: 5"},
      {"5.26", "unexpected Zarvo version schema: 5.26"},
      {"v5.26.0", "unexpected Zarvo version schema: v5.26.0"},
      {"5.26.0 ", "unexpected Zarvo version schema: 5.26.0 "},
      {"5.26.0-rc!", "unexpected Zarvo version schema: 5.26.0-rc!"},
      {"4.4-beta", "unexpected Zarvo version schema: 4.4-beta"},
      {"", "unexpected Zarvo version schema: "},
      {"99999999999999999999.1.0",
       "unexpected parsing error for major part of version 99999999999999999999.1.0"},
      {"5.99999999999999999999.0",
       "unexpected parsing error for minor part of version 5.99999999999999999999.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    base::Result<bool> got = isSupportedVersion(c.version, 4, 4);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace agent::instance
