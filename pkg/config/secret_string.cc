/*
 * Builds the JSON form from kRedacted alone, without reading value_.
 */
#include "pkg/config/secret_string.h"

namespace agent::config {

std::string SecretString::MarshalJSON() const {
  std::string out = "\"";
  out += kRedacted;
  out += '"';
  return out;
}

}  // namespace agent::config
