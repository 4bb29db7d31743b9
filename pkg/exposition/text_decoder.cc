/*
 * Decodes the two line-based formats, with TextDialect choosing between their rules. The first
 * Decode call scans the whole body, and later calls move the finished families out one by one, so
 * an error on the last line is known before any family is handed out. Each line goes either to
 * Comment, which creates or describes a family, or to SampleLine, which parses it, finds its owner
 * by name and suffix, and adds the value. The vectors of families and states run in parallel, and
 * a name index points into both.
 */
#include "pkg/exposition/text_decoder.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "pkg/exposition/ascii.h"
#include "pkg/exposition/numbers.h"

namespace agent::exposition {
namespace {

// What a family does with its samples; wider than MetricType because OpenMetrics has kinds the
// schema has no type for (they decode as untyped).
enum class Kind { kCounter, kGauge, kSummary, kHistogram, kGaugeHistogram, kUntyped, kInfo };

// The cases without a schema type leave the switch and return UNTYPED. There is no default label,
// which lets a compiler warn when a new Kind is not handled.
MetricType TypeOf(Kind k) {
  switch (k) {
    case Kind::kCounter:
      return COUNTER;
    case Kind::kGauge:
      return GAUGE;
    case Kind::kSummary:
      return SUMMARY;
    case Kind::kHistogram:
      return HISTOGRAM;
    case Kind::kGaugeHistogram:
      return GAUGE_HISTOGRAM;
    case Kind::kUntyped:
    case Kind::kInfo:
      break;
  }
  return UNTYPED;
}

// None means the type word is not part of the dialect, which fails the body: "info" is known in
// OpenMetrics but refused in the text format, and "untyped" the other way round.
std::optional<Kind> KindOf(std::string_view type, TextDialect dialect) {
  if (type == "counter") return Kind::kCounter;
  if (type == "gauge") return Kind::kGauge;
  if (type == "summary") return Kind::kSummary;
  if (type == "histogram") return Kind::kHistogram;
  if (dialect == TextDialect::kPrometheus) {
    if (type == "untyped") return Kind::kUntyped;
    return std::nullopt;
  }
  if (type == "gaugehistogram") return Kind::kGaugeHistogram;
  if (type == "unknown" || type == "stateset") return Kind::kUntyped;
  if (type == "info") return Kind::kInfo;
  return std::nullopt;
}

// The sample-name suffixes a family of kind k owns ("" is the family's own name).
bool Owns(Kind k, std::string_view suffix, TextDialect dialect) {
  // The dialect changes what a counter owns: in the text format the sample has the family's full
  // name, in OpenMetrics it adds _total or _created.
  const bool om = dialect == TextDialect::kOpenMetrics;
  switch (k) {
    case Kind::kCounter:
      return om ? (suffix == "_total" || suffix == "_created") : suffix.empty();
    case Kind::kGauge:
    case Kind::kUntyped:
      return suffix.empty();
    case Kind::kInfo:
      return suffix == "_info";
    case Kind::kSummary:
      return suffix.empty() || suffix == "_sum" || suffix == "_count" ||
             (om && suffix == "_created");
    case Kind::kHistogram:
      return suffix == "_bucket" || suffix == "_sum" || suffix == "_count" ||
             (om && suffix == "_created");
    case Kind::kGaugeHistogram:
      return suffix == "_bucket" || suffix == "_gsum" || suffix == "_gcount";
  }
  return false;
}

// No entry is the ending of another ("_gcount" does not end in "_count"), so at most one matches a
// name and the order does not matter. A suffix accepted by Owns must also be listed here, or Owner
// will not try it.
constexpr std::array<std::string_view, 8> kSuffixes = {"_total", "_created", "_info", "_bucket",
                                                       "_sum",   "_count",   "_gsum", "_gcount"};

bool IsNameStart(char c) { return absl::ascii_isalpha(c) || c == '_' || c == ':'; }
bool IsNameChar(char c) { return absl::ascii_isalnum(c) || c == '_' || c == ':'; }
// Label names differ from metric names in that they may not contain ':'.
bool IsLabelStart(char c) { return absl::ascii_isalpha(c) || c == '_'; }
bool IsLabelChar(char c) { return absl::ascii_isalnum(c) || c == '_'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct Sample {
  // A view into the body, whereas the labels are copies because unescaping can change them.
  std::string_view name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  std::optional<int64_t> timestamp_ms;
};

struct FamilyState {
  // A family with no TYPE line stays untyped.
  Kind kind = Kind::kUntyped;
  bool typed = false;
  bool helped = false;
  bool unit = false;
  // Set by the first sample, including a dropped _created one; a TYPE line is refused from then
  // on.
  bool sampled = false;
  // Summary and histogram samples with equal labels (quantile and le aside) form one metric.
  std::map<std::vector<std::pair<std::string, std::string>>, int> groups;
};

class TextDecoder final : public Decoder {
 public:
  TextDecoder(std::string_view body, TextDialect dialect) : body_(body), dialect_(dialect) {}

  base::Result<bool> Decode(MetricFamily& family) override {
    if (!scanned_) {
      // Set before the scan, so that a failed scan is not run a second time.
      scanned_ = true;
      err_ = Scan();
      // Drops the families gathered before the bad line; the calls that follow return the stored
      // error.
      if (err_) families_.clear();
    }
    if (err_) return err_;
    if (next_ == families_.size()) return false;
    // Each family is moved out once, as `next_` goes only forwards.
    family = std::move(families_[next_++]);
    return true;
  }

 private:
  bool om() const { return dialect_ == TextDialect::kOpenMetrics; }

  base::Error Scan() {
    std::string_view rest = body_;
    bool eof = false;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      // When there is no newline left, substr takes the remainder, so a last line without one is
      // still read.
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Counted before the line is handled, so error messages count from 1.
      ++line_;
      // Any further line counts, even a blank one; the single newline that ends the # EOF line
      // does not start another.
      if (eof) return Fail("content after # EOF");
      // In the text format this line is an ordinary comment, and `eof` stays false.
      if (line == "# EOF" && om()) {
        eof = true;
        continue;
      }
      base::Error err = line.starts_with('#') ? Comment(line) : SampleLine(line);
      if (err) return err;
    }
    // The end marker is how a complete OpenMetrics body is told from one cut at a line boundary.
    if (om() && !eof) return base::New("unexpected end of body: no # EOF line, the body was cut");
    return nullptr;
  }

  base::Error Fail(std::string_view what) const { return base::Errorf("line %d: %s", line_, what); }

  // "# HELP name text", "# TYPE name type", "# UNIT name unit"; other comments are ignored.
  base::Error Comment(std::string_view line) {
    std::string_view rest = line.substr(1);
    if (om()) {
      // OpenMetrics wants exactly one space after '#', so "#TYPE" is skipped as a comment there,
      // while the text format accepts it with any number of blanks or none.
      if (!rest.starts_with(' ')) return nullptr;
      rest.remove_prefix(1);
    } else {
      while (!rest.empty() && IsBlank(rest[0])) rest.remove_prefix(1);
    }
    // With no blank in the line find_first_of gives npos, and min turns that into the end of the
    // line.
    const size_t end = std::min(rest.size(), rest.find_first_of(" \t"));
    const std::string_view keyword = rest.substr(0, end);
    if (keyword != "HELP" && keyword != "TYPE" && !(om() && keyword == "UNIT")) return nullptr;
    rest.remove_prefix(end);
    while (!rest.empty() && IsBlank(rest[0])) rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && IsNameChar(rest[n])) ++n;
    const std::string_view name = rest.substr(0, n);
    if (name.empty() || !IsNameStart(name[0])) {
      return Fail(base::Sprintf("invalid metric name in # %s line", keyword));
    }
    rest.remove_prefix(n);
    // The name has to end at a blank or at the end of the line. In "# TYPE a-b gauge" the scan
    // stops at '-', and the line is refused instead of describing "a".
    if (!rest.empty() && !IsBlank(rest[0])) {
      return Fail(base::Sprintf("invalid metric name in # %s line", keyword));
    }
    // Takes off the one separating blank. In OpenMetrics further blanks belong to the text.
    if (!rest.empty()) rest.remove_prefix(1);
    if (!om()) {
      while (!rest.empty() && IsBlank(rest[0])) rest.remove_prefix(1);
    }

    base::Result<int> index = MetadataFamily(name);
    if (!index) return index.error();
    // These references are taken after MetadataFamily, which may append to both vectors and move
    // their elements.
    MetricFamily& family = families_[*index];
    FamilyState& state = states_[*index];
    if (keyword == "HELP") {
      if (state.helped) return Fail(base::Sprintf("second HELP line for metric name %q", name));
      state.helped = true;
      base::Result<std::string> help = UnescapeHelp(rest);
      if (!help) return help.error();
      family.set_help(std::move(*help));
      return nullptr;
    }
    if (keyword == "UNIT") {
      if (state.unit) return Fail(base::Sprintf("second UNIT line for metric name %q", name));
      state.unit = true;
      family.set_unit(std::string(rest));
      return nullptr;
    }
    // OpenMetrics takes the type word exactly as written, so a trailing blank makes it unknown;
    // the text format ignores one.
    const std::string_view type = om() ? rest : TrimRight(rest);
    if (state.typed) return Fail(base::Sprintf("second TYPE line for metric name %q", name));
    // The samples already read were placed under the untyped kind, so a type given now would not
    // match how they were stored.
    if (state.sampled) {
      return Fail(base::Sprintf("TYPE line for metric name %q after its samples", name));
    }
    std::optional<Kind> kind = KindOf(type, dialect_);
    if (!kind) return Fail(base::Sprintf("unknown metric type %q", type));
    state.typed = true;
    state.kind = *kind;
    family.set_type(TypeOf(*kind));
    return nullptr;
  }

  // The family a metadata line describes, created when new. In OpenMetrics the lines of one
  // family are contiguous and come before its samples.
  base::Result<int> MetadataFamily(std::string_view name) {
    auto it = index_.find(name);
    // A HELP line alone also creates a family, untyped until its TYPE line arrives.
    if (it == index_.end()) return NewFamily(name, Kind::kUntyped);
    // Metadata for a known family is accepted only while that family is the latest one created and
    // has no samples yet.
    if (om() && (it->second != current_ || states_[it->second].sampled)) {
      return Fail(base::Sprintf("metadata for metric name %q out of place", name));
    }
    return it->second;
  }

  int NewFamily(std::string_view name, Kind kind) {
    // The new index is the size of `families_`, and both vectors grow together here, so one index
    // serves both.
    const int index = static_cast<int>(families_.size());
    families_.emplace_back().set_name(std::string(name));
    families_.back().set_type(TypeOf(kind));
    states_.emplace_back().kind = kind;
    index_.emplace(std::string(name), index);
    // The newest family becomes the one whose lines may follow in OpenMetrics. This is the only
    // place that changes it, so an earlier family cannot be resumed.
    current_ = index;
    return index;
  }

  // HELP text: "\\" and "\n" are escapes (and "\"" in OpenMetrics); other backslashes stay.
  base::Result<std::string> UnescapeHelp(std::string_view text) const {
    if (!base::ValidUtf8(text)) return Fail("HELP text is not UTF-8");
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      // A backslash at the very end has nothing to escape and is copied as it is, like one before
      // an unlisted character.
      if (text[i] == '\\' && i + 1 < text.size()) {
        const char c = text[i + 1];
        if (c == '\\' || c == 'n' || (om() && c == '"')) {
          out.push_back(c == 'n' ? '\n' : c);
          ++i;
          continue;
        }
      }
      out.push_back(text[i]);
    }
    return out;
  }

  base::Error SampleLine(std::string_view line) {
    if (std::all_of(line.begin(), line.end(), IsBlank)) {
      return nullptr;  // blank lines separate nothing, in either format
    }
    base::Result<Sample> sample = ParseSample(line);
    if (!sample) return sample.error();
    // The owner has to be found before the sample is moved into Add, because the lookup uses its
    // name.
    base::Result<std::pair<int, std::string_view>> owner = Owner(sample->name);
    if (!owner) return owner.error();
    return Add(owner->first, owner->second, std::move(*sample));
  }

  // The family a sample belongs to and the suffix it has there.
  base::Result<std::pair<int, std::string_view>> Owner(std::string_view name) {
    std::optional<std::pair<int, std::string_view>> found;
    // The exact name is tried before any suffix, so a gauge declared as vask_rows_count keeps its
    // samples even next to a histogram named vask_rows.
    if (auto it = index_.find(name); it != index_.end()) {
      if (Owns(states_[it->second].kind, "", dialect_)) found.emplace(it->second, "");
    }
    for (size_t i = 0; !found && i < kSuffixes.size(); ++i) {
      if (!name.ends_with(kSuffixes[i])) continue;
      // For "vask_tx_total" this looks up "vask_tx". The family found must also own the suffix, so
      // a gauge named vask_tx does not take the sample.
      auto it = index_.find(name.substr(0, name.size() - kSuffixes[i].size()));
      if (it != index_.end() && Owns(states_[it->second].kind, kSuffixes[i], dialect_)) {
        // The suffix returned views the constant table, not the line, so it stays valid for as
        // long as it is needed.
        found.emplace(it->second, kSuffixes[i]);
      }
    }
    if (!found) {
      // The name has a family, but of a kind with no such sample, such as a bare "vask_h" for a
      // histogram. Making a second family of that name would break the one-to-one name index.
      if (index_.contains(name)) {
        return Fail(base::Sprintf("sample %q does not fit the type of its family", name));
      }
      found.emplace(NewFamily(name, Kind::kUntyped), "");
    }
    // A family created just above is the current one, so this stops only samples that go back to
    // an earlier family.
    if (om() && found->first != current_) {
      return Fail(base::Sprintf("samples of metric family %q are not contiguous",
                                families_[found->first].name()));
    }
    return *found;
  }

  base::Error Add(int index, std::string_view suffix, Sample sample) {
    MetricFamily& family = families_[index];
    FamilyState& state = states_[index];
    // Set ahead of the _created return, so that such a line also closes the family to metadata.
    state.sampled = true;
    if (suffix == "_created") return nullptr;  // a start time the agent does not report

    switch (state.kind) {
      case Kind::kCounter:
        // For these simple kinds each sample line is a metric of its own, and equal label sets are
        // not merged.
        NewMetric(family, sample)->mutable_counter()->set_value(sample.value);
        return nullptr;
      case Kind::kGauge:
        NewMetric(family, sample)->mutable_gauge()->set_value(sample.value);
        return nullptr;
      case Kind::kUntyped:
      case Kind::kInfo:
        NewMetric(family, sample)->mutable_untyped()->set_value(sample.value);
        return nullptr;
      case Kind::kSummary:
      case Kind::kHistogram:
      case Kind::kGaugeHistogram:
        break;
    }

    const bool summary = state.kind == Kind::kSummary;
    const std::string_view special = summary ? "quantile" : "le";
    // The lines that need a bound are the summary's samples under its bare name and the
    // histograms' _bucket lines.
    const bool needs_special = summary ? suffix.empty() : suffix == "_bucket";
    std::optional<double> bound;
    std::vector<std::pair<std::string, std::string>> rest;
    for (auto& [k, v] : sample.labels) {
      // The bound belongs to its quantile or bucket line; elsewhere ("_sum", "_count") it is
      // not a label of the series either.
      if (k == special) {
        if (!needs_special) continue;
        bound = ParseFloat(v);
        if (!bound) return Fail(base::Sprintf("invalid %s label value %q", special, v));
        continue;
      }
      rest.emplace_back(k, v);
    }
    if (needs_special && !bound) {
      return Fail(base::Sprintf("sample %q has no %s label", sample.name, special));
    }
    std::vector<std::pair<std::string, std::string>> key = rest;
    // The key is sorted and `rest` is not, so {a,b} and {b,a} meet in one group while the metric
    // keeps the label order of its first line.
    std::sort(key.begin(), key.end());
    // The value stored is the position the next metric will get, so a newly added group must be
    // followed by NewMetric at once. For a known key emplace changes nothing and `it` points to
    // the existing metric.
    auto [it, added] = state.groups.emplace(std::move(key), family.metric_size());
    Metric* m = nullptr;
    if (added) {
      sample.labels = std::move(rest);
      m = NewMetric(family, sample);
    } else {
      m = family.mutable_metric(it->second);
      // The lines of one group share a timestamp field; the last line that has one wins.
      if (sample.timestamp_ms) m->set_timestamp_ms(*sample.timestamp_ms);
    }
    if (summary) {
      Summary* s = m->mutable_summary();
      if (suffix.empty()) {
        Quantile* q = s->add_quantile();
        q->set_quantile(*bound);
        q->set_value(sample.value);
      } else if (suffix == "_sum") {
        s->set_sample_sum(sample.value);
      } else {
        // Only _count is left here, because Owns admits no other summary suffix and _created has
        // returned.
        s->set_sample_count(ToCount(sample.value));
      }
      return nullptr;
    }
    Histogram* h = m->mutable_histogram();
    if (suffix == "_bucket") {
      Bucket* b = h->add_bucket();
      b->set_upper_bound(*bound);
      b->set_cumulative_count(ToCount(sample.value));
    } else if (suffix == "_sum" || suffix == "_gsum") {
      h->set_sample_sum(sample.value);
    } else {
      // Reached for _count and _gcount, which share one field just as _sum and _gsum do.
      h->set_sample_count(ToCount(sample.value));
    }
    return nullptr;
  }

  static Metric* NewMetric(MetricFamily& family, const Sample& sample) {
    Metric* m = family.add_metric();
    for (const auto& [k, v] : sample.labels) {
      LabelPair* l = m->add_label();
      l->set_name(k);
      l->set_value(v);
    }
    if (sample.timestamp_ms) m->set_timestamp_ms(*sample.timestamp_ms);
    return m;
  }

  // name [{labels}] value [timestamp] [# exemplar]
  base::Result<Sample> ParseSample(std::string_view line) const {
    Sample s;
    size_t i = 0;
    while (i < line.size() && IsNameChar(line[i])) ++i;
    s.name = line.substr(0, i);
    if (s.name.empty() || !IsNameStart(s.name[0])) {
      return Fail(base::Sprintf("invalid metric name at the start of %q", Shorten(line)));
    }
    auto skip_blanks = [&] {
      while (i < line.size() && IsBlank(line[i])) ++i;
    };
    skip_blanks();
    if (i < line.size() && line[i] == '{') {
      ++i;
      if (base::Error err = ParseLabels(line, i, s.labels)) return err;
      // After '}' a blank is optional, so `x{a="1"}5` is read like `x{a="1"} 5`.
      skip_blanks();
    } else if (i == s.name.size()) {
      // Without labels, a blank has to separate the name from the value. The position has not
      // moved past the name, so the next character is one no name may have, as in "vask-x 1", or
      // the line ends.
      return Fail(base::Sprintf("invalid metric name at the start of %q", Shorten(line)));
    }
    auto token = [&] {
      const size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      return line.substr(start, i - start);
    };
    const std::string_view value = token();
    std::optional<double> v = ParseFloat(value);
    // A missing value arrives here as an empty token, which ParseFloat refuses.
    if (!v) return Fail(base::Sprintf("invalid sample value %q", value));
    s.value = *v;
    skip_blanks();
    // In OpenMetrics a '#' at this point starts an exemplar. Without the check it would be taken
    // for a timestamp and fail the line.
    if (i < line.size() && !(om() && line[i] == '#')) {
      const std::string_view ts = token();
      // The units differ by dialect: seconds with a fraction in OpenMetrics, whole milliseconds in
      // the text format.
      s.timestamp_ms = om() ? ParseSecondsAsMillis(ts) : ParseMillis(ts);
      if (!s.timestamp_ms) return Fail(base::Sprintf("invalid timestamp %q", ts));
      skip_blanks();
    }
    // What follows '#' is left unread, so an exemplar's content cannot fail the sample.
    if (i < line.size() && !(om() && line[i] == '#')) {
      return Fail(base::Sprintf("unexpected text after the sample: %q", Shorten(line.substr(i))));
    }
    return s;
  }

  // The label pairs after '{' up to and including '}'.
  base::Error ParseLabels(std::string_view line, size_t& i,
                          std::vector<std::pair<std::string, std::string>>& labels) const {
    auto skip_blanks = [&] {
      while (i < line.size() && IsBlank(line[i])) ++i;
    };
    for (;;) {
      skip_blanks();
      // Checked at the start of each round, which accepts both "{}" and a comma before the brace,
      // as in `{a="1",}`.
      if (i < line.size() && line[i] == '}') {
        ++i;
        return nullptr;
      }
      const size_t start = i;
      while (i < line.size() && IsLabelChar(line[i])) ++i;
      const std::string_view name = line.substr(start, i - start);
      if (name.empty() || !IsLabelStart(name[0])) return Fail("invalid label name");
      // The check is needed because a repeated name would leave the series with two values for one
      // label. A linear search works on the pairs read so far.
      for (const auto& [k, v] : labels) {
        if (k == name) return Fail(base::Sprintf("label %q given twice", name));
      }
      skip_blanks();
      if (i >= line.size() || line[i] != '=') {
        return Fail(base::Sprintf("expected '=' after label name %q", name));
      }
      ++i;
      skip_blanks();
      if (i >= line.size() || line[i] != '"') {
        return Fail(base::Sprintf("expected '\"' before the value of label %q", name));
      }
      ++i;
      std::string value;
      for (;;) {
        if (i >= line.size()) return Fail(base::Sprintf("unterminated value of label %q", name));
        const char c = line[i++];
        if (c == '"') break;
        if (c != '\\') {
          value.push_back(c);
          continue;
        }
        if (i >= line.size()) return Fail(base::Sprintf("unterminated value of label %q", name));
        const char e = line[i++];
        if (e == '\\' || e == '"') {
          value.push_back(e);
        } else if (e == 'n') {
          value.push_back('\n');
        } else {
          // Stricter than HELP text, where a backslash before an unknown character is kept.
          return Fail(base::Sprintf("invalid escape in the value of label %q", name));
        }
      }
      // Checked on the finished value, so the error can name the label.
      if (!base::ValidUtf8(value)) {
        return Fail(base::Sprintf("value of label %q is not UTF-8", name));
      }
      labels.emplace_back(std::string(name), std::move(value));
      skip_blanks();
      if (i < line.size() && line[i] == ',') {
        ++i;
        continue;
      }
      // The brace is not consumed here; the next round sees it and returns.
      if (i < line.size() && line[i] == '}') continue;
      return Fail(base::Sprintf("expected ',' or '}' after the value of label %q", name));
    }
  }

  // Enough of a line to say where it went wrong, without echoing a whole page into a record.
  static std::string_view Shorten(std::string_view s) { return s.substr(0, 64); }

  // Not a copy: the body has to stay alive until the first Decode call has scanned it, and sample
  // names point into it during the scan.
  const std::string_view body_;
  const TextDialect dialect_;
  bool scanned_ = false;
  int line_ = 0;
  base::Error err_;
  std::vector<MetricFamily> families_;
  std::vector<FamilyState> states_;
  // The transparent comparator allows lookups by string_view without building a string for each
  // sample line.
  std::map<std::string, int, std::less<>> index_;
  // -1 until the first family exists. It is compared only in OpenMetrics, where it enforces
  // contiguous families.
  int current_ = -1;
  size_t next_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> NewTextDecoder(std::string_view body, TextDialect dialect) {
  return std::make_unique<TextDecoder>(body, dialect);
}

}  // namespace agent::exposition
