// The update public key setting: read from the file and the environment, checked by Validate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "pkg/config/config.h"
#include "pkg/config/config_fixture_test.h"

namespace agent::config {
namespace {

using ::testing::StartsWith;

// "Ed", an 8-byte key id and 32 key bytes, invented for these tests.
constexpr char kKey[] = "RWR2YXNrLTchIWhlbG1peCB1cGRhdGUga2V5IGZvciB0ZXN0cyAwMDAx";

Config Valid() {
  Config cfg;
  cfg.Server.Address = "192.0.2.10:443";
  cfg.Token.URL = "https://192.0.2.10/token";
  cfg.Token.ClientID = "id";
  cfg.Token.ClientSecret = "secret";
  return cfg;
}

class UpdateKeyTest : public ConfigFixture {};

TEST_F(UpdateKeyTest, FileAndEnvironment) {
  Config cfg;
  ASSERT_EQ(DecodeYAML(std::string("updatePublicKey: ") + kKey + "\n", &cfg), nullptr);
  EXPECT_EQ(cfg.UpdatePublicKey, kKey);
  setenv("CONFIG_UPDATE_PUBLIC_KEY", "RWQ-from-env", 1);
  ASSERT_EQ(LoadFromEnv(&cfg), nullptr);
  EXPECT_EQ(cfg.UpdatePublicKey, "RWQ-from-env");
}

TEST_F(UpdateKeyTest, ValidationNamesTheSetting) {
  const struct {
    std::string key;
    std::string error;  // "" for success
  } cases[] = {
      {"", ""},
      {kKey, ""},
      {"RWR2YXNr!", "public key: invalid base64"},
      {"RWR2YXNrLTchIWhl", "public key: 12 bytes instead of 42"},
      // A prehashed signature's algorithm is no key's.
      {"RUR2YXNrLTchIWhlbG1peCB1cGRhdGUga2V5IGZvciB0ZXN0cyAwMDAx",
       "public key: unsupported algorithm \"ED\""},
  };
  for (const auto& c : cases) {
    Config cfg = Valid();
    cfg.UpdatePublicKey = c.key;
    base::Error err = cfg.Validate();
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << c.key << ": " << err.Message();
      continue;
    }
    ASSERT_NE(err, nullptr) << c.key;
    EXPECT_EQ(err.Message(),
              "invalid update public key (updatePublicKey / CONFIG_UPDATE_PUBLIC_KEY): " + c.error);
  }
}

}  // namespace
}  // namespace agent::config
