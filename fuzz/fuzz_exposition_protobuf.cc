// Feeds arbitrary bytes to the length-delimited protocol-buffer decoder and checks that
// whatever it accepts has UTF-8 names and labels, and that writing the families out again,
// delimited, decodes to the same families.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "exposition_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  using exposition_fuzz::Format;
  base::Result<std::vector<exposition_fuzz::MetricFamily>> first =
      exposition_fuzz::DecodeAll(body, Format::kProtoDelimited);
  if (!first) return 0;
  exposition_fuzz::CheckTexts(*first);
  std::string again;
  for (const exposition_fuzz::MetricFamily& f : *first) {
    const std::string bytes = f.SerializeAsString();
    size_t n = bytes.size();
    do {
      again.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
      n >>= 7;
    } while (n > 0);
    again += bytes;
  }
  base::Result<std::vector<exposition_fuzz::MetricFamily>> round =
      exposition_fuzz::DecodeAll(again, Format::kProtoDelimited);
  if (!round || !exposition_fuzz::Same(*first, *round)) std::abort();
  return 0;
}
