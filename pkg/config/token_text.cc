#include "pkg/config/token_text.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace agent::config {
namespace {

constexpr std::string_view kTokenKey = "token";
constexpr std::array<std::string_view, 3> kKeys = {"URL", "clientID", "clientSecret"};

bool IsBreak(char c) { return c == '\n' || c == '\r'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One change to the text: `erase` bytes at `at` give way to `insert`.
struct Edit {
  size_t at;
  size_t erase;
  std::string insert;
};

class TextEditor {
 public:
  explicit TextEditor(std::string_view text)
      : text_(text), eol_(text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n") {}

  const std::string& eol() const { return eol_; }

  // The offset of a node's mark, when it lies inside the text on the line it names.
  std::optional<size_t> Offset(const YAML::Mark& mark) const {
    if (mark.is_null() || mark.line < 0 || mark.column < 0) return std::nullopt;
    size_t start = 0;
    for (int line = 0; line < mark.line; ++line) {
      start = text_.find('\n', start);
      if (start == std::string_view::npos) return std::nullopt;
      ++start;
    }
    const size_t at = start + static_cast<size_t>(mark.column);
    if (at > text_.size()) return std::nullopt;
    if (std::any_of(text_.begin() + start, text_.begin() + at, IsBreak)) return std::nullopt;
    return at;
  }

  size_t LineStart(size_t at) const {
    const size_t nl = text_.rfind('\n', at == 0 ? 0 : at - 1);
    return at == 0 || nl == std::string_view::npos ? 0 : nl + 1;
  }

  // Whether only blanks stand between the line's start and `at`.
  bool Indented(size_t at) const {
    const size_t start = LineStart(at);
    return std::all_of(text_.begin() + start, text_.begin() + at, IsBlank);
  }

  size_t SkipBlanks(size_t at) const {
    while (at < text_.size() && IsBlank(text_[at])) ++at;
    return at;
  }

  // Whether nothing but blanks and a comment follow `at` on its line.
  bool RestIsComment(size_t at) const {
    at = SkipBlanks(at);
    return at == text_.size() || IsBreak(text_[at]) || text_[at] == '#';
  }

  // The end of the quoted scalar opening at `at`, when it closes on the same line.
  std::optional<size_t> QuotedEnd(size_t at) const {
    const char quote = text_[at];
    for (size_t i = at + 1; i < text_.size() && !IsBreak(text_[i]); ++i) {
      if (quote == '"' && text_[i] == '\\') {
        ++i;
      } else if (text_[i] == quote) {
        if (quote == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') {
          ++i;  // '' is a quote inside single quotes
        } else {
          return i + 1;
        }
      }
    }
    return std::nullopt;
  }

  // The end of the one-line scalar starting at `at` (not at a line end or comment); none for
  // block scalars, flow collections, aliases and values carrying an anchor or a tag.
  std::optional<size_t> ScalarEnd(size_t at) const {
    const char c = text_[at];
    if (c == '"' || c == '\'') return QuotedEnd(at);
    if (std::string_view("&!*|>[]{}@`%").find(c) != std::string_view::npos) return std::nullopt;
    size_t end = at;
    for (size_t i = at; i < text_.size() && !IsBreak(text_[i]); ++i) {
      if (text_[i] == '#' && i > at && IsBlank(text_[i - 1])) break;
      if (!IsBlank(text_[i])) end = i + 1;
    }
    return end;
  }

  // The offset just after the ':' that follows the scalar key `key` on its line.
  std::optional<size_t> AfterColon(const YAML::Node& key) const {
    if (!key.IsScalar()) return std::nullopt;
    const std::optional<size_t> at = Offset(key.Mark());
    if (!at || *at >= text_.size()) return std::nullopt;
    std::optional<size_t> end;
    if (text_[*at] == '"' || text_[*at] == '\'') {
      end = QuotedEnd(*at);
    } else if (text_.substr(*at).starts_with(key.Scalar())) {
      end = *at + key.Scalar().size();
    }
    if (!end) return std::nullopt;
    const size_t colon = SkipBlanks(*end);
    if (colon >= text_.size() || text_[colon] != ':') return std::nullopt;
    return colon + 1;
  }

  // The range of the one-line value after a key's colon: empty (at the colon) when the line
  // holds no value; none when the value is not a one-line scalar.
  std::optional<std::pair<size_t, size_t>> ValueRange(size_t after_colon) const {
    if (RestIsComment(after_colon)) return std::pair{after_colon, after_colon};
    const size_t start = SkipBlanks(after_colon);
    const std::optional<size_t> end = ScalarEnd(start);
    if (!end || !RestIsComment(*end)) return std::nullopt;
    return std::pair{start, *end};
  }

  // The offset after the line holding `at` (its end when it is the last line).
  size_t NextLine(size_t at) const {
    const size_t nl = text_.find('\n', at);
    return nl == std::string_view::npos ? text_.size() : nl + 1;
  }

  std::string Apply(std::vector<Edit> edits) const {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
    std::string out(text_);
    for (const Edit& e : edits) out.replace(e.at, e.erase, e.insert);
    return out;
  }

 private:
  const std::string_view text_;
  const std::string eol_;
};

// A value as YAML text on one line: plain where that reads back the same, else double-quoted
// with escapes.
std::optional<std::string> Encode(const std::string& value) {
  YAML::Emitter out;
  out << value;
  std::string text(out.c_str(), out.size());
  if (!out.good() || std::any_of(text.begin(), text.end(), IsBreak)) {
    YAML::Emitter quoted;
    quoted << YAML::DoubleQuoted << value;
    text.assign(quoted.c_str(), quoted.size());
    if (!quoted.good() || std::any_of(text.begin(), text.end(), IsBreak)) return std::nullopt;
  }
  return text;
}

// "key: value" lines at `indent`, in order.
std::string Lines(const std::vector<std::pair<std::string_view, std::string>>& entries,
                  size_t indent, const std::string& eol) {
  std::string out;
  for (const auto& [key, value] : entries) {
    out += std::string(indent, ' ') + std::string(key) + ": " + value + eol;
  }
  return out;
}

// The first entry of `map` whose key is the text `key`.
std::optional<std::pair<YAML::Node, YAML::Node>> Find(const YAML::Node& map, std::string_view key) {
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) {
      return std::pair{entry.first, entry.second};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SetTokenInText(std::string_view text, const YAML::Node& root,
                                          const Token& token) {
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) return std::nullopt;
  std::vector<std::pair<std::string_view, std::string>> values;
  for (const auto& [key, value] :
       {std::pair{kKeys[0], token.URL}, std::pair{kKeys[1], token.ClientID},
        std::pair{kKeys[2], token.ClientSecret.Reveal()}}) {
    std::optional<std::string> encoded = Encode(value);
    if (!encoded) return std::nullopt;
    values.emplace_back(key, std::move(*encoded));
  }
  const TextEditor editor(text);
  const std::string& eol = editor.eol();

  std::optional<std::pair<YAML::Node, YAML::Node>> tokenEntry;
  if (root.IsMap()) tokenEntry = Find(root, kTokenKey);

  if (!tokenEntry) {
    // A new block after everything else, at the document's own indentation.
    size_t indent = 0;
    if (root.IsMap() && root.size() > 0) {
      if (root.Style() != YAML::EmitterStyle::Block) return std::nullopt;
      const std::optional<size_t> first = editor.Offset(root.begin()->first.Mark());
      if (!first || !editor.Indented(*first)) return std::nullopt;
      indent = *first - editor.LineStart(*first);
    }
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += eol;
    return out + std::string(indent, ' ') + std::string(kTokenKey) + ":" + eol +
           Lines(values, indent + 2, eol);
  }

  const auto& [tokenKey, tokenValue] = *tokenEntry;
  const std::optional<size_t> tokenColon = editor.AfterColon(tokenKey);
  if (!tokenColon) return std::nullopt;
  std::vector<Edit> edits;

  if (tokenValue.IsNull() || tokenValue.IsScalar()) {
    // "token:" with nothing or a single value on its line: the value goes, the block follows.
    const auto range = editor.ValueRange(*tokenColon);
    if (!range) return std::nullopt;
    edits.push_back({*tokenColon, range->second - *tokenColon, ""});
    const size_t keyAt = *editor.Offset(tokenKey.Mark());
    const size_t indent = keyAt - editor.LineStart(keyAt) + 2;
    const size_t next = editor.NextLine(*tokenColon);
    std::string block = Lines(values, indent, eol);
    if (next == text.size() && (text.empty() || text.back() != '\n')) block.insert(0, eol);
    edits.push_back({next, 0, std::move(block)});
    return editor.Apply(std::move(edits));
  }

  if (!tokenValue.IsMap() || tokenValue.Style() != YAML::EmitterStyle::Block ||
      tokenValue.size() == 0) {
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, std::string>> missing;
  for (const auto& [key, value] : values) {
    const std::optional<std::pair<YAML::Node, YAML::Node>> entry = Find(tokenValue, key);
    if (!entry) {
      missing.emplace_back(key, value);
      continue;
    }
    const auto& [found, foundValue] = *entry;
    if (!foundValue.IsNull() && !foundValue.IsScalar()) return std::nullopt;
    const std::optional<size_t> colon = editor.AfterColon(found);
    if (!colon) return std::nullopt;
    const auto range = editor.ValueRange(*colon);
    if (!range) return std::nullopt;
    // An empty value keeps the blank after the colon, a comment its own spacing.
    const bool empty = range->first == range->second;
    edits.push_back({range->first, range->second - range->first, (empty ? " " : "") + value});
  }
  if (!missing.empty()) {
    const std::optional<size_t> first = editor.Offset(tokenValue.begin()->first.Mark());
    if (!first || !editor.Indented(*first)) return std::nullopt;
    const size_t start = editor.LineStart(*first);
    edits.push_back({start, 0, Lines(missing, *first - start, eol)});
  }
  return editor.Apply(std::move(edits));
}

}  // namespace agent::config
