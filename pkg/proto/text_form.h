#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace agent::proto {

// The message in the protocol-buffer text format on one line, for log records, e.g.
// `name: "hub" version: "5.1.0"`. Texts are written as they are when every text of the
// message is well-formed UTF-8; otherwise every non-ASCII byte is escaped, so the result is
// always well-formed.
std::string TextForm(const google::protobuf::Message& msg);

}  // namespace agent::proto
