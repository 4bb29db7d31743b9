#pragma once

// The two text exposition formats on one scanner: the text format 0.0.4 and OpenMetrics.
//
// Hand-written: no Debian package decodes either format in C++. Both share the sample line
// (name, optional {label="value",...}, value, optional timestamp) and differ in what follows:
//   - text 0.0.4: comments other than "# HELP" and "# TYPE" are ignored; a timestamp is whole
//     milliseconds; families are merged by name wherever their samples appear; a family without
//     a TYPE line is untyped.
//   - OpenMetrics: "# UNIT" too; a family is named by its TYPE line (the family "x" holds the
//     samples "x_total" of a counter); "_created" samples are ignored; a timestamp is seconds
//     with an optional fraction; exemplars (" # {...} v") are skipped; a family's lines are
//     contiguous; the body must end with "# EOF", else it was cut short.
// The whole body is scanned at the first Decode, so a malformed line anywhere fails the read
// before any family is handed out.

#include <memory>
#include <string_view>

#include "pkg/exposition/decoder.h"

namespace agent::exposition {

enum class TextDialect { kPrometheus, kOpenMetrics };

std::unique_ptr<Decoder> NewTextDecoder(std::string_view body, TextDialect dialect);

}  // namespace agent::exposition
