// Feeds arbitrary bytes to the value decoder. Two modes, chosen by the first byte:
// - walk: reads the rest as values; when it decodes without error, packing the values again
//   must give bytes that decode to the same values and pack to themselves (canonical form);
// - script: the next byte gives the length of an operation script that is run against the
//   remaining bytes in any order, including operations that do not fit the announced kind.
// Either way the first error must stick, the read position must stay inside the message, and a
// float read after an error must be the error NaN.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/internal/tuplex/packer.h"
#include "driver/internal/tuplex/unpacker.h"
#include "driver/internal/tuplex/value_tree_testing.h"

namespace {

using zarvo::internal::tuplex::Packer;
using zarvo::internal::tuplex::Unpacker;
namespace testing = zarvo::internal::tuplex::testing;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Walk(std::span<const std::uint8_t> msg) {
  Unpacker u;
  u.Reset(msg);
  std::vector<testing::Value> values;
  while (u.Remaining() > 0 && !u.Err) {
    if (!testing::UnpackValue(u, &values.emplace_back(), 32)) return;
  }
  Check(u.Remaining() <= msg.size());
  if (u.Err) return;

  Packer p;
  p.Begin({});
  for (const testing::Value& v : values) testing::PackValue(p, v);
  auto [packed, err] = p.End();
  // Decoded values always fit the encoding again.
  Check(!err);

  Unpacker again;
  again.Reset(packed);
  std::vector<testing::Value> back;
  while (again.Remaining() > 0) Check(testing::UnpackValue(again, &back.emplace_back(), 32));
  Check(!again.Err);
  Check(back.size() == values.size());
  for (size_t i = 0; i < back.size(); ++i) Check(testing::Equal(back[i], values[i]));

  Packer p2;
  p2.Begin({});
  for (const testing::Value& v : back) testing::PackValue(p2, v);
  Check(p2.End().first == packed);
}

void Script(std::span<const std::uint8_t> ops, std::span<const std::uint8_t> msg) {
  Unpacker u;
  u.Reset(msg);
  base::Error first;
  for (std::uint8_t op : ops) {
    switch (op % 10) {
      case 0:
        u.Next();
        break;
      case 1:
        u.Len();
        break;
      case 2:
        u.Int();
        break;
      case 3: {
        const double d = u.Float();
        if (u.Err) Check(std::bit_cast<std::uint64_t>(d) == 0x7FF8000000000001ULL);
        break;
      }
      case 4:
        u.StructTag();
        break;
      case 5:
        Check(u.String().size() <= msg.size());
        break;
      case 6: {
        const std::string_view v = u.StringView();
        Check(v.empty() || (reinterpret_cast<const std::uint8_t*>(v.data()) >= msg.data() &&
                            reinterpret_cast<const std::uint8_t*>(v.data()) + v.size() <=
                                msg.data() + msg.size()));
        break;
      }
      case 7:
        Check(u.ByteArray().size() <= msg.size());
        break;
      case 8:
        u.ByteArrayView();
        break;
      default:
        u.Bool();
        break;
    }
    Check(u.Remaining() <= msg.size());
    Check(u.Curr >= 0 && u.Curr <= 10);
    if (first) Check(u.Err == first);
    first = u.Err;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    Walk(in);
  } else if (!in.empty()) {
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    Script(in.subspan(1, n), in.subspan(1 + n));
  }
  return 0;
}
