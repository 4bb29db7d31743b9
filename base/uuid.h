#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace base {

// A fresh random (version 4) UUID as lower-case text, e.g. "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
std::string NewUUID();

// The text form of 16 raw bytes.
std::string UUIDText(const std::array<uint8_t, 16>& bytes);

}  // namespace base
