// The formatting engine behind base::Sprintf and base::Errorf. It follows the order of
// decisions of Go's fmt printer (flags, argument index, width, precision, verb; then the
// value's kind, its Error/String method, its structure), so that odd inputs print the same
// diagnostics as Go.

#include "base/fmt.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/fmt_strconv.h"
#include "base/utf8.h"

namespace base {
namespace fmt_internal {
namespace {

// Index 16 holds the x or X of a 0x prefix, so one choice of table sets the case of digits and
// prefix alike.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

bool TooLarge(int64_t x) { return x > 1'000'000 || x < -1'000'000; }

// Reads a decimal number at s[start, end); false when there is none. A number too long to
// be a width ends the format (*next = end), as in Go.
bool ParseNum(std::string_view s, size_t start, size_t end, int* num, size_t* next) {
  *num = 0;
  if (start >= end) {
    *next = end;
    return false;
  }
  bool isnum = false;
  size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The check runs before another digit is added, so the number stays at most 10,000,009 and
    // cannot overflow an int.
    if (TooLarge(*num)) {
      *num = 0;
      *next = end;
      return false;
    }
    *num = *num * 10 + (s[i] - '0');
    isnum = true;
  }
  *next = i;
  return isnum;
}

// Width counts code points, not bytes: é takes two bytes in UTF-8 but one place of the width.
int RuneCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      char32_t r;
      i += DecodeRune(s.substr(i), &r);
    }
  }
  return n;
}

// What MakeErrorf returns for exactly one %w: the finished text plus the cause, which Is and As
// reach through Unwrap(). The cause may be the null Error.
class WrapError final : public ErrorBase {
 public:
  WrapError(std::string msg, Error cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string msg_;
  Error cause_;
};

// The kind for several %w. It overrides Causes() and leaves Unwrap() at its null default, so code
// that follows only Unwrap() sees no cause here.
class WrapErrors final : public ErrorBase {
 public:
  WrapErrors(std::string msg, std::vector<Error> causes)
      : msg_(std::move(msg)), causes_(std::move(causes)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

const Error* ErrorOf(const Arg& a) {
  if (a.kind != Kind::kObject || a.ops->as_error == nullptr) return nullptr;
  return a.ops->as_error(a);
}

}  // namespace

// Reduces a C++ type name to its last two parts. base::fmt_internal::(anonymous
// namespace)::WrapError first loses the anonymous part, then becomes fmt_internal.WrapError; a
// name with no :: is returned whole.
std::string GoTypeName(const char* mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  // __cxa_demangle allocates with malloc, so the result is freed here, after the copy;
  // free(nullptr) covers the failed case.
  std::free(demangled);
  constexpr std::string_view kAnon = "(anonymous namespace)::";
  for (size_t pos; (pos = name.find(kAnon)) != std::string::npos;) name.erase(pos, kAnon.size());
  // Keep "<last namespace>.<name>", like Go's "package.Type".
  size_t last = std::string::npos, before = std::string::npos;
  int depth = 0;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    // Separators inside template arguments or parameter lists do not count, so A::B<C::D> gives
    // A.B<C::D>.
    if (name[i] == '<' || name[i] == '(') ++depth;
    if (name[i] == '>' || name[i] == ')') --depth;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') {
      before = last;
      last = i;
      ++i;
    }
  }
  if (last == std::string::npos) return name;
  const size_t start = before == std::string::npos ? 0 : before + 2;
  return name.substr(start, last - start) + "." + name.substr(last + 2);
}

// Writes the error's dynamic type with a leading *, as a Go pointer type prints, or plain error
// when there is no argument or the Error is null.
void ErrorTypeName(std::string& out, const Arg* a) {
  const Error* err = a ? ErrorOf(*a) : nullptr;
  if (err == nullptr || !*err) {
    out += "error";
    return;
  }
  const ErrorBase& impl = *err->get();
  out += '*';
  out += GoTypeName(typeid(impl).name());
}

std::string ErrorText(const Arg& a) { return static_cast<const Error*>(a.obj)->Message(); }
std::string DurationText(const Arg& a) { return Duration(a.i).String(); }
std::string TimeArgText(const Arg& a) { return TimeText(*static_cast<const Time*>(a.obj)); }

void PrintTextValue(Printer& p, const Arg& a, char32_t verb, int) {
  p.FmtString(a.ops->text(a), verb, a);
}

// ---- padding ----

void Printer::WriteRune(char32_t r) { AppendRune(out_, r); }

// A zero or negative count writes nothing, so callers may pass width minus length unchecked. The
// zero flag picks the fill, which is why several methods clear it around Pad and put it back.
void Printer::WritePadding(int n) {
  if (n > 0) out_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    out_.append(s);
    return;
  }
  const int width = f_.wid - RuneCount(s);
  if (!f_.minus) {
    WritePadding(width);
    out_.append(s);
  } else {
    out_.append(s);
    WritePadding(width);
  }
}

std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  for (size_t i = 0; i < s.size();) {
    // The count drops before each code point, so with precision 2 the text aéz is cut at byte 3
    // and aé remains.
    if (--n < 0) return s.substr(0, i);
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      char32_t r;
      i += DecodeRune(s.substr(i), &r);
    }
  }
  return s;
}

// ---- scalars ----

void Printer::FmtBool(bool v, char32_t verb, const Arg& a) {
  if (verb == 't' || verb == 'v') {
    PadString(v ? "true" : "false");
  } else {
    BadVerb(verb, &a);
  }
}

// Prints an integer in base 2, 8, 10 or 16. The characters are written from the end of a buffer
// towards its start: first the value, then leading zeros, then the base prefix, then the sign, and
// the result goes to Pad. The order of these steps fixes the order of the output, so a new prefix
// belongs between the zeros and the sign.
void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating as unsigned is defined for the smallest int64_t too and leaves 2^63.
  if (negative) u = -u;

  // Binary needs the most: 64 digits, two for 0b and one sign make 67. Only a width or precision
  // can ask for more, and then 3 + wid + prec leaves room for prefix and sign.
  char small[68];
  std::string big;
  char* buf = small;
  size_t size = sizeof small;
  if (f_.wid_present || f_.prec_present) {
    const size_t width = 3 + static_cast<size_t>(f_.wid) + static_cast<size_t>(f_.prec);
    if (width > size) {
      big.resize(width);
      buf = big.data();
      size = width;
    }
  }

  // Two ways to ask for leading zeros: %.3d or %03d; with both, the zero flag is ignored.
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // Precision 0 and value 0 print nothing but padding.
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    prec = f_.wid;
    // %05d of -42 makes prec 4, so the digits become 0042 and the sign brings the result to 5. The
    // 0x of %#x is not counted, so %#08x of 1 prints 0x00000001, ten characters.
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  size_t i = size;
  switch (base) {
    case 10:
      for (; u >= 10; u /= 10) buf[--i] = static_cast<char>('0' + u % 10);
      break;
    case 16:
      for (; u >= 16; u >>= 4) buf[--i] = digits[u & 0xF];
      break;
    case 8:
      for (; u >= 8; u >>= 3) buf[--i] = static_cast<char>('0' + (u & 7));
      break;
    case 2:
      for (; u >= 2; u >>= 1) buf[--i] = static_cast<char>('0' + (u & 1));
      break;
  }
  // The loops stop before the last digit, so that a value of 0 still prints one.
  buf[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(size - i)) buf[--i] = '0';

  if (f_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // Digits that already start with 0, from the value 0 or from precision, get no second one.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }
  // Zero padding was done above as precision.
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(std::string_view(buf + i, size - i));
  f_.zero = old_zero;
}

// Prints in hexadecimal with the caller's choice of 0x in place of the # flag, then restores the
// flag for what is printed next.
void Printer::Fmt0x64(uint64_t v, bool leading0x) {
  const bool sharp = f_.sharp;
  f_.sharp = leading0x;
  FmtIntegerBase(v, 16, false, 'v', false);
  f_.sharp = sharp;
}

// Values above kMaxRune, including negative ints seen as uint64_t, become kRuneError rather than
// being cut down by the cast.
void Printer::FmtC(uint64_t c) {
  std::string s;
  AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  Pad(s);
}

void Printer::FmtQc(uint64_t c) {
  std::string s;
  AppendQuoteRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c), f_.plus);
  Pad(s);
}

// 65 prints as U+0041, filled to at least four digits; with # and a printable character it becomes
// U+0041 'A'. A precision below 4 is ignored.
void Printer::FmtUnicode(uint64_t u) {
  std::string s = "U+";
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  char hex[17];
  int n = 0;
  for (uint64_t v = u;; v >>= 4) {
    hex[n++] = kUpperDigits[v & 0xF];
    if (v < 16) break;
  }
  for (int z = prec - n; z > 0; --z) s += '0';
  while (n > 0) s += hex[--n];
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = old_zero;
}

void Printer::FmtInteger(uint64_t v, bool is_signed, char32_t verb, const Arg& a) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtIntegerBase(v, 10, is_signed, verb, false);
      }
      return;
    case 'd':
      FmtIntegerBase(v, 10, is_signed, verb, false);
      return;
    case 'b':
      FmtIntegerBase(v, 2, is_signed, verb, false);
      return;
    case 'o':
    case 'O':
      FmtIntegerBase(v, 8, is_signed, verb, false);
      return;
    case 'x':
      FmtIntegerBase(v, 16, is_signed, verb, false);
      return;
    case 'X':
      FmtIntegerBase(v, 16, is_signed, verb, true);
      return;
    case 'c':
      FmtC(v);
      return;
    case 'q':
      FmtQc(v);
      return;
    case 'U':
      FmtUnicode(v);
      return;
    default:
      BadVerb(verb, &a);
  }
}

// Formats with AppendFloat and then edits the text: sign, special values, the # flag, padding.
// Apart from NaN, num keeps a sign or space in num[0] until the end, where a plus that no flag
// asked for is cut off.
void Printer::FmtFloatWith(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // Room for a sign at the front, so that one can be put where none was printed.
  std::string num = "+";
  AppendFloat(num, v, verb, prec, size);
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  } else {
    num[0] = '+';
  }
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f_.zero;
    f_.zero = false;
    // NaN has no sign of its own, so the placeholder goes unless a flag asked for it; infinity
    // keeps its sign even without flags.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  // '#' keeps the decimal point and, for %g, the trailing zeros.
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      // %#g of 1 starts with digits = 6; the 1 takes one away, a point is added and five zeros
      // follow, giving 1.00000. For f and e the count starts at 0, so only a missing point is
      // added.
      digits = prec == -1 ? 6 : prec;
    }
    std::string tail;
    bool has_point = false, saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        // The exponent is set aside so that the point and zeros land before it. In hex form e is a
        // digit, so there only p marks the exponent.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;  // significant digits so far
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
      num += '.';
    }
    for (; digits > 0; --digits) num += '0';
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // %07.2f of -1.5 has the five characters -1.50, so two zeros go after the sign: -001.50.
      out_ += num[0];
      WritePadding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtFloat(double v, int size, char32_t verb, const Arg& a) {
  switch (verb) {
    case 'v':
      FmtFloatWith(v, size, 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloatWith(v, size, static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'e':
    case 'E':
      FmtFloatWith(v, size, static_cast<char>(verb), 6);
      return;
    case 'F':
      FmtFloatWith(v, size, 'f', 6);
      return;
    default:
      BadVerb(verb, &a);
  }
}

// ---- text ----

void Printer::FmtS(std::string_view s) { Pad(Truncate(s)); }

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  std::string q;
  q.reserve(s.size() + 2);
  if (f_.sharp && CanBackquote(s)) {
    q += '`';
    q += s;
    q += '`';
  } else {
    AppendQuote(q, s, f_.plus);
  }
  Pad(q);
}

// Writes each byte as two hex digits, with the precision counting input bytes. Output goes
// straight to out_, so the width is computed beforehand: for ab, % x gives 61 62 (5), %#x gives
// 0x6162 (6) and % #x gives 0x61 0x62 (9).
void Printer::FmtSbx(std::string_view s, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  // Width of the encoding, with the '#' (0x) and ' ' (separated bytes) flags.
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      out_ += ' ';
      if (f_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtString(std::string_view s, char32_t verb, const Arg& a) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      return;
    case 's':
      FmtS(s);
      return;
    case 'x':
      FmtSbx(s, false);
      return;
    case 'X':
      FmtSbx(s, true);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(verb, &a);
  }
}

// Bytes print as a list for v and d and as text for s, x, X and q. The bytes of hi give [104 105]
// with %v, and 0x68, 0x69 in braces after the type with %#v.
void Printer::FmtBytes(std::string_view b, char32_t verb, const Arg& a, int depth) {
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharp_v) {
        std::string type;
        TypeString(a, type);
        out_ += type == "[]uint8" ? "[]byte" : type;
        out_ += '{';
        for (size_t i = 0; i < b.size(); ++i) {
          if (i > 0) out_ += ", ";
          Fmt0x64(static_cast<unsigned char>(b[i]), true);
        }
        out_ += '}';
      } else {
        out_ += '[';
        for (size_t i = 0; i < b.size(); ++i) {
          if (i > 0) out_ += ' ';
          FmtIntegerBase(static_cast<unsigned char>(b[i]), 10, false, verb, false);
        }
        out_ += ']';
      }
      return;
    case 's':
      FmtS(b);
      return;
    case 'x':
      FmtSbx(b, false);
      return;
    case 'X':
      FmtSbx(b, true);
      return;
    case 'q':
      FmtQ(b);
      return;
    default: {
      // Any other verb applies to each byte.
      if (f_.sharp_v) {
        TypeString(a, out_);
        out_ += '{';
      } else {
        out_ += '[';
      }
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out_ += f_.sharp_v ? ", " : " ";
        // Each byte is printed as its own argument, so a verb that does not fit is reported per
        // element; depth + 1 keeps PrintArg from treating it as a top-level value.
        PrintArg(MakeArg(static_cast<uint8_t>(b[i])), verb, depth + 1);
      }
      out_ += f_.sharp_v ? '}' : ']';
    }
  }
}

// A null pointer prints as <nil> for v but as 0x0 for p. Under p the # flag works in reverse and
// removes the 0x.
void Printer::FmtPointer(const void* p, const Arg& a, char32_t verb) {
  const uint64_t u = reinterpret_cast<uintptr_t>(p);
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        out_ += '(';
        TypeString(a, out_);
        out_ += ")(";
        if (u == 0) {
          out_ += "nil";
        } else {
          Fmt0x64(u, true);
        }
        out_ += ')';
      } else if (u == 0) {
        PadString("<nil>");
      } else {
        Fmt0x64(u, !f_.sharp);
      }
      return;
    case 'p':
      Fmt0x64(u, !f_.sharp);
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      FmtInteger(u, false, verb, a);
      return;
    default:
      BadVerb(verb, &a);
  }
}

// ---- dispatch ----

void Printer::TypeString(const Arg& a, std::string& out) const { a.ops->type_name(out, &a); }

void Printer::BadVerb(char32_t verb, const Arg* a) {
  // While erroring_ is set HandleMethods declines, so the diagnostic shows the raw value: an
  // integer with a text function appears as its number.
  erroring_ = true;
  out_ += "%!";
  WriteRune(verb);
  out_ += '(';
  if (a != nullptr && a->kind != Kind::kNil) {
    TypeString(*a, out_);
    out_ += '=';
    PrintArg(*a, 'v', 0);
  } else {
    out_ += "<nil>";
  }
  out_ += ')';
  erroring_ = false;
}

// Prints through the argument's text function when it has one and the verb takes text. False tells
// PrintArg to print the value itself; true also covers a bad %w that was already reported.
bool Printer::HandleMethods(const Arg& a, char32_t verb) {
  if (erroring_) return false;
  if (verb == 'w') {
    // %w takes an error; it then prints as %v.
    if (!a.ops->is_error) {
      BadVerb(verb, &a);
      return true;
    }
    verb = 'v';
  }
  if (f_.sharp_v || a.ops->text == nullptr) return false;
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      FmtString(a.ops->text(a), verb, a);
      return true;
    default:
      return false;
  }
}

void Printer::PrintValue(const Arg& a, char32_t verb, int depth) {
  switch (a.kind) {
    case Kind::kInt:
      FmtInteger(static_cast<uint64_t>(a.i), true, verb, a);
      return;
    case Kind::kUint:
      FmtInteger(a.u, false, verb, a);
      return;
    default:
      if (a.ops->print != nullptr) {
        // HandleMethods changes w to v only in its own copy, so with %#w the verb arrives here
        // still as w and is mapped again.
        a.ops->print(*this, a, verb == 'w' ? 'v' : verb, depth);
      } else {
        BadVerb(verb, &a);
      }
  }
}

// The entry for each value, top-level or nested. Order matters: nil, then T and p, then scalar
// kinds printed directly, then the text function, then the value's own printer. Bool, float,
// string and bytes return before HandleMethods, so a text function on them is not used here.
void Printer::PrintArg(const Arg& a, char32_t verb, int depth) {
  if (a.kind == Kind::kNil) {
    if (depth > 0) {  // a nil element prints bare, whatever the verb
      if (f_.sharp_v) {
        TypeString(a, out_);
        out_ += "(nil)";
      } else {
        out_ += "<nil>";
      }
    } else if (verb == 'T' || verb == 'v') {
      PadString("<nil>");
    } else {
      BadVerb(verb, nullptr);
    }
    return;
  }
  // T and p are special only at the top level; inside a container they reach the element as
  // ordinary verbs.
  if (depth == 0) {
    if (verb == 'T') {
      std::string type;
      TypeString(a, type);
      FmtS(type);
      return;
    }
    if (verb == 'p') {
      if (a.kind == Kind::kPointer) {
        FmtPointer(a.obj, a, 'p');
      } else if (a.kind == Kind::kBytes) {
        FmtPointer(a.s, a, 'p');
      } else {
        BadVerb(verb, &a);
      }
      return;
    }
  }
  switch (a.kind) {
    case Kind::kBool:
      FmtBool(a.b, verb, a);
      return;
    case Kind::kInt:
      if (a.ops->text == nullptr) {
        FmtInteger(static_cast<uint64_t>(a.i), true, verb, a);
        return;
      }
      break;
    case Kind::kUint:
      if (a.ops->text == nullptr) {
        FmtInteger(a.u, false, verb, a);
        return;
      }
      break;
    case Kind::kFloat32:
      FmtFloat(a.f, 32, verb, a);
      return;
    case Kind::kFloat64:
      FmtFloat(a.f, 64, verb, a);
      return;
    case Kind::kString:
      FmtString(std::string_view(a.s, a.n), verb, a);
      return;
    case Kind::kBytes:
      FmtBytes(std::string_view(a.s, a.n), verb, a, depth);
      return;
    default:
      break;
  }
  if (HandleMethods(a, verb)) return;
  PrintValue(a, verb, depth);
}

// ---- the format string ----

namespace {

// Go's parseArgNumber: "[n]" at the front of s; *width is how much of s it spans.
bool ParseArgNumber(std::string_view s, int* index, size_t* width) {
  *index = 0;
  // The shortest form is [n], three characters. Width 1 skips just the bracket, so what follows is
  // read on as width and verb.
  if (s.size() < 3) {
    *width = 1;
    return false;
  }
  for (size_t j = 1; j < s.size(); ++j) {
    if (s[j] == ']') {
      int n;
      size_t next;
      if (!ParseNum(s, 1, j, &n, &next) || next != j) {
        *width = j + 1;
        return false;
      }
      *index = n - 1;  // one-based in the format
      *width = j + 1;
      return true;
    }
  }
  *width = 1;
  return false;
}

// A width or precision from the argument list; false when the argument is no int.
bool IntFromArg(const Arg* args, int num_args, int* arg_num, int* num) {
  *num = 0;
  if (*arg_num >= num_args) return false;
  const Arg& a = args[*arg_num];
  // The argument is used up even when it is no integer, so the verb does not then print it.
  ++*arg_num;
  int64_t n;
  if (a.kind == Kind::kInt) {
    n = a.i;
  } else if (a.kind == Kind::kUint &&
             a.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    n = static_cast<int64_t>(a.u);
  } else {
    return false;
  }
  if (TooLarge(n)) return false;
  *num = static_cast<int>(n);
  return true;
}

}  // namespace

// Reads an optional [n] at *i. A well-formed index that is out of range leaves *found true but
// returns false, and good_arg_num_ then turns the verb into BADINDEX.
bool Printer::ArgNumber(int* arg_num, std::string_view format, size_t* i, int num_args,
                        bool* found) {
  if (*i >= format.size() || format[*i] != '[') {
    *found = false;
    return false;
  }
  reordered = true;
  int index;
  size_t width;
  const bool ok = ParseArgNumber(format.substr(*i), &index, &width);
  *i += width;
  if (ok && index >= 0 && index < num_args) {
    *arg_num = index;
    *found = true;
    return true;
  }
  good_arg_num_ = false;
  *found = ok;
  return false;
}

void Printer::PrintExtra(const Arg* args, size_t count, int from) {
  f_ = Flags{};
  out_ += "%!(EXTRA ";
  for (size_t k = static_cast<size_t>(from); k < count; ++k) {
    if (k > static_cast<size_t>(from)) out_ += ", ";
    const Arg& a = args[k];
    if (a.kind == Kind::kNil) {
      out_ += "<nil>";
    } else {
      TypeString(a, out_);
      out_ += '=';
      PrintArg(a, 'v', 0);
    }
  }
  out_ += ')';
}

// Copies text up to the next percent sign, reads one directive and prints its argument, until the
// format ends. A directive is read as flags, index, width, precision, index, verb, and each part
// moves i on. arg_num names the next argument; stars for width and precision take from the same
// list, and [n] resets it. For %[2]*[1]d with 12 and 5, the width is 5 and the value 12.
void Printer::Format(std::string_view format, const Arg* args, size_t count) {
  const size_t end = format.size();
  const int num_args = static_cast<int>(count);
  int arg_num = 0;
  bool after_index = false;  // the last item was an index like [3]
  reordered = false;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    const char* pct = static_cast<const char*>(std::memchr(format.data() + i, '%', end - i));
    const size_t next = pct ? static_cast<size_t>(pct - format.data()) : end;
    out_.append(format.data() + i, next - i);
    i = next;
    if (i >= end) break;
    ++i;  // past '%'

    f_ = Flags{};
    bool done = false;
    for (; i < end && !done; ++i) {
      const char c = format[i];
      switch (c) {
        case '#':
          f_.sharp = true;
          continue;
        case '0':
          f_.zero = !f_.minus;  // zero padding only to the left
          continue;
        case '+':
          f_.plus = true;
          continue;
        case '-':
          f_.minus = true;
          f_.zero = false;
          continue;
        case ' ':
          f_.space = true;
          continue;
        default:
          break;
      }
      // Fast path: flags then a lower-case verb, no width, precision or index.
      if (c >= 'a' && c <= 'z' && arg_num < num_args) {
        // Positions, not errors, are recorded; MakeErrorf resolves them after formatting.
        if (c == 'w') wrapped.push_back(arg_num);
        if (c == 'v' || c == 'w') {
          // For v the # and + flags move to sharp_v and plus_v, so that number formatting below
          // does not read them as a request for 0x or a sign.
          f_.sharp_v = f_.sharp;
          f_.sharp = false;
          f_.plus_v = f_.plus;
          f_.plus = false;
        }
        PrintArg(args[arg_num], static_cast<unsigned char>(c), 0);
        ++arg_num;
        done = true;
        continue;  // ++i steps past the verb
      }
      break;
    }
    if (done) continue;

    ArgNumber(&arg_num, format, &i, num_args, &after_index);

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, num_args, &arg_num, &f_.wid);
      if (!f_.wid_present) out_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {  // a negative width means '-'
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, end, &f_.wid, &i);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      ArgNumber(&arg_num, format, &i, num_args, &after_index);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, num_args, &arg_num, &f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) out_ += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, end, &f_.prec, &i);
        if (!f_.prec_present) {
          // A point with no number means precision 0, so %.f of 2.7 prints 3.
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // An index may also follow a width or precision; one already read just before the verb is not
    // looked for again.
    if (!after_index) ArgNumber(&arg_num, format, &i, num_args, &after_index);

    if (i >= end) {
      // Breaking out still reaches the check for unused arguments: %- with one argument prints
      // NOVERB, then EXTRA.
      out_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) size = DecodeRune(format.substr(i), &verb);
    i += size;

    if (verb == '%') {  // takes no operand and ignores width and precision
      out_ += '%';
    } else if (!good_arg_num_) {
      out_ += "%!";
      WriteRune(verb);
      out_ += "(BADINDEX)";
    } else if (arg_num >= num_args) {
      out_ += "%!";
      WriteRune(verb);
      out_ += "(MISSING)";
    } else {
      if (verb == 'w') wrapped.push_back(arg_num);
      if (verb == 'v' || verb == 'w') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[arg_num], verb, 0);
      ++arg_num;
    }
  }
  // Unused arguments, unless the format picked them by index.
  if (!reordered && arg_num < num_args) PrintExtra(args, count, arg_num);
}

void Print(std::string& out, std::string_view format, const Arg* args, size_t count) {
  out.reserve(out.size() + format.size() + 16 * count);
  Printer p(out);
  p.Format(format, args, count);
}

// Formats first, then chooses the kind of error from the number of %w seen: none gives a text
// error, one a WrapError, more a WrapErrors.
Error MakeErrorf(std::string_view format, const Arg* args, size_t count) {
  std::string msg;
  msg.reserve(format.size() + 16 * count);
  Printer p(msg);
  p.wrap_errs = true;
  p.Format(format, args, count);
  std::vector<int>& wrapped = p.wrapped;
  if (wrapped.empty()) return New(std::move(msg));
  if (wrapped.size() == 1) {
    const Error* cause = ErrorOf(args[wrapped[0]]);
    // args is only borrowed, so the cause is copied. A %w on something that is no error leaves a
    // null cause, while the text carries the diagnostic.
    return MakeError<WrapError>(std::move(msg), cause ? *cause : Error());
  }
  // Indexes can put the positions out of order. Sorting gives causes in argument order and brings
  // repeats together for the check below, so %[2]w %[1]w %[2]w yields the first and second
  // argument once each.
  if (p.reordered) std::sort(wrapped.begin(), wrapped.end());
  std::vector<Error> causes;
  for (size_t k = 0; k < wrapped.size(); ++k) {
    if (k > 0 && wrapped[k - 1] == wrapped[k]) continue;
    if (const Error* cause = ErrorOf(args[wrapped[k]])) causes.push_back(*cause);
  }
  return MakeError<WrapErrors>(std::move(msg), std::move(causes));
}

}  // namespace fmt_internal
}  // namespace base
