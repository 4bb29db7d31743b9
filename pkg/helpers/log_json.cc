/*
 * Renders a log record as one JSON object on a single line. AppendJSONRecord drives the work:
 * texts go through the escaping function, values already in JSON form through the blanking one,
 * and the time through a per-thread cache. Everything is appended to the caller's buffer, and what
 * it already holds is left alone.
 */
#include "pkg/helpers/log_json.h"

#include <chrono>
#include <cstdint>

#include "base/time_text.h"
#include "base/utf8.h"

namespace agent::helpers {

// Works in three ways by the byte at hand: runs of plain ASCII and valid multi-byte characters are
// copied, the rest is escaped. For example, a, line feed, b comes out as "a\nb" with a backslash
// and an n.
void AppendJSONString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x7f) {
      // Copy the run of plain ASCII at once.
      size_t j = i + 1;
      while (j < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x7f) break;
        ++j;
      }
      out->append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c >= 0x80) {
      char32_t rune;
      const size_t n = base::DecodeRune(s.substr(i), &rune);
      // The length tells a decoding failure from a genuine U+FFFD in the text, which takes three
      // bytes and is copied as it is. A bad byte advances by one, so decoding resumes right behind
      // it.
      if (rune == U'\uFFFD' && n == 1) {
        out->append("\\ufffd");
      } else {
        out->append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out->push_back('"');
}

void AppendJSONValue(std::string* out, std::string_view json) {
  // Outside strings a control byte can only be white space, which a blank replaces; inside a
  // string it is invalid JSON already. Either way the record stays on its line.
  const size_t start = out->size();
  out->append(json);
  for (size_t i = start; i < out->size(); ++i) {
    if (static_cast<unsigned char>((*out)[i]) < 0x20) (*out)[i] = ' ';
  }
}

void AppendRecordTime(std::string* out, base::Time t, const absl::TimeZone& zone) {
  struct Cache {
    // A value no real time has, so a thread's first call always formats.
    int64_t second = INT64_MIN;
    absl::TimeZone zone;
    std::string text;
  };
  // One cache per thread needs no lock.
  thread_local Cache cache;
  const int64_t second = base::UnixSeconds(t);
  if (second != cache.second || zone != cache.zone) {
    cache.text = base::FormatRFC3339(
        base::Time(std::chrono::duration_cast<base::Time::duration>(std::chrono::seconds(second))),
        zone);
    cache.second = second;
    cache.zone = zone;
  }
  out->append(cache.text);
}

void AppendJSONRecord(std::string* out, const Record& record, const absl::TimeZone& zone) {
  out->append("{\"level\":\"");
  out->append(LevelName(record.level));
  out->push_back('"');
  for (size_t i = 0; i < record.fields.size(); ++i) {
    const Fields::Field f = record.fields[i];
    out->push_back(',');
    AppendJSONString(out, f.name);
    out->push_back(':');
    if (f.kind == ValueKind::kString) {
      AppendJSONString(out, f.value);
    } else {
      AppendJSONValue(out, f.value);
    }
  }
  out->append(",\"time\":\"");
  AppendRecordTime(out, record.time, zone);
  out->append("\",\"message\":");
  AppendJSONString(out, record.message);
  out->push_back('}');
}

}  // namespace agent::helpers
