#pragma once

// The application name and transaction kind that a client attaches to a query, as an instance
// writes them into its query-log events. An instance writes them in one of three forms, named
// by its setting text:
//
//   QUOREL     "annotationData": "{app: 'console', type: 'user-direct'}"   (map notation text)
//   JSON       "annotationData": {"app": "console", "type": "user-direct"}
//   FLAT_JSON  "annotationData.app": "console", "annotationData.type": "user-direct"

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent::instance {

enum class AnnotationDataFormat : int32_t {
  kNone = 0,  // only ever answered together with an error
  kQuorel = 1,
  kJson = 2,
  kFlatJson = 3,
};

// The format named by an instance's setting text, compared after upper-casing and without
// trimming. Anything else: the error "Unknown annotation data format: %s" with the text as given.
base::Result<AnnotationDataFormat> ParseAnnotationDataFormat(std::string_view text);

// One query's annotation data; each getter answers an empty text when the form lacks the value.
class AnnotationData {
 public:
  virtual ~AnnotationData() = default;
  virtual std::string GetApp() const = 0;
  virtual std::string GetType() const = 0;
};

// The text between the first `start` in `text` and the first `end` after it; empty when either
// is missing.
std::string_view substringBetween(std::string_view text, std::string_view start,
                                  std::string_view end);

// The map-notation form: the raw JSON text of the event's "annotationData" value, byte for byte
// (a JSON string keeps its quotes and escapes), searched for "app: '" and "type: '".
class StringAnnotationData final : public AnnotationData {
 public:
  explicit StringAnnotationData(std::string raw) : raw_(std::move(raw)) {}

  std::string GetApp() const override;
  std::string GetType() const override;
  const std::string& Raw() const { return raw_; }

 private:
  std::string raw_;
};

// The JSON-object form (keys "app" and "type").
struct JsonAnnotationData final : AnnotationData {
  std::string App;
  std::string Type;

  std::string GetApp() const override { return App; }
  std::string GetType() const override { return Type; }
};

// The flat form (top-level keys "annotationData.app" and "annotationData.type" of the event).
struct FlatJsonAnnotationData : AnnotationData {
  std::string App;
  std::string Type;

  std::string GetApp() const override { return App; }
  std::string GetType() const override { return Type; }
};

}  // namespace agent::instance
