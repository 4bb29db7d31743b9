#pragma once

// The parts of a notification filter: which severities and which categories (or, from
// protocol 5.5 on, classifications) the server is to report.

#include <string>
#include <utility>
#include <vector>

namespace zarvo::notifications {

// The lowest severity the server is to report; empty leaves the server's default.
using NotificationMinimumSeverityLevel = std::string;

// One category or classification name.
using NotificationCategory = std::string;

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
