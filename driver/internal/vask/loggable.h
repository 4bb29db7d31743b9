#pragma once

// The text forms of the values in the protocol trace: JSON with no HTML escaping, leading and
// trailing white space removed. Map keys come in byte order; the fields of a SUCCESS in a fixed
// order. The value under a top-level "credentials" key of a dictionary is shown as
// "<redacted>", so an authentication token (in HELLO or LOGON) never shows its secret. A value
// that JSON cannot express (a double that is not a finite number) makes the whole text empty.
// Graph, spatial and temporal values show as their text forms, bytes as a list of numbers.
// Parts nested more than 16 levels deep show as their text forms too, so that a trace line of
// a value as deep as the decoder allows needs little stack.
//
// Each wrapper holds a reference: it lives for one log call. base::Sprintf prints it with "%s".

#include <map>
#include <string>
#include <vector>

#include "driver/db/zarvo_error.h"
#include "driver/dbtype/value.h"
#include "driver/internal/vask/success.h"

namespace zarvo::internal::vask {

struct loggableDictionary {
  const dbtype::Map& m;
  std::string String() const;
};

struct loggableStringDictionary {
  const std::map<std::string, std::string>& m;
  std::string String() const;
};

struct loggableList {
  const dbtype::List& l;
  std::string String() const;
};

struct loggableStringList {
  const std::vector<std::string>& l;
  std::string String() const;
};

// The SUCCESS metadata that matters for a trace, keys in this order, each left out when empty,
// zero, false or absent: "server", "connection_id", "fields", "t_first", "bookmark", "t_last",
// "has_more", "db", "qid", "hints" (shown whole), "routing_table" ("ttl", "db", "routers",
// "readers", "writers"). The times and the query id are shown only when the server sent them.
struct loggableSuccess {
  const success& s;
  std::string String() const;
};

// {"code": ..., "message": ...}.
struct loggableFailure {
  const zarvo::db::ZarvoError& e;
  std::string String() const;
};

}  // namespace zarvo::internal::vask
