/*
 * Gives levels their names, merges field lists and fans a record out to several writers.
 */
#include "pkg/helpers/log_record.h"

#include <utility>

namespace agent::helpers {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  // Reached only by a value outside the enumeration, such as one cast from a number.
  return "";
}

void Fields::Append(const Fields& other) {
  // Taken before the buffer grows. With 6 bytes already held, a copied field whose value began at
  // 4 is found at 10.
  const size_t shift = buf_.size();
  buf_.append(other.buf_);
  for (Ref r : other.refs_) {
    r.name_off += shift;
    r.value_off += shift;
    refs_.push_back(r);
  }
}

namespace {

class MultiWriter final : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> writers)
      : writers_(std::move(writers)) {}

  base::Error Write(const Record& record) override {
    std::vector<base::Error> errs;
    for (const std::shared_ptr<Writer>& w : writers_) {
      if (base::Error err = w->Write(record)) errs.push_back(std::move(err));
    }
    if (errs.empty()) return nullptr;
    // A single failure is returned as it is, without the wrapping of a join.
    if (errs.size() == 1) return errs.front();
    return base::Join(std::move(errs));
  }

  void Flush() override {
    for (const std::shared_ptr<Writer>& w : writers_) w->Flush();
  }

 private:
  // Fixed at construction, so concurrent Write calls can walk it without a lock.
  const std::vector<std::shared_ptr<Writer>> writers_;
};

}  // namespace

std::shared_ptr<Writer> NewMultiWriter(std::vector<std::shared_ptr<Writer>> writers) {
  return std::make_shared<MultiWriter>(std::move(writers));
}

}  // namespace agent::helpers
