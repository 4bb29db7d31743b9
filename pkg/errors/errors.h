#pragma once

// Two small error kinds shared by the agent's packages.
//
// Error: an error that is a fixed text. Two of them with the same text are the same error, so
// base::Is(err, errors::New("max retries exceeded, giving up")) recognises one by its text,
// through any wrapping.
//
// List: several errors shown as one, their texts joined by "; " (an empty list reads as the
// empty text). base::Is and base::As look into its elements.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace agent::errors {

class Error final : public base::ErrorBase {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  bool Is(const base::ErrorBase& target) const override;
  const std::string& text() const { return text_; }

 private:
  const std::string text_;
};

// A base::Error of kind Error with `text`.
base::Error New(std::string text);

class List final : public base::ErrorBase {
 public:
  explicit List(std::vector<base::Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return errs_; }
  const std::vector<base::Error>& errors() const { return errs_; }

 private:
  const std::vector<base::Error> errs_;
};

// A base::Error of kind List holding `errs` in order (even when empty).
base::Error NewList(std::vector<base::Error> errs);

}  // namespace agent::errors
