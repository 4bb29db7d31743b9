#include "pkg/instance/json_object_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/fmt.h"
#include "simdjson.h"

namespace agent::instance {
namespace {

namespace sj = simdjson;
namespace od = simdjson::ondemand;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.front())) s.remove_prefix(1);
  return TrimRight(s);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number grammar of RFC 8259. simdjson checks a number only when asked for a machine
// value, which may not hold it (1e400, a 30-digit integer) although it is valid JSON.
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The content of a string token (quotes included, trailing whitespace allowed) when it needs
// no unescaping. The input was checked for UTF-8 and unescaped control characters as a whole
// before any value is read, so such content is the string's value as it stands.
std::optional<std::string_view> PlainString(std::string_view token) {
  token = TrimRight(token);
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  const std::string_view content = token.substr(1, token.size() - 2);
  if (std::memchr(content.data(), '\\', content.size()) != nullptr) return std::nullopt;
  return content;
}

const char* TypeName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "an array";
    case od::json_type::object:
      return "an object";
    case od::json_type::number:
      return "a number";
    case od::json_type::string:
      return "a string";
    case od::json_type::boolean:
      return "a boolean";
    case od::json_type::null:
      return "null";
  }
  return "a value";
}

base::Error SyntaxError(sj::error_code code) {
  switch (code) {
    case sj::EMPTY:
      return base::Errorf("no JSON value");
    case sj::UNCLOSED_STRING:
      return base::Errorf("truncated JSON: a string is not closed");
    case sj::INCOMPLETE_ARRAY_OR_OBJECT:
      return base::Errorf(
          "the JSON object does not end where the text ends (truncated, or more text follows)");
    case sj::UTF8_ERROR:
      return base::Errorf("not valid UTF-8");
    case sj::UNESCAPED_CHARS:
      return base::Errorf("a control character in a JSON string is not escaped");
    case sj::DEPTH_ERROR:
      return base::Errorf("JSON nested deeper than %d levels", kMaxJsonDepth);
    default:
      return base::Errorf("not valid JSON: %s", sj::error_message(code));
  }
}

// A number token for an error text, cut when long.
std::string Shown(std::string_view token) {
  constexpr size_t kMax = 40;
  if (token.size() <= kMax) return std::string(token);
  return std::string(token.substr(0, kMax)) + "...";
}

// Walks one document; errors name the member they were found in.
class Walker {
 public:
  explicit Walker(od::document& doc) : doc_(doc) {}

  base::Error Members(od::object obj, absl::FunctionRef<JsonTarget(std::string_view)> lookup) {
    for (auto member : obj) {
      od::field field;
      if (auto err = std::move(member).get(field)) return SyntaxError(err);
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return SyntaxError(err);
      od::value value = field.value();
      if (base::Error err =
              std::visit([&](auto target) { return Fill(value, target); }, lookup(key))) {
        return base::Errorf("member %q: %w", key, err);
      }
    }
    return nullptr;
  }

 private:
  base::Error Fill(od::value& value, std::monostate) { return Checked(value, 1); }

  base::Error Fill(od::value& value, std::string* out) {
    if (const std::optional<std::string_view> plain = PlainString(value.raw_json_token())) {
      out->assign(*plain);
      return nullptr;
    }
    od::json_type type;
    if (auto err = value.type().get(type)) return SyntaxError(err);
    if (type == od::json_type::null) {
      if (base::Error err = Checked(value, 1)) return err;
      out->clear();
      return nullptr;
    }
    if (type != od::json_type::string) {
      return base::Errorf("expected a string, found %s", TypeName(type));
    }
    std::string_view text;
    if (auto err = value.get_string().get(text)) return SyntaxError(err);
    out->assign(text);
    return nullptr;
  }

  base::Error Fill(od::value& value, int64_t* out) {
    od::json_type type;
    if (auto err = value.type().get(type)) return SyntaxError(err);
    if (type == od::json_type::null) {
      if (base::Error err = Checked(value, 1)) return err;
      *out = 0;
      return nullptr;
    }
    if (type != od::json_type::number) {
      return base::Errorf("expected a whole number, found %s", TypeName(type));
    }
    const std::string_view token = TrimRight(value.raw_json_token());
    if (!IsJsonNumber(token)) return base::Errorf("not valid JSON: bad number %q", Shown(token));
    if (value.get_int64().get(*out) != sj::SUCCESS) {
      *out = 0;
      return base::Errorf("%s is not a whole number in the signed 64-bit range", Shown(token));
    }
    return nullptr;
  }

  base::Error Fill(od::value& value, std::optional<std::string>* out) {
    const char* start = value.raw_json_token().data();
    od::json_type type;
    if (auto err = value.type().get(type)) return SyntaxError(err);
    if (type != od::json_type::object && type != od::json_type::array) {
      const std::string_view token = TrimRight(value.raw_json_token());
      if (base::Error err = Checked(value, 1)) return err;
      out->emplace(token);
      return nullptr;
    }
    if (base::Error err = Checked(value, 1)) return err;
    // The walk stopped on the token after the value: the member's comma or the closing brace.
    const char* end = nullptr;
    if (auto err = doc_.current_location().get(end)) return SyntaxError(err);
    out->emplace(TrimRight(std::string_view(start, static_cast<size_t>(end - start))));
    return nullptr;
  }

  base::Error Checked(od::value& value, int depth) {
    const sj::error_code err = Check(value, depth);
    return err == sj::SUCCESS ? nullptr : SyntaxError(err);
  }

  // Reads a whole value, which checks it, without keeping anything.
  sj::error_code Check(od::value& value, int depth) {
    od::json_type type;
    SIMDJSON_TRY(value.type().get(type));
    switch (type) {
      case od::json_type::object: {
        if (depth > kMaxJsonDepth) return sj::DEPTH_ERROR;
        od::object obj;
        SIMDJSON_TRY(value.get_object().get(obj));
        for (auto member : obj) {
          od::field field;
          SIMDJSON_TRY(std::move(member).get(field));
          std::string_view key;
          SIMDJSON_TRY(field.unescaped_key().get(key));
          od::value inner = field.value();
          SIMDJSON_TRY(Check(inner, depth + 1));
        }
        return sj::SUCCESS;
      }
      case od::json_type::array: {
        if (depth > kMaxJsonDepth) return sj::DEPTH_ERROR;
        od::array arr;
        SIMDJSON_TRY(value.get_array().get(arr));
        for (auto element : arr) {
          od::value inner;
          SIMDJSON_TRY(std::move(element).get(inner));
          SIMDJSON_TRY(Check(inner, depth + 1));
        }
        return sj::SUCCESS;
      }
      case od::json_type::string: {
        if (PlainString(value.raw_json_token())) return sj::SUCCESS;
        std::string_view text;
        return value.get_string().get(text);
      }
      case od::json_type::number:
        return IsJsonNumber(TrimRight(value.raw_json_token())) ? sj::SUCCESS : sj::NUMBER_ERROR;
      case od::json_type::boolean: {
        bool b;
        return value.get_bool().get(b);
      }
      case od::json_type::null: {
        bool is_null = false;
        SIMDJSON_TRY(value.is_null().get(is_null));
        return is_null ? sj::SUCCESS : sj::N_ATOM_ERROR;
      }
    }
    return sj::TAPE_ERROR;
  }

  od::document& doc_;
};

}  // namespace

bool KeyEqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Setting bit 5 lower-cases an ASCII letter; it can make two characters equal only when
    // both are the same letter in either case.
    const char x = a[i], y = b[i];
    if (x == y) continue;
    const char lx = static_cast<char>(x | 0x20);
    if (lx != static_cast<char>(y | 0x20) || lx < 'a' || lx > 'z') return false;
  }
  return true;
}

struct JsonObjectReader::State {
  od::parser parser;
  std::string buffer;  // the input followed by simdjson's padding
};

// simdjson's depth counts the top-level object too, and must stay below the parser's bound.
constexpr size_t kParserDepth = kMaxJsonDepth + 2;

JsonObjectReader::JsonObjectReader() : state_(std::make_unique<State>()) {}
JsonObjectReader::~JsonObjectReader() = default;

base::Error JsonObjectReader::Read(std::string_view json,
                                   absl::FunctionRef<JsonTarget(std::string_view)> lookup) {
  if (Trim(json) == "null") return nullptr;
  std::string& buffer = state_->buffer;
  if (buffer.size() < json.size() + sj::SIMDJSON_PADDING) {
    buffer.resize(json.size() + sj::SIMDJSON_PADDING);
  }
  std::memcpy(buffer.data(), json.data(), json.size());
  // simdjson may look at the padding (past a token at the very end); what an earlier, longer
  // text left there must not count, so the padding is blank as simdjson's own buffers are.
  std::memset(buffer.data() + json.size(), 0, sj::SIMDJSON_PADDING);
  od::parser& parser = state_->parser;
  if (parser.max_depth() != kParserDepth) {
    if (auto err = parser.allocate(std::max<size_t>(json.size(), 4096), kParserDepth)) {
      return SyntaxError(err);
    }
  }
  od::document doc;
  if (auto err = parser.iterate(buffer.data(), json.size(), buffer.size()).get(doc)) {
    return SyntaxError(err);
  }
  od::object obj;
  if (auto err = doc.get_object().get(obj)) {
    return err == sj::INCORRECT_TYPE ? base::Errorf("not a JSON object") : SyntaxError(err);
  }
  Walker walker(doc);
  if (base::Error err = walker.Members(obj, lookup)) return err;
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == sj::SUCCESS) {
    return base::Errorf("more text follows the JSON object");
  }
  return nullptr;
}

}  // namespace agent::instance
