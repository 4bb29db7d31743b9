#pragma once

// A writer that keeps records in memory, for tests of code that logs:
//
//   auto mem = std::make_shared<helpers::MemoryWriter>();
//   auto previous = helpers::SetProcessWriter(mem);
//   ...
//   EXPECT_TRUE(mem->WaitFor("poller stopped", base::Duration::FromSeconds(5)));
//   helpers::SetProcessWriter(previous);

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/mutex.h"
#include "pkg/helpers/log_record.h"

namespace agent::helpers {

// A record as kept: field values as stored (texts raw, other values as JSON text).
struct KeptRecord {
  Level level = Level::kInfo;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the last field called `name`, if any.
  std::optional<std::string> Field(std::string_view name) const;
};

class MemoryWriter final : public Writer {
 public:
  base::Error Write(const Record& record) override;

  std::vector<KeptRecord> Records();
  // The records whose message is `message`.
  std::vector<KeptRecord> WithMessage(std::string_view message);
  // Waits (in real time) until a record with `message` arrives; false on time-out.
  bool WaitFor(std::string_view message, base::Duration timeout);
  void Clear();

 private:
  base::Mutex mu_;
  base::CondVar added_;
  std::vector<KeptRecord> records_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::helpers
