// Randomized round trips over generated nested values, and every cut-short encoding of them.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/internal/tuplex/errors.h"
#include "driver/internal/tuplex/test_bytes_testing.h"
#include "driver/internal/tuplex/value_tree_testing.h"
#include "gtest/gtest.h"

namespace zarvo::internal::tuplex {
namespace {

using testing::Value;

TEST(RoundTrip, RandomNestedValues) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    testing::RandomValues gen(seed);
    const Value value = gen.Make(4);
    base::Error err;
    const std::vector<std::uint8_t> bytes = testing::PackToBytes(value, &err);
    ASSERT_FALSE(err) << err.Message();

    Unpacker u;
    u.Reset(bytes);
    Value back;
    ASSERT_TRUE(testing::UnpackValue(u, &back));
    ASSERT_FALSE(u.Err) << u.Err.Message();
    EXPECT_EQ(u.Remaining(), 0u);
    ASSERT_TRUE(testing::Equal(back, value)) << testing::ToHex(bytes);
    // The shortest forms make the encoding canonical: packing again gives the same bytes.
    EXPECT_EQ(testing::PackToBytes(back), bytes);
  }
}

// Every strict prefix of a value's encoding is missing bytes that the value needs, and all
// bytes before the cut are valid, so the first error must be the IoError, with no read outside
// the prefix.
TEST(RoundTrip, EveryPrefixFailsWithIoError) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    testing::RandomValues gen(seed * 7919);
    const std::vector<std::uint8_t> bytes = testing::PackToBytes(gen.Make(3));
    if (bytes.size() > 4096) continue;  // quadratic below; small values cover every form
    for (size_t n = 0; n < bytes.size(); ++n) {
      std::unique_ptr<std::uint8_t[]> prefix(new std::uint8_t[n]);
      if (n) std::memcpy(prefix.get(), bytes.data(), n);
      Unpacker u;
      u.Reset(std::span<const std::uint8_t>(prefix.get(), n));
      Value v;
      // Once the cut is met the walk may read garbage and give up; only the error matters.
      testing::UnpackValue(u, &v);
      ASSERT_NE(base::As<IoError>(u.Err), nullptr) << "prefix of " << n << " bytes";
      ASSERT_LE(u.Remaining(), n);
    }
  }
}

}  // namespace
}  // namespace zarvo::internal::tuplex
