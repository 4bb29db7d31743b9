#pragma once

// What the three exposition fuzz targets share: decoding a whole body, and comparing results.

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"
#include "pkg/exposition/decoder.h"

namespace exposition_fuzz {

using agent::exposition::Format;
using agent::exposition::MetricFamily;

// Every family, or the error.
inline base::Result<std::vector<MetricFamily>> DecodeAll(std::string_view body, Format format) {
  std::unique_ptr<agent::exposition::Decoder> d = agent::exposition::NewDecoder(body, format);
  std::vector<MetricFamily> out;
  for (;;) {
    MetricFamily f;
    base::Result<bool> more = d->Decode(f);
    if (!more) {
      // A finished decoder keeps failing.
      if (d->Decode(f)) std::abort();
      return more.error();
    }
    if (!*more) return out;
    out.push_back(std::move(f));
  }
}

// Equal family lists; NaN equals NaN.
inline bool Same(const std::vector<MetricFamily>& a, const std::vector<MetricFamily>& b) {
  if (a.size() != b.size()) return false;
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differ;
  differ.set_field_comparator(&comparator);
  for (size_t i = 0; i < a.size(); ++i) {
    if (!differ.Compare(a[i], b[i])) return false;
  }
  return true;
}

// The texts that become the agent's names and labels are UTF-8.
inline void CheckTexts(const std::vector<MetricFamily>& families) {
  for (const MetricFamily& f : families) {
    if (!base::ValidUtf8(f.name()) || !base::ValidUtf8(f.help())) std::abort();
    for (const auto& m : f.metric()) {
      for (const auto& l : m.label()) {
        if (!base::ValidUtf8(l.name()) || !base::ValidUtf8(l.value())) std::abort();
      }
    }
  }
}

}  // namespace exposition_fuzz
