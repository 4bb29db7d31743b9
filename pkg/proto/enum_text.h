#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/generated_enum_util.h>

#include <string>

namespace agent::proto {

// The name of value in the enum described by type; a number that the enum does not define is
// written as its decimal digits (the generated *_Name functions give an empty text instead).
std::string EnumText(const google::protobuf::EnumDescriptor* type, int value);

// As above for a value of a generated enum: EnumText(CLEARED) is "CLEARED",
// EnumText(static_cast<Severity>(9)) is "9".
template <class E>
requires google::protobuf::is_proto_enum<E>::value std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace agent::proto
