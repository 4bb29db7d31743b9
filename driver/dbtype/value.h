#pragma once

// Value: one value of the database, as the driver hands it out and takes it in (record
// values, query parameters, properties, metadata). A value is null, a boolean, a signed
// 64-bit integer, a double, a text, bytes, a list of values, a map from text to value, a
// date-time in a zone (ZonedTime), or one of the graph, spatial and temporal types of this
// package.
//
// Values copy deeply and move cheaply; a moved-from Value is null. Lists and maps hold their
// elements by value. The large, rarer kinds (node, relationship, path, invalid value) sit
// behind one allocation so that every Value stays small.

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "driver/dbtype/duration.h"
#include "driver/dbtype/graph.h"
#include "driver/dbtype/invalid_value.h"
#include "driver/dbtype/spatial.h"
#include "driver/dbtype/temporal.h"
#include "driver/dbtype/value_fwd.h"
#include "driver/dbtype/zoned_time.h"

namespace zarvo::dbtype {

// What a Value holds.
enum class Kind {
  kNull,
  kBool,
  kInt,
  kFloat,
  kString,
  kBytes,
  kList,
  kMap,
  kDateTime,  // ZonedTime
  kDate,
  kTime,
  kLocalTime,
  kLocalDateTime,
  kDuration,
  kPoint2D,
  kPoint3D,
  kNode,
  kRelationship,
  kPath,
  kInvalid,
};

namespace internal {

// Owns one T on the heap with value semantics (deep copy). Empty only after a move, which a
// Value never exposes.
template <class T>
class Box {
 public:
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  const T& get() const { return *p_; }
  T& get() { return *p_; }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

// Every integer type but bool and the unsigned 64-bit ones, whose values may not fit.
template <class I>
concept FitsInt64 = std::integral<I> && !std::same_as<I, bool> &&
                    (std::is_signed_v<I> || sizeof(I) < sizeof(int64_t));

template <class T>
struct Unboxed {
  using type = T;
};
template <class T>
struct Unboxed<Box<T>> {
  using type = T;
};

}  // namespace internal

class Value {
 public:
  // The alternatives, in the order of Kind.
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, List, Map,
                               ZonedTime, Date, Time, LocalTime, LocalDateTime, Duration, Point2D,
                               Point3D, internal::Box<Node>, internal::Box<Relationship>,
                               internal::Box<Path>, internal::Box<InvalidValue>>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: null
  Value(bool v) : v_(v) {}  // NOLINT
  template <internal::FitsInt64 I>
  Value(I v) : v_(static_cast<int64_t>(v)) {}               // NOLINT
  Value(double v) : v_(v) {}                                // NOLINT
  Value(float v) : v_(static_cast<double>(v)) {}            // NOLINT: the double nearest the float
  Value(std::string v) : v_(std::move(v)) {}                // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}         // NOLINT
  Value(const char* v) : v_(std::string(v)) {}              // NOLINT
  Value(Bytes v) : v_(std::move(v)) {}                      // NOLINT
  Value(List v) : v_(std::move(v)) {}                       // NOLINT
  Value(Map v) : v_(std::move(v)) {}                        // NOLINT
  Value(ZonedTime v) : v_(v) {}                             // NOLINT
  Value(Date v) : v_(v) {}                                  // NOLINT
  Value(Time v) : v_(v) {}                                  // NOLINT
  Value(LocalTime v) : v_(v) {}                             // NOLINT
  Value(LocalDateTime v) : v_(v) {}                         // NOLINT
  Value(Duration v) : v_(v) {}                              // NOLINT
  Value(Point2D v) : v_(v) {}                               // NOLINT
  Value(Point3D v) : v_(v) {}                               // NOLINT
  Value(Node v) : v_(internal::Box<Node>(std::move(v))) {}  // NOLINT
  Value(Relationship v) : v_(internal::Box<Relationship>(std::move(v))) {}  // NOLINT
  Value(Path v) : v_(internal::Box<Path>(std::move(v))) {}                  // NOLINT
  Value(InvalidValue v) : v_(internal::Box<InvalidValue>(std::move(v))) {}  // NOLINT

  // Copying, comparing, formatting and destroying walk nested values with a stack of their own,
  // not the thread's: a value from the server may nest a thousand levels deep.
  Value(const Value& o) { CopyFrom(o); }
  Value& operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
  }
  ~Value() {
    if (MayNest(kind())) ReleaseNested();
  }
  Value(Value&& o) noexcept : v_(std::move(o.v_)) { o.v_.emplace<std::monostate>(); }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      v_ = std::move(o.v_);
      o.v_.emplace<std::monostate>();
    }
    return *this;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }

  // The held T (bool, int64_t, double, std::string, Bytes, List, Map, ZonedTime or a type of
  // this package), or nullptr when the value holds another kind.
  template <class T>
  const T* As() const {
    return AsImpl<T>(&v_);
  }
  template <class T>
  T* AsMutable() {
    return AsImpl<T>(&v_);
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }

  // Calls f with the held alternative (std::monostate for null; node, relationship, path and
  // invalid value as their own types) and returns its result.
  template <class F>
  decltype(auto) Visit(F&& f) const {
    return std::visit(
        [&f](const auto& alt) -> decltype(auto) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (std::is_same_v<A, typename internal::Unboxed<A>::type>) {
            return std::forward<F>(f)(alt);
          } else {
            return std::forward<F>(f)(alt.get());
          }
        },
        v_);
  }

  // The platform's default form (the "%v" form): "<nil>", true, 42, 1.5, 1e+06, text as is,
  // bytes and lists as "[a b]", maps as "map[k:v]" in key order, graph values as their fields
  // in braces, and the String form of the temporal, spatial and invalid values. base::Sprintf
  // prints a Value through it.
  std::string String() const;

  // Deep equality; doubles compare as doubles (NaN equals nothing).
  friend bool operator==(const Value& a, const Value& b) { return Equal(a, b); }

 private:
  // The kinds that hold further values: lists, maps and the graph kinds (their properties).
  static constexpr bool MayNest(Kind k) {
    return k == Kind::kList || k == Kind::kMap || k == Kind::kNode || k == Kind::kRelationship ||
           k == Kind::kPath;
  }
  void CopyFrom(const Value& o);
  // Takes nested values out level by level so that destroying them never recurses.
  void ReleaseNested() noexcept;
  static bool Equal(const Value& a, const Value& b);
  friend class ValueWalk;

  template <class T, class S>
  static auto AsImpl(S* storage) {
    using Ptr = std::conditional_t<std::is_const_v<S>, const T*, T*>;
    if constexpr (std::is_same_v<T, Node> || std::is_same_v<T, Relationship> ||
                  std::is_same_v<T, Path> || std::is_same_v<T, InvalidValue>) {
      auto* box = std::get_if<internal::Box<T>>(storage);
      return box != nullptr ? Ptr(&box->get()) : Ptr(nullptr);
    } else {
      return Ptr(std::get_if<T>(storage));
    }
  }

  Storage v_;
};

}  // namespace zarvo::dbtype
