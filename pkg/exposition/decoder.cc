/*
 * Picks the decoder for a metrics body: FormatOf reduces a Content-Type value to a Format, and
 * NewDecoder builds the decoder for it. A media type or parameter set that matches nothing known,
 * an empty value included, falls back to Prometheus text instead of failing.
 */
#include "pkg/exposition/decoder.h"

#include <string>
#include <vector>

#include "base/ascii.h"
#include "pkg/exposition/ascii.h"
#include "pkg/exposition/protobuf_decoder.h"
#include "pkg/exposition/text_decoder.h"

namespace agent::exposition {
namespace {

// A parameter value of a media type, with the quotes of a quoted string removed.
std::string ParamValue(std::string_view v) {
  v = Trim(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

}  // namespace

Format FormatOf(std::string_view content_type) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = content_type.find(';', start);
    // Without a further ';' the end is npos, and substr cuts the huge count to what is left. One
    // part is pushed even for an empty value, so parts[0] exists.
    parts.push_back(content_type.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string media = base::AsciiStrToLower(Trim(parts[0]));
  if (media == "application/openmetrics-text") return Format::kOpenMetrics;
  if (media != "application/vnd.google.protobuf") return Format::kText;
  std::string proto, encoding;
  for (size_t i = 1; i < parts.size(); ++i) {
    const size_t eq = parts[i].find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = base::AsciiStrToLower(Trim(parts[i].substr(0, eq)));
    if (key == "proto") proto = ParamValue(parts[i].substr(eq + 1));
    if (key == "encoding") encoding = ParamValue(parts[i].substr(eq + 1));
  }
  // Both values must be present and match exactly, case included; the protobuf media type with
  // encoding=text, for instance, is treated as text.
  if (proto == "io.prometheus.client.MetricFamily" && encoding == "delimited") {
    return Format::kProtoDelimited;
  }
  return Format::kText;
}

std::unique_ptr<Decoder> NewDecoder(std::string_view body, Format format) {
  switch (format) {
    case Format::kProtoDelimited:
      return NewProtobufDecoder(body);
    case Format::kOpenMetrics:
      return NewTextDecoder(body, TextDialect::kOpenMetrics);
    case Format::kText:
      break;
  }
  return NewTextDecoder(body, TextDialect::kPrometheus);
}

}  // namespace agent::exposition
