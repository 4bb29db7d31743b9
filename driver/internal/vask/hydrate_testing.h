#pragma once

// Helpers shared by the decoder's tests and its fuzz target: messages written by hand, decoded
// from exactly sized heap blocks (so ASan sees any read past the end), and the fuzz target's
// input form (one configuration byte, then the message).

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/internal/tuplex/test_bytes_testing.h"
#include "driver/internal/vask/hydrator.h"

namespace zarvo::internal::vask::testing {

using tuplex::testing::Cat;
using tuplex::testing::Hex;
using tuplex::testing::ToHex;
using Bytes = std::vector<uint8_t>;

// A text of up to 255 bytes: its marker (0x80 + length up to 15, else D0 and a length byte) and
// its bytes.
inline Bytes S(std::string_view text) {
  assert(text.size() <= 255);
  Bytes out;
  if (text.size() <= 15) {
    out.push_back(static_cast<uint8_t>(0x80 + text.size()));
  } else {
    out = {0xD0, static_cast<uint8_t>(text.size())};
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// A RECORD (B1 71) holding a list of the given values, each already encoded.
inline Bytes Rec(std::initializer_list<Bytes> values) {
  assert(values.size() <= 15);
  Bytes out{0xB1, 0x71, static_cast<uint8_t>(0x90 + values.size())};
  for (const Bytes& v : values) out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Decodes `msg` from a heap block of exactly its size.
inline base::Result<Message> HydrateExact(hydrator& h, const Bytes& msg) {
  const auto block = std::make_unique<uint8_t[]>(msg.size());
  std::copy(msg.begin(), msg.end(), block.get());
  return h.hydrate({block.get(), msg.size()});
}

// The fuzz target's configuration byte: bits 0-1 pick the major version (3, 4, 5, 5), bit 2
// sets useUtc.
inline uint8_t FuzzConfig(int major, bool use_utc) {
  return static_cast<uint8_t>((major == 3 ? 0 : major == 4 ? 1 : 2) | (use_utc ? 4 : 0));
}
inline int FuzzMajor(uint8_t config) {
  constexpr int kMajors[] = {3, 4, 5, 5};
  return kMajors[config & 3];
}
inline bool FuzzUseUtc(uint8_t config) { return (config & 4) != 0; }

// With VASK_FUZZ_SEED_DIR set, writes the message as a seed of the fuzz target, named after the
// case. This is how fuzz/corpus/vask_hydrate was made from the golden vectors.
inline void MaybeWriteSeed(std::string_view name, int major, bool use_utc, const Bytes& msg) {
  const char* dir = std::getenv("VASK_FUZZ_SEED_DIR");
  if (dir == nullptr) return;
  std::string file(name);
  for (char& c : file) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  std::ofstream out(std::string(dir) + "/" + file, std::ios::binary);
  const char config = static_cast<char>(FuzzConfig(major, use_utc));
  out.write(&config, 1);
  out.write(reinterpret_cast<const char*>(msg.data()), static_cast<std::streamsize>(msg.size()));
}

}  // namespace zarvo::internal::vask::testing
