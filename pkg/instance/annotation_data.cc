/*
 * Maps a setting text to a format and cuts app and type out of raw map-notation text. The getters
 * search raw_ anew on each call and know no escapes, so a value ends at the next single quote.
 */
#include "pkg/instance/annotation_data.h"

#include "base/fmt.h"

namespace agent::instance {

base::Result<AnnotationDataFormat> ParseAnnotationDataFormat(std::string_view text) {
  // ASCII upper-casing: the three names are ASCII, and no other letter should turn into one.
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "QUOREL") return AnnotationDataFormat::kQuorel;
  if (upper == "JSON") return AnnotationDataFormat::kJson;
  if (upper == "FLAT_JSON") return AnnotationDataFormat::kFlatJson;
  return base::Errorf("Unknown annotation data format: %s", text);
}

// The result is a view into text, which must outlive it; the getters copy it into a string at
// once.
std::string_view substringBetween(std::string_view text, std::string_view start,
                                  std::string_view end) {
  const size_t from = text.find(start);
  if (from == std::string_view::npos) return {};
  const std::string_view rest = text.substr(from + start.size());
  const size_t to = rest.find(end);
  // An unclosed value counts as missing: "{app: 'unclosed" gives an empty view, not the remainder.
  if (to == std::string_view::npos) return {};
  return rest.substr(0, to);
}

std::string StringAnnotationData::GetApp() const {
  return std::string(substringBetween(raw_, "app: '", "'"));
}

std::string StringAnnotationData::GetType() const {
  return std::string(substringBetween(raw_, "type: '", "'"));
}

}  // namespace agent::instance
