#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string_view>

#include "base/error.h"

namespace agent::proto {

// Checks that every text field of msg, at any depth, holds well-formed UTF-8: singular,
// optional and repeated strings, map keys and values, oneof members and the fields of nested
// messages. Byte fields are not texts and are not checked, nor is data that msg keeps for
// field numbers it does not know. Returns the null error when all are valid, else an error
// naming the first bad field by its path from msg, e.g.
// "string field metric.metrics[0].labels.key contains invalid UTF-8".
//
// The C++ run time encodes a proto3 string without checking it, but the peer's decoder
// refuses the whole message, which ends the stream. A sender therefore checks each message
// first and drops one that fails, keeping the connection.
//
// Only reads msg, so several tasks may check one shared message at once.
base::Error CheckUtf8(const google::protobuf::Message& msg);

// The same check on an encoding of a message of `type` that the caller already holds (a
// sender checks the very bytes it is about to write, so each message is encoded once). The
// errors are CheckUtf8's; bytes that are not an encoding of `type` give
// "unable to read the encoding of <type>".
base::Error CheckUtf8Encoding(const google::protobuf::Descriptor* type, std::string_view encoded);

}  // namespace agent::proto
