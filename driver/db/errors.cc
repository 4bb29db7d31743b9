/*
 * Builds the display text of three driver error kinds from their public fields at each call, so a
 * field changed later shows in the next text.
 */
#include "driver/db/errors.h"

#include "absl/strings/str_cat.h"

namespace zarvo::db {

std::string FeatureNotSupportedError::Message() const {
  return absl::StrCat("Server ", Server, " does not support: ", Feature, " (", Reason, ")");
}

std::string UnsupportedTypeError::Message() const {
  return absl::StrCat("Usage of type '", Type, "' is not supported");
}

std::string ProtocolError::Message() const {
  // A field name without a message type falls through to the shortest text and is dropped.
  if (!MessageType.empty() && !Field.empty()) {
    return absl::StrCat("ProtocolError: field ", Field, " of message ", MessageType,
                        " could not be hydrated: ", Err);
  }
  if (!MessageType.empty()) {
    return absl::StrCat("ProtocolError: message ", MessageType, " could not be hydrated: ", Err);
  }
  return absl::StrCat("ProtocolError: ", Err);
}

}  // namespace zarvo::db
