// Feeds arbitrary bytes to the response decoder. The first byte picks the protocol version and
// the date-time form (see hydrate_testing.h); the rest is one message. Whatever decodes is used
// the way a connection would: summaries, the text of a success, the routing record and the text
// of every value; the protocol trace renders each message, and every trace line must be UTF-8.
// Then a well-formed IGNORED on the same hydrator must decode, unless the first
// message failed and left a decoding error, which every later message must report (the same
// error object).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "base/fmt.h"
#include "base/utf8.h"
#include "driver/internal/vask/hydrate_testing.h"
#include "driver/internal/vask/hydrator.h"
#include "driver/internal/vask/routing_record.h"
#include "driver/log/logger.h"

namespace {

using zarvo::internal::vask::hydrator;
using zarvo::internal::vask::Message;
namespace testing = zarvo::internal::vask::testing;
namespace vask = zarvo::internal::vask;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Uses a decoded message as a connection and a log line would.
void Use(const Message& m) {
  if (const auto* s = std::get_if<const vask::success*>(&m)) {
    Check(*s != nullptr);
    const zarvo::db::Summary sum = (*s)->summary();
    Check(!(*s)->String().empty());
    Check(!base::Sprintf("%+v", sum).empty());
  } else if (const auto* rec = std::get_if<zarvo::db::Record>(&m)) {
    (void)vask::parseRoutingTableRecord(*rec);
    for (const zarvo::dbtype::Value& v : rec->Values) (void)v.String();
  } else if (const auto* err = std::get_if<std::shared_ptr<const zarvo::db::ZarvoError>>(&m)) {
    Check(*err != nullptr);
    Check(!(*err)->Message().empty());
    (*err)->IsRetriable();
  } else {
    Check(std::get<const vask::ignored*>(m) != nullptr);
  }
}

// Checks the trace lines of server messages; the client never sends here.
class CheckingTrace final : public zarvo::log::VaskLogger {
 public:
  void ClientMessage(std::string_view, const std::string&) override { std::abort(); }
  void ServerMessage(std::string_view id, const std::string& text) override {
    Check(id == "c@h:1");
    Check(base::ValidUtf8(text));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  hydrator h(testing::FuzzMajor(data[0]), testing::FuzzUseUtc(data[0]));
  static const auto trace = std::make_shared<CheckingTrace>();
  h.vaskLogger = trace;
  h.logId = "c@h:1";
  const base::Result<Message> first = h.hydrate(std::span<const std::uint8_t>(data + 1, size - 1));
  if (first) Use(*first);

  static constexpr std::uint8_t kIgnored[] = {0xB0, 0x7E};
  const base::Result<Message> second = h.hydrate(kIgnored);
  if (first) Check(second.has_value());
  if (!second) {
    Check(!first);
    const base::Result<Message> third = h.hydrate(kIgnored);
    Check(!third && third.error() == second.error());
  }
  return 0;
}
