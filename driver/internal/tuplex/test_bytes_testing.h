#pragma once

// Small helpers for writing expected byte sequences in tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::internal::tuplex::testing {

// Bytes from hex pairs separated by blanks: "C9 00 80".
inline std::vector<std::uint8_t> Hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<std::uint8_t> Repeat(size_t n, std::uint8_t b) {
  return std::vector<std::uint8_t>(n, b);
}

// Bytes as hex pairs, for failure messages (long inputs are cut).
inline std::string ToHex(const std::vector<std::uint8_t>& b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size() && i < 64; ++i) {
    if (i) out += ' ';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  if (b.size() > 64) out += " ... (" + std::to_string(b.size()) + " bytes)";
  return out;
}

}  // namespace zarvo::internal::tuplex::testing
