// Feeds arbitrary bytes to the text-format decoder and checks:
// - whatever it accepts has UTF-8 names and labels and decodes the same way twice;
// - writing the decoded families back out in the text format and decoding that gives the same
//   families (names, help, types, labels, values, timestamps survive their escaping).

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exposition_fuzz.h"

namespace {

using agent::exposition::Metric;
using agent::exposition::MetricFamily;

// Text form of a sample value, quantile or bucket bound. NaN and the infinities are spelled out
// first because to_chars would give "nan" and "inf" instead of the spellings used here.
std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // such as 0.1 or 1e+22. That exactness lets the round trip compare values, and 64 bytes is ample
  // for it.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

std::string Escape(std::string_view s, bool quotes) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes one sample, for example x_bucket{a="b",le="1"} 3 1000. Each label brings its own trailing
// comma, so extra can follow directly or be empty; a metric without labels gives x{} 3.
void Line(std::string& out, const std::string& name, const Metric& m, const std::string& extra,
          const std::string& value) {
  out += name;
  out += '{';
  for (const auto& l : m.label()) out += l.name() + "=\"" + Escape(l.value(), true) + "\",";
  out += extra;
  out += "} ";
  out += value;
  if (m.has_timestamp_ms()) out += " " + std::to_string(m.timestamp_ms());
  out += '\n';
}

std::string Encode(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    const std::string& n = f.name();
    if (f.has_help()) out += "# HELP " + n + " " + Escape(f.help(), false) + "\n";
    // Indexed by the numeric enum value, so the order here must stay that of the enum.
    static const char* kTypes[] = {"counter", "gauge",     "summary",
                                   "untyped", "histogram", "gaugehistogram"};
    out += "# TYPE " + n + " " + kTypes[f.type()] + "\n";
    for (const Metric& m : f.metric()) {
      switch (f.type()) {
        case agent::exposition::COUNTER:
          Line(out, n, m, "", Number(m.counter().value()));
          break;
        case agent::exposition::GAUGE:
          Line(out, n, m, "", Number(m.gauge().value()));
          break;
        case agent::exposition::UNTYPED:
          Line(out, n, m, "", Number(m.untyped().value()));
          break;
        case agent::exposition::SUMMARY:
          for (const auto& q : m.summary().quantile()) {
            Line(out, n, m, "quantile=\"" + Number(q.quantile()) + "\"", Number(q.value()));
          }
          if (m.summary().has_sample_sum()) {
            Line(out, n + "_sum", m, "", Number(m.summary().sample_sum()));
          }
          if (m.summary().has_sample_count()) {
            // The count is printed from the integer rather than through Number, so no double
            // rounds it on the way out.
            Line(out, n + "_count", m, "", std::to_string(m.summary().sample_count()));
          }
          // Such a summary would write no line at all and vanish from the round trip, so it is
          // reported here, where the cause is plain.
          if (m.summary().quantile_size() == 0 && !m.summary().has_sample_sum() &&
              !m.summary().has_sample_count()) {
            std::abort();  // the decoder never makes an empty summary
          }
          break;
        case agent::exposition::HISTOGRAM:
          for (const auto& b : m.histogram().bucket()) {
            Line(out, n + "_bucket", m, "le=\"" + Number(b.upper_bound()) + "\"",
                 std::to_string(b.cumulative_count()));
          }
          if (m.histogram().has_sample_sum()) {
            Line(out, n + "_sum", m, "", Number(m.histogram().sample_sum()));
          }
          if (m.histogram().has_sample_count()) {
            Line(out, n + "_count", m, "", std::to_string(m.histogram().sample_count()));
          }
          break;
        default:
          std::abort();  // not a type of the text format
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  base::Result<std::vector<MetricFamily>> first =
      exposition_fuzz::DecodeAll(body, exposition_fuzz::Format::kText);
  base::Result<std::vector<MetricFamily>> again =
      exposition_fuzz::DecodeAll(body, exposition_fuzz::Format::kText);
  // Rejecting the input is a normal outcome, but both decodes must agree on it.
  if (first.has_value() != again.has_value()) std::abort();
  if (!first) return 0;
  if (!exposition_fuzz::Same(*first, *again)) std::abort();
  exposition_fuzz::CheckTexts(*first);

  const std::string encoded = Encode(*first);
  base::Result<std::vector<MetricFamily>> round =
      exposition_fuzz::DecodeAll(encoded, exposition_fuzz::Format::kText);
  // Text built from accepted families must itself be accepted, so a failed decode here counts as a
  // finding just as a difference does.
  if (!round || !exposition_fuzz::Same(*first, *round)) std::abort();
  return 0;
}
