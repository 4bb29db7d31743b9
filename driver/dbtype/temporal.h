#pragma once

// The temporal value types. Each holds one ZonedTime and is converted to and from it without
// change; only its text form and the fields the protocol packs differ.

#include <string>

#include "driver/dbtype/zoned_time.h"

namespace zarvo::dbtype {

// A calendar date: only the date of the instant in its zone counts.
class Date {
 public:
  Date() = default;
  explicit Date(ZonedTime t) : t_(t) {}
  // The time value held (named `Time` elsewhere; C++ reserves that name in class Time).
  const ZonedTime& ToTime() const { return t_; }
  // "YYYY-MM-DD".
  std::string String() const;
  friend bool operator==(const Date&, const Date&) = default;

 private:
  ZonedTime t_;
};

// A time of day with its zone offset; the date part carries no meaning.
class Time {
 public:
  Time() = default;
  explicit Time(ZonedTime t) : t_(t) {}
  const ZonedTime& ToTime() const { return t_; }
  // "hh:mm:ss[.fraction]" then "Z" or the offset as "+hh:mm" / "-hh:mm".
  std::string String() const;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  ZonedTime t_;
};

// A time of day without zone: the clock of the instant in its zone.
class LocalTime {
 public:
  LocalTime() = default;
  explicit LocalTime(ZonedTime t) : t_(t) {}
  const ZonedTime& ToTime() const { return t_; }
  // "hh:mm:ss", then a point and up to nine fraction digits when there is a fraction.
  std::string String() const;
  friend bool operator==(const LocalTime&, const LocalTime&) = default;

 private:
  ZonedTime t_;
};

// A date and time of day without zone: the wall clock of the instant in its zone.
class LocalDateTime {
 public:
  LocalDateTime() = default;
  explicit LocalDateTime(ZonedTime t) : t_(t) {}
  const ZonedTime& ToTime() const { return t_; }
  // The Date form, "T", then the LocalTime form.
  std::string String() const;
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;

 private:
  ZonedTime t_;
};

}  // namespace zarvo::dbtype
