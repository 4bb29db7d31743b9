#include "base/uuid.h"

#include <uuid/uuid.h>

namespace base {

std::string NewUUID() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

std::string UUIDText(const std::array<uint8_t, 16>& bytes) {
  char text[37];
  uuid_unparse_lower(bytes.data(), text);
  return std::string(text, 36);
}

}  // namespace base
