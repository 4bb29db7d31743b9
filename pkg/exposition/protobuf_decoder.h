#pragma once

// The length-delimited protocol-buffer exposition format: MetricFamily messages, each after its
// length as a base-128 varint. A length must fit in the bytes left and under
// kMaxDelimitedMessage, so a hostile length never reserves memory.

#include <memory>
#include <string_view>

#include "pkg/exposition/decoder.h"

namespace agent::exposition {

std::unique_ptr<Decoder> NewProtobufDecoder(std::string_view body);

}  // namespace agent::exposition
