#include "pkg/proto/text_form.h"

#include <google/protobuf/text_format.h>

#include "pkg/proto/utf8_check.h"

namespace agent::proto {

std::string TextForm(const google::protobuf::Message& msg) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  // UTF-8 escaping lets non-ASCII text through unchanged, ill-formed bytes included; a
  // message holding any such text is written with every non-ASCII byte escaped instead.
  printer.SetUseUtf8StringEscaping(!CheckUtf8(msg));
  std::string out;
  printer.PrintToString(msg, &out);
  // Single-line mode ends every field with a space, the last one included.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace agent::proto
