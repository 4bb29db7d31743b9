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

// A key as it stands in the input when it needs no unescaping (most do not), which spares
// copying it into the parser's string buffer; else a view with no data. The input's strings
// were checked to be closed before any member is read.
std::string_view PlainKey(od::raw_json_string raw) {
  const char* const start = reinterpret_cast<const char*>(raw.raw());
  const char* end = start;
  while (*end != '"' && *end != '\\') ++end;
  if (*end == '\\') return {};
  return std::string_view(start, static_cast<size_t>(end - start));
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

// Moves past a string value already taken with PlainString, without unescaping it. Every
// value must be read through simdjson, not left for its walk to step over: a string left
// unread and followed by a colon would be stepped over as if it were a key, so a text such as
// {"a": "b": "c"} would pass.
sj::error_code ConsumePlain(od::value& value) {
  od::raw_json_string raw;
  return value.get_raw_json_string().get(raw);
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

  base::Error Members(od::object obj, const KeyTable& keys, std::span<const JsonTarget> targets) {
    for (auto member : obj) {
      od::field field;
      if (auto err = std::move(member).get(field)) return SyntaxError(err);
      std::string_view key = PlainKey(field.key());
      if (key.data() == nullptr) {
        if (auto err = field.unescaped_key().get(key)) return SyntaxError(err);
      }
      od::value value = field.value();
      const int i = keys.Find(key);
      const JsonTarget target = i >= 0 ? targets[static_cast<size_t>(i)] : JsonTarget();
      if (base::Error err = std::visit([&](auto t) { return Fill(value, t); }, target)) {
        return base::Errorf("member %q: %w", key, err);
      }
    }
    return nullptr;
  }

 private:
  base::Error Fill(od::value& value, std::monostate) { return Checked(value, 1); }

  base::Error Fill(od::value& value, std::string* out) {
    // Made and moved in rather than assigned: assign's general path costs more than building
    // a fresh string, and most texts are short.
    if (const std::optional<std::string_view> plain = PlainString(value.raw_json_token())) {
      if (auto err = ConsumePlain(value)) return SyntaxError(err);
      *out = std::string(*plain);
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
    *out = std::string(text);
    return nullptr;
  }

  base::Error Fill(od::value& value, int64_t* out) {
    // get_int64 checks the whole token; only a failure needs telling apart.
    if (value.get_int64().get(*out) == sj::SUCCESS) return nullptr;
    *out = 0;
    od::json_type type;
    if (auto err = value.type().get(type)) return SyntaxError(err);
    if (type == od::json_type::null) return Checked(value, 1);
    if (type != od::json_type::number) {
      return base::Errorf("expected a whole number, found %s", TypeName(type));
    }
    const std::string_view token = TrimRight(value.raw_json_token());
    if (!IsJsonNumber(token)) return base::Errorf("not valid JSON: bad number %q", Shown(token));
    return base::Errorf("%s is not a whole number in the signed 64-bit range", Shown(token));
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
          if (PlainKey(field.key()).data() == nullptr) {
            std::string_view key;
            SIMDJSON_TRY(field.unescaped_key().get(key));
          }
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
        if (PlainString(value.raw_json_token())) return ConsumePlain(value);
        std::string_view text;
        return value.get_string().get(text);
      }
      case od::json_type::number:
        // Left for the walk to step over: a number is one token, and simdjson's step over an
        // unread scalar takes exactly one (unlike a string, which it could take for a key).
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

namespace {

// Equal for keys that KeyEqualsFold finds equal (bit 5 is the case bit of ASCII letters). It
// looks at the length and three bytes only, mixed by one multiplication: lookups verify, and
// it must be cheap.
uint64_t FoldedHash(std::string_view key) {
  if (key.empty()) return 0;
  const auto folded = [&](size_t i) { return uint64_t{static_cast<uint8_t>(key[i] | 0x20)}; };
  const uint64_t packed = (uint64_t{key.size()} << 24) | (folded(0) << 16) |
                          (folded(key.size() / 2) << 8) | folded(key.size() - 1);
  return packed * 0x9E3779B97F4A7C15ULL;
}

// Whether 8 bytes hold the same text when ASCII letters are compared without case.
bool WordEqualsFold(uint64_t x, uint64_t y) {
  for (int i = 0; i < 8; ++i, x >>= 8, y >>= 8) {
    const uint8_t a = static_cast<uint8_t>(x), b = static_cast<uint8_t>(y);
    if (a == b) continue;
    const uint8_t la = a | 0x20;
    if (la != (b | 0x20) || la < 'a' || la > 'z') return false;
  }
  return true;
}

}  // namespace

bool KeyEqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Word by word: keys mostly come in the case they are listed in.
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y && !WordEqualsFold(x, y)) return false;
  }
  uint64_t x = 0, y = 0;
  std::memcpy(&x, a.data() + i, a.size() - i);
  std::memcpy(&y, b.data() + i, b.size() - i);
  return x == y || WordEqualsFold(x, y);
}

KeyTable::KeyTable(std::span<const std::string_view> keys) {
  shift_ = 64 - 4;  // at least 16 slots, at most a quarter of them used
  while ((size_t{1} << (64 - shift_)) < 4 * keys.size()) --shift_;
  slots_.resize(size_t{1} << (64 - shift_));
  const size_t mask = slots_.size() - 1;
  int index = 0;
  for (std::string_view key : keys) {
    size_t i = FoldedHash(key) >> shift_;
    while (slots_[i].index >= 0) i = (i + 1) & mask;
    slots_[i] = {key, index++};
  }
}

int KeyTable::Find(std::string_view key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = FoldedHash(key) >> shift_; slots_[i].index >= 0; i = (i + 1) & mask) {
    if (KeyEqualsFold(slots_[i].key, key)) return slots_[i].index;
  }
  return -1;
}

struct JsonObjectReader::State {
  od::parser parser;
  std::string buffer;  // the input followed by simdjson's padding
};

// simdjson's depth counts the top-level object too, and must stay below the parser's bound.
constexpr size_t kParserDepth = kMaxJsonDepth + 2;

JsonObjectReader::JsonObjectReader() : state_(std::make_unique<State>()) {}
JsonObjectReader::~JsonObjectReader() = default;

base::Error JsonObjectReader::Read(std::string_view json, const KeyTable& keys,
                                   std::span<const JsonTarget> targets) {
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
  if (base::Error err = walker.Members(obj, keys, targets)) return err;
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == sj::SUCCESS) {
    return base::Errorf("more text follows the JSON object");
  }
  return nullptr;
}

}  // namespace agent::instance
