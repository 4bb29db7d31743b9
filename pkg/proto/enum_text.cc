/*
 * Looks a number up in the enum's runtime descriptor, falling back to its digits when undefined.
 */
#include "pkg/proto/enum_text.h"

namespace agent::proto {

std::string EnumText(const google::protobuf::EnumDescriptor* type, int value) {
  if (const google::protobuf::EnumValueDescriptor* v = type->FindValueByNumber(value)) {
    return v->name();
  }
  return std::to_string(value);
}

}  // namespace agent::proto
