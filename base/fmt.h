#pragma once

// Printf-style formatting with the verbs, flags and output of Go's fmt package, so that
// message texts written with Go verbs print the same bytes here:
//
//   base::Sprintf("unable to connect to %s (attempt %d of %d): %v", addr, 3, 10, err)
//   base::Errorf("unable to start component: %w", err)   // keeps err as the cause
//
// Verbs: %v %+v %#v %T %% %t %d %b %o %O %x %X %c %q %U %e %E %f %F %g %G %s %p %w, with
// flags '+' '-' '#' '0' ' ', width and precision (digits or '*'), and argument indexes
// ("%[2]d"). Mistakes print as Go prints them: "%!d(string=hi)", "%!v(MISSING)",
// "%!(EXTRA int=3)", "%!(NOVERB)", "%!(BADWIDTH)", "%!(BADPREC)", "%!v(BADINDEX)".
//
// What an argument prints as:
//   bool                        true / false
//   integers, enums             numbers; char, signed/unsigned char are bytes (uint8/int8),
//                               not text: %c prints a character, %q a character literal
//   float, double               %v is Go's shortest form: 1e+06, 100000, 0.1, +Inf, NaN, -0
//                               (float prints the shortest form of the float)
//   std::string, string_view,   text (a char array ends at its first NUL)
//   const char* (null: <nil>)
//   base::Error                 Message(); the null error is nil: %v "<nil>", %s "%!s(<nil>)"
//   base::Duration, chrono      %v "1.5s"; %d the nanoseconds
//   base::Time                  "2006-01-02 15:04:05.999999999 +0000 UTC"
//   nullptr, empty optional     nil; a non-empty optional prints its value
//   T*, unique_ptr, shared_ptr  at the top level a pointer to a record, list or map prints
//                               "&{...}"; otherwise the address, null as "<nil>"
//   ranges (vector, array,      "[a b c]"; a byte list (vector<uint8_t>, vector<char>,
//   span, set, ...)             span<const uint8_t>) prints as Go's []byte for %s %q %x %X
//   maps                        "map[k1:v1 k2:v2]", keys in Go's order (numbers by value,
//                               texts byte-wise); unordered maps are sorted for printing
//   pair, tuple                 "{a 1}"
//   a type with                 prints through it for %v %s %q %x %X (Go's Stringer and
//   String() or Message()       error); Message() marks it as an error
//   a record (below)            %v "{a 1}", %+v "{Name:a Age:1}", %#v "pkg.T{Name:\"a\", Age:1}"
//
// Records: a struct opts in with a member (or a free function found by ADL) returning its
// fields as alternating names and values:
//
//   struct Offer {
//     uint8_t major, minor;
//     auto FmtFields() const { return base::Fields("Major", major, "Minor", minor); }
//     static constexpr std::string_view kFmtTypeName = "proto.Offer";  // optional
//   };
//   // or: auto FmtFields(const Offer& o) { return base::Fields("Major", o.major, ...); }
//
// Field values may be anything printable, records included. Lvalue fields are referenced,
// temporaries copied into the returned list.
//
// %T prints Go-like names: int (C++ int), uint (unsigned), int64 (long, long long), uint8,
// float64, bool, string, error, []int, [4]uint8, map[string]int, *T, time.Duration, and for
// records and other classes kFmtTypeName when declared, else the C++ name as
// "<last namespace>.<class>". The dynamic type of a non-null Error prints as
// "*<namespace>.<class>".

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt_value.h"

namespace base {

// Formats args by format, as Go's fmt.Sprintf. %w prints an error's text (Go's Sprintf would
// report it as a bad verb).
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    fmt_internal::Print(out, format, nullptr, 0);
  } else {
    const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::Print(out, format, list, sizeof...(Args));
  }
  return out;
}

// Appends the formatted text to *out (saves a copy on hot paths).
template <class... Args>
void Appendf(std::string* out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    fmt_internal::Print(*out, format, nullptr, 0);
  } else {
    const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::Print(*out, format, list, sizeof...(Args));
  }
}

// An error whose Message() is Sprintf's text, as Go's fmt.Errorf. Each %w operand must be a
// base::Error and is kept as a cause: one %w -> Unwrap() returns it; several -> Causes()
// returns them all in argument order. A %w operand that is not an error prints
// "%!w(type=value)", a null one "%!w(<nil>)"; neither becomes a cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return fmt_internal::MakeErrorf(format, nullptr, 0);
  } else {
    const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
    return fmt_internal::MakeErrorf(format, list, sizeof...(Args));
  }
}

}  // namespace base
