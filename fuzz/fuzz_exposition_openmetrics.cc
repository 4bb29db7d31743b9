// Feeds arbitrary bytes to the OpenMetrics decoder and checks that whatever it accepts ends
// with "# EOF", has UTF-8 names and labels, and decodes the same way twice.

#include <cstdint>
#include <cstdlib>

#include "exposition_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  using exposition_fuzz::Format;
  base::Result<std::vector<exposition_fuzz::MetricFamily>> first =
      exposition_fuzz::DecodeAll(body, Format::kOpenMetrics);
  base::Result<std::vector<exposition_fuzz::MetricFamily>> again =
      exposition_fuzz::DecodeAll(body, Format::kOpenMetrics);
  if (first.has_value() != again.has_value()) std::abort();
  if (!first) return 0;
  if (!exposition_fuzz::Same(*first, *again)) std::abort();
  exposition_fuzz::CheckTexts(*first);
  std::string_view end = body;
  if (end.ends_with('\n')) end.remove_suffix(1);
  if (!end.ends_with("# EOF")) std::abort();
  return 0;
}
