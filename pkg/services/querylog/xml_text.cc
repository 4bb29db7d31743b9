/*
 * Scans XML text with no parse tree and no copy: each step looks for the next '<' and classifies
 * the markup there, and the search resumes at that token's end. Finding a start tag and pairing it
 * with its end tag both run on this one scanner, so tags inside comments or CDATA sections count
 * for neither. Results are byte offsets into the caller's text and hold only until that text
 * changes. The line and indent helpers work on such offsets.
 */
#include "pkg/services/querylog/xml_text.h"

#include <algorithm>

namespace agent::services::querylog {
namespace {

enum class TokenKind { kText, kStart, kEmpty, kEnd, kOther, kBroken };

struct Token {
  TokenKind kind = TokenKind::kBroken;
  size_t begin = 0;  // '<'
  size_t end = 0;    // past '>'
  // Points into the scanned text, and stays empty for kOther.
  std::string_view name;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Past the first `close` at or after `from`, or npos.
size_t Past(std::string_view text, size_t from, std::string_view close) {
  const size_t at = text.find(close, from);
  return at == std::string_view::npos ? at : at + close.size();
}

// The markup token that begins at text[at] == '<'.
Token MarkupAt(std::string_view text, size_t at) {
  Token t{TokenKind::kOther, at, std::string_view::npos, {}};
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("<!--")) {
    // Searching starts past the opener so that its own dashes cannot serve as the closer: "<!-->"
    // is still open.
    t.end = Past(text, at + 4, "-->");
  } else if (rest.starts_with("<![CDATA[")) {
    t.end = Past(text, at + 9, "]]>");
  } else if (rest.starts_with("<?")) {
    t.end = Past(text, at + 2, "?>");
  } else if (rest.starts_with("<!")) {
    // A declaration; a document type may hold an internal subset in brackets.
    int depth = 0;
    for (size_t i = at + 2; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '[') ++depth;
      if (c == ']') --depth;
      // In `<!DOCTYPE a [<!ENTITY b "c">]>` the first '>' is met at depth 1 and skipped; the last
      // one, at depth 0, ends the token.
      if (c == '>' && depth <= 0) {
        t.end = i + 1;
        break;
      }
    }
  } else {
    const bool closing = rest.starts_with("</");
    size_t i = at + (closing ? 2 : 1);
    const size_t name_begin = i;
    while (i < text.size() && !IsSpace(text[i]) && text[i] != '>' && text[i] != '/') ++i;
    t.name = text.substr(name_begin, i - name_begin);
    char quote = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      // Inside quotes only the same quote character matters, so the '>' in `<a b="x>y">` does not
      // end the tag.
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        t.end = i + 1;
        break;
      }
    }
    if (t.end != std::string_view::npos) {
      // text[t.end - 1] is the '>', so the character before it tells `<a/>` from `<a>`.
      t.kind = closing                  ? TokenKind::kEnd
               : text[t.end - 2] == '/' ? TokenKind::kEmpty
                                        : TokenKind::kStart;
    }
  }
  // An unterminated token still has kind kOther here, and "<>" or "</>" has no name; both become
  // kBroken, so callers never resume from an npos end.
  if (t.end == std::string_view::npos || (t.name.empty() && t.kind != TokenKind::kOther)) {
    t.kind = TokenKind::kBroken;
  }
  return t;
}

// The next markup token at or after `from`; kBroken with begin npos at the end of the text.
Token NextMarkup(std::string_view text, size_t from) {
  const size_t at = text.find('<', from);
  if (at == std::string_view::npos) return Token{TokenKind::kBroken, at, at, {}};
  return MarkupAt(text, at);
}

}  // namespace

bool EqualsFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // The size test comes first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<size_t> FindStartTag(std::string_view text, std::string_view prefix) {
  for (size_t from = 0;;) {
    const Token t = NextMarkup(text, from);
    if (t.kind == TokenKind::kBroken) return std::nullopt;
    // The prefix includes the '<' and need not end at a name boundary: "<item" also finds
    // "<items>". The length test keeps a match from running past the tag's '>'.
    if ((t.kind == TokenKind::kStart || t.kind == TokenKind::kEmpty) &&
        t.end - t.begin >= prefix.size() &&
        EqualsFold(text.substr(t.begin, prefix.size()), prefix)) {
      return t.begin;
    }
    from = t.end;
  }
}

std::optional<ElementSpan> ElementAt(std::string_view text, size_t start) {
  if (start >= text.size() || text[start] != '<') return std::nullopt;
  const Token open = MarkupAt(text, start);
  if (open.kind != TokenKind::kStart && open.kind != TokenKind::kEmpty) return std::nullopt;
  ElementSpan span{start, open.end, open.kind == TokenKind::kEmpty, open.end, open.end, {}};
  if (span.self_closing) return span;
  // Pairing goes by depth alone: in `<a><b></b></a>` it runs 1, 2, 1, 0. Empty elements and kOther
  // tokens leave it unchanged.
  int depth = 1;
  for (size_t from = open.end;;) {
    const Token t = NextMarkup(text, from);
    if (t.kind == TokenKind::kBroken) return std::nullopt;
    if (t.kind == TokenKind::kStart) ++depth;
    if (t.kind == TokenKind::kEnd && --depth == 0) {
      span.close = t.begin;
      span.end = t.end;
      // A copy, so the name outlives edits to the text.
      span.end_name = std::string(t.name);
      return span;
    }
    from = t.end;
  }
}

std::pair<size_t, size_t> ElementLineExtent(std::string_view text, const ElementSpan& span) {
  size_t begin = span.start;
  while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
  size_t after = span.end;
  while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
  const std::string_view rest = text.substr(after);
  if (rest.starts_with("\n")) return {begin, after + 1};
  if (rest.starts_with("\r\n")) return {begin, after + 2};
  // Something else follows on the line, or the text ends without a line break: blanks after the
  // element stay, those before it still go.
  return {begin, span.end};
}

std::string_view IndentBefore(std::string_view text, size_t at) {
  size_t begin = at;
  while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
  // Reaching offset 0 counts as a line start too.
  if (begin > 0 && text[begin - 1] != '\n') return {};
  return text.substr(begin, at - begin);
}

std::string_view LineBreakOf(std::string_view text) {
  const size_t lf = text.find('\n');
  // Testing lf > 0 guards text[lf - 1] when the text opens with a line feed.
  return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace agent::services::querylog
