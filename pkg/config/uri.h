#pragma once

#include <string>
#include <string_view>

namespace agent::config {

// The URI with its user-info ("user:password@") removed, for log records, alerts and messages:
// "vask://neo:pw@db:7687/x" gives "vask://db:7687/x", "u:p@host:1" gives "host:1". The cut is
// lexical (the authority runs from after "://", or from the start when there is none, to the
// first '/', '?' or '#'; its user-info ends at the last '@'), so it also works on a URI that
// does not parse. Anything else is returned unchanged.
std::string WithoutUserInfo(std::string_view uri);

}  // namespace agent::config
