#pragma once

// Errors as values. An Error is a nullable, immutable, shared pointer to an ErrorBase; the
// null Error means success. Kinds of error are classes deriving from ErrorBase. A kind that
// wraps another exposes it through Unwrap() (or Causes() when it joins several); a kind that
// hides its cause simply returns none.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error;

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;

  // The error's text, as Go's Error() gives it.
  virtual std::string Message() const = 0;
  // The single wrapped cause, or none.
  virtual Error Unwrap() const;
  // Every wrapped cause; by default the single one of Unwrap().
  virtual std::vector<Error> Causes() const;
  // A kind may declare itself equal to a target beyond identity (Go's Is method).
  virtual bool Is(const ErrorBase& /*target*/) const { return false; }
  // Whether the failure is a time-out (Go's Timeout() method).
  virtual bool Timeout() const { return false; }
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: lets `return nullptr;` mean success.
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // The error's text; "<nil>" for the null error, as Go prints it.
  std::string Message() const { return impl_ ? impl_->Message() : "<nil>"; }
  Error Unwrap() const;
  std::vector<Error> Causes() const;
  bool Timeout() const { return impl_ && impl_->Timeout(); }

  const ErrorBase* get() const { return impl_.get(); }
  const ErrorBase* operator->() const { return impl_.get(); }

  // Identity: two errors are equal when they are the same object (Go's == on pointers).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }
  friend bool operator==(const Error& a, std::nullptr_t) { return !a.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// Makes an Error of kind T.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// An error that is only a text (Go's errors.New). Each call makes a distinct error.
Error New(std::string text);

// Several errors as one (Go's errors.Join): null when all are null, texts joined by "\n".
Error Join(std::vector<Error> errs);

// Whether err or any error in its cause tree is target, by identity or by the kind's Is.
bool Is(const Error& err, const Error& target);

// The first error of kind T in err's cause tree, depth first, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* t = dynamic_cast<const T*>(err.get())) return t;
  for (const Error& cause : err.Causes()) {
    if (const T* t = As<T>(cause)) return t;
  }
  return nullptr;
}

// The first error in err's cause tree that is of kind T, as an Error (keeps it alive).
template <class T>
Error AsError(const Error& err) {
  if (!err) return nullptr;
  if (dynamic_cast<const T*>(err.get())) return err;
  for (const Error& cause : err.Causes()) {
    if (Error e = AsError<T>(cause)) return e;
  }
  return nullptr;
}

}  // namespace base
