#pragma once

// Decoders of the metrics exposition formats: each reads a whole response body and hands out
// its metric families one at a time, in our own schema's MetricFamily (metrics.proto).
//
//   auto decoder = exposition::NewDecoder(body, exposition::FormatOf(content_type));
//   exposition::MetricFamily family;
//   for (;;) {
//     base::Result<bool> more = decoder->Decode(family);
//     if (!more) return more.error();  // the body is malformed
//     if (!*more) break;               // the end of the body
//     ...
//   }

#include <memory>
#include <string_view>

#include "base/result.h"
#include "pkg/exposition/metrics.pb.h"

namespace agent::exposition {

enum class Format {
  kText,            // the text exposition format 0.0.4
  kOpenMetrics,     // the OpenMetrics text format, any version
  kProtoDelimited,  // MetricFamily messages, each after its length as a varint
};

// The format a response's Content-Type names: the delimited protocol-buffer format for
// "application/vnd.google.protobuf" with "proto=io.prometheus.client.MetricFamily" and
// "encoding=delimited", the OpenMetrics format for "application/openmetrics-text", and the text
// format for anything else (an empty or malformed type included).
Format FormatOf(std::string_view content_type);

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Replaces `family` with the next family of the body. False at the end of the body; an error
  // when the body is malformed (the decoder is then finished: later calls repeat the error).
  virtual base::Result<bool> Decode(MetricFamily& family) = 0;
};

// A decoder of `body` in `format`. The body must outlive the decoder.
std::unique_ptr<Decoder> NewDecoder(std::string_view body, Format format);

// The largest protocol-buffer family the delimited decoder accepts.
inline constexpr size_t kMaxDelimitedMessage = 16 << 20;

}  // namespace agent::exposition
