#pragma once

// Field descriptors: every setting of a configuration record with its tags (YAML key,
// environment key, description, note when empty, control word). The YAML decoder, the
// environment binder, the logged JSON form, %v printing and the configuration listing all walk
// these tables, so a field's keys and texts are written once and cannot drift apart.
//
// A record R opts in by specialising RecordFields<R> with a constexpr tuple `kList` of
// Field<R, T> in declaration order (see config.h). Member types in use: std::string,
// SecretString, int64_t, nested records and std::vector of records.
//
//   ForEachField<Server>([&](const auto& f) { use(f.env_key, server.*f.member); });

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/fmt.h"

namespace agent::config {

template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;

  T R::*member = nullptr;
  std::string_view name = {};         // the field's name; its key in the logged JSON form
  std::string_view yaml_key = {};     // key in the configuration file
  std::string_view env_key = {};      // environment key under the record's prefix; "" for none
  std::string_view description = {};  // shown in the configuration listing
  std::string_view if_empty = {};     // what an empty value means, for the listing's advice
  std::string_view control = {};      // "secret": never shown in the clear
  bool uri = false;                   // a URI: logs and messages show it without user-info

  constexpr bool Secret() const { return control.find("secret") != std::string_view::npos; }
};

// Specialised for each configuration record; see the header comment.
template <class R>
struct RecordFields;

// A type that has a descriptor table.
template <class T>
concept DescribedRecord = requires {
  RecordFields<T>::kList;
};

template <class R>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<R>::kList)>>;

// Calls fn(field) for each descriptor of R, in declaration order.
template <DescribedRecord R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, RecordFields<R>::kList);
}

// Calls fn(field) -> base::Error for each descriptor of R in order, stopping at the first
// error, which is returned.
template <DescribedRecord R, class Fn>
base::Error ForEachFieldUntilError(Fn&& fn) {
  base::Error err;
  std::apply([&](const auto&... f) { static_cast<void>((static_cast<bool>(err = fn(f)) || ...)); },
             RecordFields<R>::kList);
  return err;
}

// Every described record prints its fields by name with %v / %+v (found by base::Sprintf
// through argument-dependent lookup); secrets print as SecretString does, redacted.
template <DescribedRecord R>
auto FmtFields(const R& r) {
  return std::apply(
      [&](const auto&... f) {
        return std::apply([](auto&&... xs) { return base::Fields(xs...); },
                          std::tuple_cat(std::forward_as_tuple(f.name, r.*f.member)...));
      },
      RecordFields<R>::kList);
}

}  // namespace agent::config
