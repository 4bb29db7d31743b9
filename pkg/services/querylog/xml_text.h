#pragma once

// Finds elements in an XML text by its tags, so that an edit can take exactly one element and
// leave every other byte as it was. The text is expected to be well-formed (it has been parsed
// already): this only follows tags, comments, CDATA sections, processing instructions and
// declarations, with quoted attribute values.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace agent::services::querylog {

// One element in a text.
struct ElementSpan {
  size_t start = 0;    // its start tag's '<'
  size_t tag_end = 0;  // just past its start tag's '>'
  bool self_closing = false;
  size_t close = 0;      // its end tag's '<' (tag_end when self-closing)
  size_t end = 0;        // just past its last '>'
  std::string end_name;  // its end tag's name (empty when self-closing)
};

// The first start tag, outside comments, CDATA and the like, whose text from its '<' begins
// with `prefix`, ASCII letters compared without case; its '<' position.
std::optional<size_t> FindStartTag(std::string_view text, std::string_view prefix);

// The element whose start tag begins at `start`, up to its matching end tag; none when the
// tags do not balance.
std::optional<ElementSpan> ElementAt(std::string_view text, size_t start);

// [begin, end) of an element with its surroundings that go with it: the blanks (spaces and
// tabs) just before it, and, when only blanks stand between it and the end of its line, those
// blanks and one LF or CRLF.
std::pair<size_t, size_t> ElementLineExtent(std::string_view text, const ElementSpan& span);

// The blanks (spaces and tabs) between the line start and position `at`, when only blanks
// stand there; empty otherwise.
std::string_view IndentBefore(std::string_view text, size_t at);

// "\r\n" when the text's first line ends with CRLF, else "\n".
std::string_view LineBreakOf(std::string_view text);

// Whether a equals b with ASCII letters compared without case.
bool EqualsFold(std::string_view a, std::string_view b);

}  // namespace agent::services::querylog
