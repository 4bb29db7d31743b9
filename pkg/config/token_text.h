#pragma once

// Setting the token settings in the configuration file's own text, so that Save leaves every
// other byte as the operator wrote it: comments, key order, quoting, anchors and blank lines.

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/config/config.h"

namespace agent::config {

// `text` with "token" -> "URL", "clientID" and "clientSecret" set to `token`'s values; `root`
// is the document parsed from `text` (null or a mapping). Only the three values change: a
// value on its key's line is replaced in place (a comment after it stays), a missing key is
// added at the head of the token block, and a missing token block is appended at the end.
//
// Returns none where the file's form leaves no edit this function knows: a flow-style token
// block, a value spanning lines, a value with an anchor, tag or alias. The edit trusts the
// parser's positions; the caller parses the result back and compares it with the expected
// document before using it.
std::optional<std::string> SetTokenInText(std::string_view text, const YAML::Node& root,
                                          const Token& token);

}  // namespace agent::config
