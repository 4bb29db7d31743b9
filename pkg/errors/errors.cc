/*
 * Matches text errors by kind and exact text, and builds a list error's message from its elements
 * in order.
 */
#include "pkg/errors/errors.h"

#include <utility>

namespace agent::errors {

bool Error::Is(const base::ErrorBase& target) const {
  // A null cast means the target is of another kind, which does not match even with equal text.
  const auto* other = dynamic_cast<const Error*>(&target);
  return other != nullptr && other->text_ == text_;
}

base::Error New(std::string text) { return base::MakeError<Error>(std::move(text)); }

std::string List::Message() const {
  std::string out;
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (i > 0) out += "; ";
    out += errs_[i].Message();
  }
  return out;
}

base::Error NewList(std::vector<base::Error> errs) {
  return base::MakeError<List>(std::move(errs));
}

}  // namespace agent::errors
