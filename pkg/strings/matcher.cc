#include "pkg/strings/matcher.h"

#include <re2/re2.h>

#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/utf8.h"

namespace agent::strings {
namespace {

// Deep enough for any real pattern, shallow enough that the recursion below cannot exhaust
// the stack on a hostile one.
constexpr int kMaxBraceDepth = 64;

// Translates a glob into an RE2 expression that RE2 matches against the whole name. Every
// character that is not a glob construct becomes an escaped literal, so nothing in a pattern
// can reach RE2's own syntax.
class GlobTranslator {
 public:
  explicit GlobTranslator(std::string_view pattern) : p_(pattern) {}

  base::Result<std::string> Translate() {
    if (!base::ValidUtf8(p_)) return base::Errorf("glob pattern %q is not valid UTF-8", p_);
    std::string out;
    out.reserve(p_.size() * 2 + 8);
    if (base::Error err = Sequence(&out, 0)) return err;
    return out;
  }

 private:
  // Translates items up to the end of the pattern or, inside braces (depth > 0), up to the
  // ',' or '}' that ends the current alternative (left unread).
  base::Error Sequence(std::string* out, int depth) {
    while (pos_ < p_.size()) {
      const char c = p_[pos_];
      if (depth > 0 && (c == ',' || c == '}')) return nullptr;
      switch (c) {
        case '*':
          while (pos_ < p_.size() && p_[pos_] == '*') ++pos_;
          out->append(".*");
          break;
        case '?':
          ++pos_;
          out->push_back('.');
          break;
        case '[':
          if (base::Error err = Class(out)) return err;
          break;
        case '{':
          if (base::Error err = Alternatives(out, depth)) return err;
          break;
        case '\\':
          ++pos_;
          if (pos_ >= p_.size()) {
            return base::Errorf("glob pattern %q ends with an unfinished escape", p_);
          }
          AppendLiteral(out, ReadRune());
          break;
        default:
          AppendLiteral(out, ReadRune());
      }
    }
    if (depth > 0) return base::Errorf("glob pattern %q has an unclosed '{'", p_);
    return nullptr;
  }

  // `{a,b,...}`, with the reader on the '{'.
  base::Error Alternatives(std::string* out, int depth) {
    if (depth >= kMaxBraceDepth) {
      return base::Errorf("glob pattern %q nests braces deeper than %d", p_, kMaxBraceDepth);
    }
    ++pos_;
    out->append("(?:");
    for (;;) {
      if (base::Error err = Sequence(out, depth + 1)) return err;
      // Sequence returned without error inside braces, so it stopped on ',' or '}'.
      const char stop = p_[pos_++];
      if (stop == '}') break;
      out->push_back('|');
    }
    out->push_back(')');
    return nullptr;
  }

  // `[...]` or `[!...]`, with the reader on the '['.
  base::Error Class(std::string* out) {
    const size_t start = pos_;
    ++pos_;
    const bool negated = pos_ < p_.size() && p_[pos_] == '!';
    if (negated) ++pos_;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    while (pos_ < p_.size() && p_[pos_] != ']') {
      char32_t lo = 0;
      if (base::Error err = ReadClassRune(&lo)) return err;
      char32_t hi = lo;
      // A '-' between two characters makes a range; elsewhere (before the ']') it is literal.
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        if (base::Error err = ReadClassRune(&hi)) return err;
        if (hi < lo) {
          return base::Errorf("glob pattern %q has a character range whose end is below its start",
                              p_);
        }
      }
      ranges.emplace_back(lo, hi);
    }
    if (pos_ >= p_.size()) {
      return base::Errorf("glob pattern %q has an unclosed '[' at offset %d", p_, start);
    }
    ++pos_;  // ']'
    if (ranges.empty()) {
      return base::Errorf("glob pattern %q has an empty character class at offset %d", p_, start);
    }
    out->append(negated ? "[^" : "[");
    for (const auto& [lo, hi] : ranges) {
      AppendRune(out, lo);
      if (hi != lo) {
        out->push_back('-');
        AppendRune(out, hi);
      }
    }
    out->push_back(']');
    return nullptr;
  }

  base::Error ReadClassRune(char32_t* rune) {
    if (p_[pos_] == '\\') {
      ++pos_;
      if (pos_ >= p_.size()) {
        return base::Errorf("glob pattern %q ends with an unfinished escape", p_);
      }
    }
    *rune = ReadRune();
    return nullptr;
  }

  // The (valid UTF-8) character at the reader; advances past it.
  char32_t ReadRune() {
    char32_t rune = 0;
    pos_ += base::DecodeRune(p_.substr(pos_), &rune);
    return rune;
  }

  static void AppendLiteral(std::string* out, char32_t rune) {
    if ((rune >= 'a' && rune <= 'z') || (rune >= 'A' && rune <= 'Z') ||
        (rune >= '0' && rune <= '9') || rune == '_') {
      out->push_back(static_cast<char>(rune));
    } else {
      AppendRune(out, rune);
    }
  }

  // A character in RE2's hexadecimal form, literal in and out of classes.
  static void AppendRune(std::string* out, char32_t rune) {
    base::Appendf(out, "\\x{%X}", static_cast<uint32_t>(rune));
  }

  const std::string_view p_;
  size_t pos_ = 0;
};

std::string ReplaceInvalidBytes(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  while (!name.empty()) {
    char32_t rune = 0;
    const size_t n = base::DecodeRune(name, &rune);
    if (rune == 0xFFFD && n == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(name.substr(0, n));
    }
    name.remove_prefix(n);
  }
  return out;
}

class GlobMatcher final : public Matcher {
 public:
  explicit GlobMatcher(std::unique_ptr<const RE2> expression)
      : expression_(std::move(expression)) {}

  bool Matches(std::string_view name) const override {
    if (base::ValidUtf8(name)) return RE2::FullMatch(name, *expression_);
    // RE2 never matches a stray byte; as a character it is U+FFFD, which `*`, `?` and a
    // negated class accept.
    return RE2::FullMatch(ReplaceInvalidBytes(name), *expression_);
  }

 private:
  std::unique_ptr<const RE2> expression_;
};

base::Result<std::shared_ptr<const Matcher>> Compile(const std::string& expression,
                                                     std::string_view what) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(true);  // `*` and `?` match every character, line feeds included
  auto re = std::make_unique<const RE2>(expression, options);
  if (!re->ok()) return base::Errorf("%s does not compile: %s", what, re->error());
  return std::shared_ptr<const Matcher>(std::make_shared<const GlobMatcher>(std::move(re)));
}

class NoMatcher final : public Matcher {
 public:
  bool Matches(std::string_view) const override { return false; }
};

}  // namespace

base::Result<std::shared_ptr<const Matcher>> NewGlobMatcher(std::string_view pattern) {
  base::Result<std::string> expression = GlobTranslator(pattern).Translate();
  if (!expression) return expression.error();
  return Compile(*expression, base::Sprintf("glob pattern %q", pattern));
}

base::Result<std::shared_ptr<const Matcher>> NewGlobAnyMatcher(
    std::span<const std::string_view> patterns) {
  if (patterns.empty()) return std::shared_ptr<const Matcher>(std::make_shared<NoMatcher>());
  std::string expression;
  for (std::string_view pattern : patterns) {
    base::Result<std::string> one = GlobTranslator(pattern).Translate();
    if (!one) return one.error();
    expression.append(expression.empty() ? "(?:" : "|(?:").append(*one).push_back(')');
  }
  return Compile(expression, base::Sprintf("the %d glob patterns", patterns.size()));
}

const std::shared_ptr<const Matcher>& AnyMatcher() {
  static const std::shared_ptr<const Matcher>* const any =
      new std::shared_ptr<const Matcher>(NewGlobMatcher("**").value());
  return *any;
}

}  // namespace agent::strings
