/*
 * Turns arguments into small tagged values, chosen at compile time, and prints compound values by
 * walking them. MakeArg picks a Kind and a table of operations from the C++ type, and Printer
 * works on these without knowing the type. The list, map, record and tuple printers cast the
 * address back to that type, wrap the parts with MakeArg and hand them to Printer::PrintArg one
 * level deeper. Args borrow the caller's objects and text, so these must outlive the formatting
 * call. The flags sit in the Printer, where the part printers read them too.
 */
#pragma once

// How base::Sprintf sees its arguments. Each argument becomes an Arg: a scalar copied in, or
// the address of the object plus a table of operations (type name, text method, how to walk
// its parts). Nothing is allocated per argument. Users only need base/fmt.h; this header is
// what lets lists, maps, records and pointers be printed element by element.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace base {

// The fields of a record for %v ("{a 1}"), %+v ("{Name:a Age:1}") and %#v
// ("pkg.T{Name:\"a\", Age:1}"): alternating names and values. Lvalues are held by reference,
// temporaries by value. See base/fmt.h.
template <class Tuple>
struct FmtFieldList {
  Tuple items;
};

// Ts is a reference for an lvalue and a plain type for a temporary, and naming the tuple type
// explicitly keeps that; std::make_tuple would copy the lvalues. An odd count does not satisfy the
// constraint, so a name without a value fails to compile.
template <class... Ts>
requires(sizeof...(Ts) % 2 == 0) auto Fields(Ts&&... names_and_values) {
  return FmtFieldList<std::tuple<Ts...>>{std::tuple<Ts...>(std::forward<Ts>(names_and_values)...)};
}

namespace fmt_internal {

class Printer;
struct Arg;

// Go-like name of a C++ type from its mangled name: "agent::config::Person" -> "config.Person".
std::string GoTypeName(const char* mangled);
// Go's default text of a time in UTC (defined with the time text functions).
std::string TimeText(Time t);

// One constant table per type, shared by its Args. Null entries have a meaning, so test text,
// print and as_error before calling them.
struct Ops {
  // Appends the Go-like type name; `a` (may be null) gives the dynamic type where one exists.
  void (*type_name)(std::string& out, const Arg* a);
  // The Error()/String() text, or null when the type has neither.
  std::string (*text)(const Arg& a) = nullptr;
  bool is_error = false;
  // Prints the value's structure (list, map, record, pointer); null for plain scalars.
  void (*print)(Printer& p, const Arg& a, char32_t verb, int depth) = nullptr;
  // For base::Error: the error itself, so Errorf can keep it as a cause.
  const Error* (*as_error)(const Arg& a) = nullptr;
  // Whether a pointer to this type prints as &{...} at the top (records, lists, maps).
  bool composite = false;
};

enum class Kind : uint8_t {
  kNil,      // nullptr, empty optional, null Error or null string pointer
  kBool,     // b
  kInt,      // i
  kUint,     // u
  kFloat32,  // f
  kFloat64,  // f
  kString,   // s, n
  kBytes,    // s, n: a byte list (Go's []byte)
  kPointer,  // obj is the pointer's value
  kObject,   // obj is the object's address
};

// Owns nothing. kind tells which union member may be read.
struct Arg {
  Kind kind = Kind::kNil;
  union {
    bool b;
    int64_t i;
    uint64_t u = 0;
    double f;
    const void* obj;
    const char* s;
  };
  // Length in bytes of the text at s; it stays 0 for kinds without text.
  size_t n = 0;
  // MakeArg and PointerArg set this on their results, nil values included; it is null in a
  // default-made Arg.
  const Ops* ops = nullptr;
};

// The formatting engine (fmt.cc). Type-specific printers below call back into it.
class Printer {
 public:
  // Appends to the caller's string, which must outlive the Printer; text already in it stays.
  explicit Printer(std::string& out) : out_(out) {}

  void Format(std::string_view format, const Arg* args, size_t count);

  void Write(std::string_view s) { out_.append(s); }
  void WriteByte(char c) { out_.push_back(c); }
  std::string& out() { return out_; }
  bool sharp_v() const { return f_.sharp_v; }
  bool plus_v() const { return f_.plus_v; }

  // Prints one value with a verb; depth > 0 inside lists, maps and records.
  void PrintArg(const Arg& a, char32_t verb, int depth);
  // A pointer's own forms (%p, %v as an address or <nil>, %x ...).
  void FmtPointer(const void* p, const Arg& a, char32_t verb);
  // A text by the verb (%v %s %q %x %X); `a` is the value it came from, for diagnostics.
  void FmtString(std::string_view s, char32_t verb, const Arg& a);

  // Set by Errorf: %w keeps its operand as a cause.
  bool wrap_errs = false;
  std::vector<int> wrapped;  // argument indices of %w operands
  bool reordered = false;

 private:
  struct Flags {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    bool plus_v = false, sharp_v = false;
    // 0 is a real width or precision, so presence is kept apart: %.0d of 0 prints nothing, %d
    // prints 0.
    bool wid_present = false, prec_present = false;
    int wid = 0, prec = 0;
  };

  bool HandleMethods(const Arg& a, char32_t verb);
  void PrintValue(const Arg& a, char32_t verb, int depth);
  void BadVerb(char32_t verb, const Arg* a);
  void WriteRune(char32_t r);
  void WritePadding(int n);
  void Pad(std::string_view s);
  void PadString(std::string_view s) { Pad(s); }
  std::string_view Truncate(std::string_view s) const;
  void FmtBool(bool v, char32_t verb, const Arg& a);
  void FmtInteger(uint64_t v, bool is_signed, char32_t verb, const Arg& a);
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper);
  void Fmt0x64(uint64_t v, bool leading0x);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t u);
  void FmtFloat(double v, int size, char32_t verb, const Arg& a);
  void FmtFloatWith(double v, int size, char verb, int prec);
  void FmtS(std::string_view s);
  void FmtQ(std::string_view s);
  void FmtSbx(std::string_view s, bool upper);
  void FmtBytes(std::string_view b, char32_t verb, const Arg& a, int depth);
  void TypeString(const Arg& a, std::string& out) const;
  bool ArgNumber(int* arg_num, std::string_view format, size_t* i, int num_args, bool* found);
  void PrintExtra(const Arg* args, size_t count, int from);

  std::string& out_;
  Flags f_;
  bool erroring_ = false;
  bool good_arg_num_ = true;
};

void Print(std::string& out, std::string_view format, const Arg* args, size_t count);
Error MakeErrorf(std::string_view format, const Arg* args, size_t count);

// ---- classification ----

template <class T>
concept CharLike = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
    std::is_same_v<T, unsigned char> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>;

// Matches const char*, char arrays and std::string alike, so it has to be tested before pointers
// and ranges.
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept HasString = requires(const T& x) {
  // Constructible rather than same, so a method returning std::string_view or const char*
  // qualifies too.
  requires std::constructible_from<std::string, decltype(x.String())>;
};

template <class T>
concept HasMessage = requires(const T& x) {
  requires std::constructible_from<std::string, decltype(x.Message())>;
};

void FmtFields() = delete;  // Hides every name but the ADL one below.

template <class T>
concept HasMemberFields = requires(const T& x) {
  x.FmtFields();
};
template <class T>
concept HasFreeFields = requires(const T& x) {
  FmtFields(x);
};
template <class T>
concept Record = HasMemberFields<T> || HasFreeFields<T>;

template <class T>
decltype(auto) FieldsOf(const T& x) {
  // The member wins when a type has both forms.
  if constexpr (HasMemberFields<T>) {
    return x.FmtFields();
  } else {
    return FmtFields(x);
  }
}

// A std::set has key_type but no mapped_type and so prints as a list.
template <class T>
concept MapLike = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept ListLike = std::ranges::input_range<const T> && !MapLike<T> && !StringLike<T>;

template <class T>
concept ByteElem =
    std::is_same_v<T, uint8_t> || std::is_same_v<T, char> || std::is_same_v<T, std::byte>;

// Contiguous storage is needed because MakeArg passes the bytes as one pointer and length; a
// std::deque<uint8_t> therefore prints as an ordinary list.
template <class T>
concept ByteList = std::ranges::contiguous_range<const T> &&
    ByteElem<std::remove_cv_t<std::ranges::range_value_t<const T>>> && !StringLike<T>;

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

template <class T>
concept Composite = Record<T> || MapLike<T> || ListLike<T> || IsTuple<T>::value;

// ---- type names (%T) ----

template <class T>
void TypeName(std::string& out);

template <class T>
const std::string& DemangledGoName() {
  // One static per type: the name is computed at first use, and the returned reference stays
  // valid.
  static const std::string name = GoTypeName(typeid(T).name());
  return name;
}

template <class T>
void TypeName(std::string& out) {
  using U = std::remove_cv_t<T>;
  // The first match wins, so special cases come before general ones: bool and char before
  // integers, strings before pointers and ranges, records before maps and lists, std::array before
  // other ranges.
  if constexpr (std::is_same_v<U, bool>) {
    out += "bool";
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, char8_t> ||
                       std::is_same_v<U, std::byte>) {
    out += "uint8";
  } else if constexpr (std::is_same_v<U, char32_t> || std::is_same_v<U, wchar_t>) {
    out += "int32";
  } else if constexpr (std::is_same_v<U, int>) {
    out += "int";
  } else if constexpr (std::is_same_v<U, unsigned>) {
    out += "uint";
  } else if constexpr (std::is_integral_v<U>) {
    // Built from the size: a 64-bit signed type gives int64. Plain int and unsigned were caught
    // above and carry no number.
    out += std::is_signed_v<U> ? "int" : "uint";
    out += std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_same_v<U, float>) {
    out += "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    out += "float64";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (StringLike<U>) {
    out += "string";
  } else if constexpr (std::is_same_v<U, Error>) {
    out += "error";
  } else if constexpr (std::is_same_v<U, Duration> || IsChronoDuration<U>::value) {
    out += "time.Duration";
  } else if constexpr (std::is_same_v<U, Time>) {
    out += "time.Time";
  } else if constexpr (IsOptional<U>::value) {
    // An optional goes by the name of its value type, whether or not it holds a value.
    TypeName<typename U::value_type>(out);
  } else if constexpr (std::is_pointer_v<U>) {
    if constexpr (std::is_void_v<std::remove_pointer_t<U>>) {
      out += "unsafe.Pointer";
    } else {
      out += '*';
      // Recurses into the pointee, whose const is dropped at the top: const int* gives *int.
      TypeName<std::remove_pointer_t<U>>(out);
    }
  } else if constexpr (IsSmartPtr<U>::value) {
    out += '*';
    TypeName<typename U::element_type>(out);
  } else if constexpr (Record<U>) {
    if constexpr (requires { U::kFmtTypeName; }) {
      out += U::kFmtTypeName;
    } else {
      out += DemangledGoName<U>();
    }
  } else if constexpr (MapLike<U>) {
    out += "map[";
    TypeName<typename U::key_type>(out);
    out += ']';
    TypeName<typename U::mapped_type>(out);
  } else if constexpr (std::is_array_v<U>) {
    out += '[';
    out += std::to_string(std::extent_v<U>);
    out += ']';
    TypeName<std::remove_extent_t<U>>(out);
  } else if constexpr (IsStdArray<U>::value) {
    out += '[';
    out += std::to_string(std::tuple_size_v<U>);
    out += ']';
    TypeName<typename U::value_type>(out);
  } else if constexpr (std::ranges::input_range<const U>) {
    out += "[]";
    TypeName<std::remove_cvref_t<std::ranges::range_value_t<const U>>>(out);
  } else {
    out += DemangledGoName<U>();
  }
}

template <class T>
void StaticTypeName(std::string& out, const Arg*) {
  TypeName<T>(out);
}

// ---- making Args ----

template <class T>
Arg MakeArg(const T& v);

// Names the type and leaves the other entries null, so the kind alone has to tell how a scalar
// prints.
template <class T>
inline constexpr Ops kScalarOps = {&StaticTypeName<T>};

void ErrorTypeName(std::string& out, const Arg* a);
std::string ErrorText(const Arg& a);
void PrintTextValue(Printer& p, const Arg& a, char32_t verb, int depth);
// Works for a null Error too, since MakeArg stores the address before it tests the value.
inline const Error* ErrorOfArg(const Arg& a) { return static_cast<const Error*>(a.obj); }
inline constexpr Ops kErrorOps = {&ErrorTypeName, &ErrorText, true, &PrintTextValue, &ErrorOfArg};

std::string DurationText(const Arg& a);
// The kind is kInt, so number verbs see nanoseconds while this text gives forms such as 1.5s.
inline constexpr Ops kDurationOps = {&StaticTypeName<Duration>, &DurationText};

std::string TimeArgText(const Arg& a);
inline constexpr Ops kTimeOps = {&StaticTypeName<Time>, &TimeArgText, false, &PrintTextValue};

template <class T>
std::string MethodText(const Arg& a) {
  const T& x = *static_cast<const T*>(a.obj);
  // A type with both methods prints its Message.
  if constexpr (HasMessage<T>) {
    return std::string(x.Message());
  } else {
    return std::string(x.String());
  }
}

template <class L>
void PrintList(Printer& p, const Arg& a, char32_t verb, int depth) {
  const L& list = *static_cast<const L*>(a.obj);
  const bool sharp = p.sharp_v();
  if (sharp) {
    TypeName<L>(p.out());
    p.WriteByte('{');
  } else {
    p.WriteByte('[');
  }
  bool first = true;
  // Ranges that yield temporaries work: elem keeps the value alive until PrintArg returns, which
  // the borrowing Arg needs.
  for (const auto& elem : list) {
    if (!first) p.Write(sharp ? ", " : " ");
    first = false;
    // One level deeper, so a pointer in the list prints as an address.
    p.PrintArg(MakeArg(elem), verb, depth + 1);
  }
  p.WriteByte(sharp ? '}' : ']');
}

// Whether iterating M already yields keys in ascending std::less order (std::map).
template <class M, class = void>
struct SortedByLess : std::false_type {};
// Without key_compare, as in unordered maps, or with another comparator such as std::greater, the
// result is false and PrintMap sorts if it can.
template <class M>
struct SortedByLess<M, std::void_t<typename M::key_compare>>
    : std::is_same<typename M::key_compare, std::less<typename M::key_type>> {};

// Go orders map keys: numbers by value (NaN first), strings byte-wise, false before true.
template <class K>
bool KeyLess(const K& a, const K& b) {
  if constexpr (std::is_floating_point_v<K>) {
    // Plain < is false both ways between NaN and a number, which would break the ordering that
    // sorting relies on. Here NaN and 2.5 give true, 2.5 and NaN false, and two NaNs count as
    // equal.
    if (std::isnan(a)) return !std::isnan(b);
    if (std::isnan(b)) return false;
    return a < b;
  } else {
    return std::less<K>()(a, b);
  }
}

template <class M>
void PrintMap(Printer& p, const Arg& a, char32_t verb, int depth) {
  using K = typename M::key_type;
  const M& map = *static_cast<const M*>(a.obj);
  const bool sharp = p.sharp_v();
  if (sharp) {
    TypeName<M>(p.out());
    p.WriteByte('{');
  } else {
    p.Write("map[");
  }
  bool first = true;
  // Used by both loops below; first is captured by reference, so the separator is left out just
  // once.
  const auto entry = [&](const auto& kv) {
    if (!first) p.Write(sharp ? ", " : " ");
    first = false;
    p.PrintArg(MakeArg(kv.first), verb, depth + 1);
    p.WriteByte(':');
    p.PrintArg(MakeArg(kv.second), verb, depth + 1);
  };
  // Floating-point keys are sorted again even from a std::map, because std::less does not put NaN
  // first.
  constexpr bool kSortedAlready = SortedByLess<M>::value && !std::is_floating_point_v<K>;
  // Keys without a total order print as the map yields them.
  if constexpr (kSortedAlready || !std::totally_ordered<K>) {
    for (const auto& kv : map) entry(kv);
  } else {
    // Pointers avoid copying the entries and stay valid because the map is not changed while
    // printing.
    std::vector<const typename M::value_type*> sorted;
    sorted.reserve(map.size());
    for (const auto& kv : map) sorted.push_back(&kv);
    // Stable, so equal keys of a multimap keep their order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* x, const auto* y) { return KeyLess<K>(x->first, y->first); });
    for (const auto* kv : sorted) entry(*kv);
  }
  p.WriteByte(sharp ? '}' : ']');
}

template <class Tuple, size_t... I>
void PrintFieldItems(Printer& p, const Tuple& items, char32_t verb, int depth,
                     std::index_sequence<I...>) {
  [[maybe_unused]] const bool sharp = p.sharp_v();
  [[maybe_unused]] const bool names = sharp || p.plus_v();
  // The index counts pairs: field 1 has its name at tuple position 2 and its value at 3. The comma
  // fold below runs left to right, so fields print in the order given.
  [[maybe_unused]] const auto field = [&](size_t index, std::string_view name, const auto& value) {
    if (index > 0) p.Write(sharp ? ", " : " ");
    // An empty name prints its value alone, without a colon.
    if (names && !name.empty()) {
      p.Write(name);
      p.WriteByte(':');
    }
    p.PrintArg(MakeArg(value), verb, depth + 1);
  };
  (field(I, std::string_view(std::get<2 * I>(items)), std::get<2 * I + 1>(items)), ...);
}

template <class T>
void PrintRecord(Printer& p, const Arg& a, char32_t verb, int depth) {
  const T& x = *static_cast<const T*>(a.obj);
  // Keeps temporaries made by FmtFields alive until the braces close; lvalue fields still refer to
  // their originals.
  const auto fields = FieldsOf(x);
  using Tuple = decltype(fields.items);
  if (p.sharp_v()) TypeName<T>(p.out());
  p.WriteByte('{');
  // Two tuple items make one field, so four items give the indices 0 and 1.
  PrintFieldItems(p, fields.items, verb, depth,
                  std::make_index_sequence<std::tuple_size_v<Tuple> / 2>());
  p.WriteByte('}');
}

template <class T>
void PrintTuple(Printer& p, const Arg& a, char32_t verb, int depth) {
  const T& x = *static_cast<const T*>(a.obj);
  const bool sharp = p.sharp_v();
  if (sharp) TypeName<T>(p.out());
  p.WriteByte('{');
  std::apply(
      [&](const auto&... elems) {
        size_t index = 0;
        ((index++ > 0 ? p.Write(sharp ? ", " : " ") : void(),
          p.PrintArg(MakeArg(elems), verb, depth + 1)),
         ...);
      },
      x);
  p.WriteByte('}');
}

template <class T>
void PrintPointer(Printer& p, const Arg& a, char32_t verb, int depth) {
  const T* ptr = static_cast<const T*>(a.obj);
  // void and function types have no value to pass on, so they fall through to the pointer's own
  // forms.
  if constexpr (!std::is_void_v<T> && !std::is_function_v<T>) {
    if constexpr (Composite<T>) {
      // Only the outermost pointer is followed. Passing on depth 1 makes inner pointers print as
      // addresses, so a structure that points back to itself still ends.
      if (depth == 0 && ptr != nullptr) {
        p.WriteByte('&');
        p.PrintArg(MakeArg(*ptr), verb, depth + 1);
        return;
      }
    }
  }
  p.FmtPointer(ptr, a, verb);
}

template <class T>
std::string PointerText(const Arg& a) {
  const T* ptr = static_cast<const T*>(a.obj);
  // Tested first because the method would otherwise be called through a null pointer.
  if (ptr == nullptr) return "<nil>";
  if constexpr (HasMessage<T>) {
    return std::string(ptr->Message());
  } else {
    return std::string(ptr->String());
  }
}

template <class T>
void PointerTypeName(std::string& out, const Arg*) {
  out += '*';
  if constexpr (std::is_void_v<T>) {
    // unsafe.Pointer carries no star, so the one just added is taken back.
    out.pop_back();
    out += "unsafe.Pointer";
  } else {
    TypeName<T>(out);
  }
}

template <class T>
constexpr Ops MakePointerOps() {
  Ops ops{&PointerTypeName<T>};
  // The pointee's method also serves the pointer, so &x has the same text as x.
  if constexpr (HasMessage<T> || HasString<T>) {
    ops.text = &PointerText<T>;
    ops.is_error = HasMessage<T>;
  }
  ops.print = &PrintPointer<T>;
  return ops;
}
template <class T>
inline constexpr Ops kPointerOps = MakePointerOps<T>();

template <class T>
constexpr Ops MakeObjectOps() {
  Ops ops{&StaticTypeName<T>};
  if constexpr (HasMessage<T> || HasString<T>) {
    ops.text = &MethodText<T>;
    ops.is_error = HasMessage<T>;
  }
  // Record comes first: a class that has fields and is also a range prints by its fields.
  if constexpr (Record<T>) {
    ops.print = &PrintRecord<T>;
  } else if constexpr (MapLike<T>) {
    ops.print = &PrintMap<T>;
  } else if constexpr (ListLike<T>) {
    ops.print = &PrintList<T>;
  } else if constexpr (IsTuple<T>::value) {
    ops.print = &PrintTuple<T>;
  } else {
    ops.print = &PrintTextValue;
  }
  ops.composite = Composite<T>;
  return ops;
}
template <class T>
inline constexpr Ops kObjectOps = MakeObjectOps<T>();

template <class T>
Arg PointerArg(const T* p) {
  Arg a;
  // A null pointer keeps this kind, so its type is still known in reports such as %!s(*int=<nil>).
  a.kind = Kind::kPointer;
  a.obj = p;
  a.ops = &kPointerOps<T>;
  return a;
}

// One branch is picked at compile time, and their order matters as in TypeName. The result may
// point at v or into it, so v must live until printing is done.
template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cv_t<T>;
  Arg a;
  a.ops = &kScalarOps<U>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.obj = nullptr;
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind = Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, char8_t>) {
    a.kind = Kind::kUint;  // a byte
    // Goes through unsigned char so that a negative char becomes its byte: -1 gives 255.
    a.u = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      a.kind = Kind::kInt;
      a.i = v;
    } else {
      a.kind = Kind::kUint;
      a.u = v;
    }
  } else if constexpr (std::is_enum_v<U>) {
    using Under = std::underlying_type_t<U>;
    if constexpr (std::is_signed_v<Under>) {
      a.kind = Kind::kInt;
      a.i = static_cast<Under>(v);
    } else {
      a.kind = Kind::kUint;
      a.u = static_cast<Under>(v);
    }
  } else if constexpr (std::is_same_v<U, float>) {
    // The value is widened, but the kind remembers float, so 0.1f can print as 0.1 and not with
    // the digits of a double.
    a.kind = Kind::kFloat32;
    a.f = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Kind::kFloat64;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    // Null keeps kNil; building a view from it would be undefined.
    if (v != nullptr) {
      const std::string_view s(v);
      a.kind = Kind::kString;
      a.s = s.data();
      a.n = s.size();
    }
  } else if constexpr (std::is_array_v<U> && StringLike<U>) {
    // A char buffer ends at its first NUL or at its end, whichever comes first.
    a.kind = Kind::kString;
    a.s = v;
    // For char[8] holding ab this gives 2; for three characters without a NUL it gives 3 and reads
    // no further.
    a.n = static_cast<size_t>(std::find(v, v + std::extent_v<U>, '\0') - v);
  } else if constexpr (StringLike<U>) {
    const std::string_view s(v);
    a.kind = Kind::kString;
    a.s = s.data();
    a.n = s.size();
  } else if constexpr (std::is_same_v<U, Error>) {
    a.ops = &kErrorOps;
    a.obj = &v;
    // obj is set either way; a null error differs by keeping kNil.
    if (v) a.kind = Kind::kObject;
  } else if constexpr (std::is_same_v<U, Duration>) {
    a.kind = Kind::kInt;
    a.i = v.Nanoseconds();
    a.ops = &kDurationOps;
  } else if constexpr (IsChronoDuration<U>::value) {
    a.kind = Kind::kInt;
    // Converts the unit first: 1500 milliseconds are stored as 1500000000.
    a.i = Duration(v).Nanoseconds();
    a.ops = &kDurationOps;
  } else if constexpr (std::is_same_v<U, Time>) {
    a.kind = Kind::kObject;
    a.obj = &v;
    a.ops = &kTimeOps;
  } else if constexpr (IsOptional<U>::value) {
    // Unwrapped here, so the kind is that of the value and the Arg may point into the optional.
    if (v.has_value()) return MakeArg(*v);
    // Empty: the kind stays kNil, with the value's type name kept.
    a.ops = &kScalarOps<typename U::value_type>;
  } else if constexpr (std::is_pointer_v<U>) {
    // Dropping const lets int* and const int* share one table.
    return PointerArg<std::remove_cv_t<std::remove_pointer_t<U>>>(v);
  } else if constexpr (IsSmartPtr<U>::value) {
    // Ownership stays with v; the Arg holds the raw pointer.
    return PointerArg<std::remove_cv_t<typename U::element_type>>(v.get());
  } else if constexpr (ByteList<U> && !Record<U> && !HasString<U> && !HasMessage<U>) {
    // A byte container with fields or a text method of its own goes to the object branch instead.
    a.kind = Kind::kBytes;
    a.s = reinterpret_cast<const char*>(std::ranges::data(v));
    a.n = std::ranges::size(v);
  } else if constexpr (Composite<U> || HasString<U> || HasMessage<U>) {
    a.kind = Kind::kObject;
    a.obj = &v;
    a.ops = &kObjectOps<U>;
  } else {
    // The condition depends on U, so it is judged only when this branch is chosen for a type.
    static_assert(sizeof(U) == 0,
                  "base::Sprintf cannot print this type: give it String(), Message() or "
                  "FmtFields() (see base/fmt.h)");
  }
  return a;
}

}  // namespace fmt_internal
}  // namespace base
