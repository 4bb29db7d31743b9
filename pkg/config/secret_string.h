#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace agent::config {

// A configuration text that is a secret (a client secret, a database password). Printing it
// (%v, %s, String()) and its JSON form never show the value: they give
// "(sensitive value redacted)", also for the empty text. The clear text is read with Reveal()
// where it is used: the token request, database authentication, the configuration file.
class SecretString {
 public:
  static constexpr std::string_view kRedacted = "(sensitive value redacted)";

  SecretString() = default;
  SecretString(std::string value) : value_(std::move(value)) {}  // NOLINT: plain assignment.
  SecretString(const char* value) : value_(value) {}             // NOLINT

  // The clear text.
  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  // What printing shows: "(sensitive value redacted)".
  std::string String() const { return std::string(kRedacted); }
  // The JSON form: the JSON string "(sensitive value redacted)".
  std::string MarshalJSON() const;

  friend bool operator==(const SecretString&, const SecretString&) = default;

 private:
  std::string value_;
};

}  // namespace agent::config
