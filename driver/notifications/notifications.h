#pragma once

// The parts of a notification filter: which severities and which categories (or, from
// protocol 5.5 on, classifications) the server is to report.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::notifications {

// The lowest severity the server is to report; empty leaves the server's default.
using NotificationMinimumSeverityLevel = std::string;

// One category or classification name.
using NotificationCategory = std::string;
using NotificationClassification = NotificationCategory;

// The categories a summary reports; a text the server sends outside this set reads Unknown.
inline constexpr std::string_view Hint = "HINT";
inline constexpr std::string_view Unrecognized = "UNRECOGNIZED";
inline constexpr std::string_view Unsupported = "UNSUPPORTED";
inline constexpr std::string_view Performance = "PERFORMANCE";
inline constexpr std::string_view Deprecation = "DEPRECATION";
inline constexpr std::string_view Generic = "GENERIC";
inline constexpr std::string_view Security = "SECURITY";
inline constexpr std::string_view Topology = "TOPOLOGY";
inline constexpr std::string_view Schema = "SCHEMA";
inline constexpr std::string_view UnknownCategory = "UNKNOWN";

// The severity of a reported notification.
using NotificationSeverity = std::string;

inline constexpr std::string_view Warning = "WARNING";
inline constexpr std::string_view Information = "INFORMATION";
inline constexpr std::string_view UnknownSeverity = "UNKNOWN";

// Categories to disable, or (DisablesNone) none at all.
class NotificationDisabledCategories {
 public:
  NotificationDisabledCategories() = default;
  NotificationDisabledCategories(std::vector<NotificationCategory> categories, bool none)
      : categories_(std::move(categories)), none_(none) {}
  const std::vector<NotificationCategory>& DisabledCategories() const { return categories_; }
  bool DisablesNone() const { return none_; }

 private:
  std::vector<NotificationCategory> categories_;
  bool none_ = false;
};

// Classifications to disable, or (DisablesNone) none at all.
class NotificationDisabledClassifications {
 public:
  NotificationDisabledClassifications() = default;
  NotificationDisabledClassifications(std::vector<NotificationCategory> classifications, bool none)
      : classifications_(std::move(classifications)), none_(none) {}
  const std::vector<NotificationCategory>& DisabledClassifications() const {
    return classifications_;
  }
  bool DisablesNone() const { return none_; }

 private:
  std::vector<NotificationCategory> classifications_;
  bool none_ = false;
};

}  // namespace zarvo::notifications
