/*
 * Implements the default links of an error's cause tree, the text-only and joined kinds, and the
 * search for a target. The search goes down through Causes(), whose default calls the virtual
 * Unwrap(), so a kind with a single cause needs to override only that. A null error yields no
 * causes, which ends a branch.
 */
#include "base/error.h"

namespace base {

Error ErrorBase::Unwrap() const { return nullptr; }

std::vector<Error> ErrorBase::Causes() const {
  Error cause = Unwrap();
  if (!cause) return {};
  return {cause};
}

Error Error::Unwrap() const { return impl_ ? impl_->Unwrap() : nullptr; }

std::vector<Error> Error::Causes() const { return impl_ ? impl_->Causes() : std::vector<Error>{}; }

namespace {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class JoinError final : public ErrorBase {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error New(std::string text) { return MakeError<TextError>(std::move(text)); }

Error Join(std::vector<Error> errs) {
  // Nulls go first, so that JoinError holds only real errors and an all-null list becomes success.
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return nullptr;
  return MakeError<JoinError>(std::move(errs));
}

bool Is(const Error& err, const Error& target) {
  // A null err matches only a null target; past this line both can be dereferenced.
  if (!err || !target) return err == target;
  if (err == target || err->Is(*target.get())) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace base
