/*
 * Feeds literal formats and values to Sprintf, Appendf and Errorf and compares the results with
 * literal expectations. The fixture holds sample values, and its tests build tables whose texts
 * are already formatted by the time ExpectRows compares them, so a crash in a row happens while
 * the table is being built. The sample types reach the formatter through FmtFields, String or
 * Message, which lets one value take several printing paths. The Errorf tests also inspect which
 * causes an error keeps.
 */
#include "base/fmt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace base {
namespace {

using namespace std::string_view_literals;

struct Person {
  std::string name;
  int age = 0;
  // name and age are lvalues here, so the list refers to this object's members and must not
  // outlive it.
  auto FmtFields() const { return Fields("Name", name, "Age", age); }
  // Used verbatim by %T and %#v; without it the name would come from the C++ type, as base.Person.
  static constexpr std::string_view kFmtTypeName = "main.Person";
};

// Nests a record, a list of records and a map, so one call shows whether flags reach inner values:
// %+v must name the fields of lead and of the listed members too.
struct Team {
  Person lead;
  std::vector<Person> members;
  std::map<std::string, int> tags;
  double ratio = 0;
  auto FmtFields() const {
    return Fields("Lead", lead, "Members", members, "Tags", tags, "Ratio", ratio);
  }
  static constexpr std::string_view kFmtTypeName = "main.Team";
};

// Opts in through a free function instead of a member.
struct Offer {
  // One-byte fields print as numbers, not characters, and under %#v in hexadecimal: 4 becomes 0x4.
  uint8_t major, minor, range;
  static constexpr std::string_view kFmtTypeName = "main.Offer";
};
// Found by argument-dependent lookup, so it has to stay in the namespace of Offer.
auto FmtFields(const Offer& o) {
  return Fields("Major", o.major, "Minor", o.minor, "Range", o.range);
}

// A record with a String method: the method wins for %v %s %q %x, the fields for the rest.
struct Addr {
  std::string host;
  int port = 0;
  std::string String() const { return host + ":" + std::to_string(port); }
  // Serves %d and %#v, which pass over String: addr gives {%!d(string=h) 1} under %d.
  auto FmtFields() const { return Fields("Host", host, "Port", port); }
  static constexpr std::string_view kFmtTypeName = "main.Addr";
};

// Zero pairs is a valid list: the braces print with nothing between them.
struct Empty {
  auto FmtFields() const { return Fields(); }
};

// The values the Go reference programs used, under the same names.
class SprintfLikeGo : public ::testing::Test {
 protected:
  // format only labels a failure and is not checked against the format given to Sprintf, so the
  // two copies in a row have to be kept equal by hand.
  struct Row {
    std::string_view format;
    // Owns its text because Sprintf returns a temporary; the two views point at string literals,
    // which live as long as the program.
    std::string got;
    // Built from a plain literal, this view ends at the first NUL, so expected texts with a NUL
    // byte are tested outside the tables.
    std::string_view want;
  };
  static void ExpectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << "format: " << row.format;
  }

  // Members are initialized in declaration order, so alice and bob must stay above team, and t0
  // above t1.
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Compares equal to 0.0, yet its sign has to survive formatting: %v gives -0.
  const double kNegZero = -0.0;
  const Error boom = New("boom");
  const Error nil_err{};
  const Person alice{"a", 1};
  const Person bob{"b", 2};
  const Team team{alice, {bob}, {{"x", 1}, {"a", 2}}, 0.5};
  const std::vector<Offer> offers{{4, 1, 0}, {3, 5, 2}};
  const Addr addr{"h", 1};
  const Empty empty{};
  // 0xff is not valid UTF-8 by itself, so %q has to escape it while %s copies the raw byte.
  const std::vector<uint8_t> bytes{'h', 'i', 0xff};
  const std::array<uint8_t, 3> arr3{1, 2, 3};
  const Duration d15 = 1500 * kMillisecond;
  const Time t0 = Time(std::chrono::seconds(1257894000));
  // 1500000 nanoseconds are 1.5 ms, which the text shows as .0015 seconds with trailing zeros
  // dropped.
  const Time t1 = t0 + Duration(1500000);
  // The default Time is the Unix epoch, unlike Go's zero time in year 1.
  const Time t2 = Time();
};

// Expected texts below are what Go's fmt prints for the same formats and values.

TEST_F(SprintfLikeGo, Integers) {
  // %09d of -42 gives nine characters with the sign counted, but %#010X of 255 gives ten digits
  // after an uncounted 0X. A precision sets the minimum digits and turns zero fill off, so %08.3d
  // of 7 is five spaces and 007, while %.0d of 0 prints nothing. The smallest int64_t has no
  // positive counterpart in its type, so its row guards how the magnitude is taken. For %c, -1 and
  // the surrogate 0xD800 are no valid characters and become U+FFFD.
  ExpectRows({
      {"%d|%v|%+d|% d", Sprintf("%d|%v|%+d|% d", 42, -7, 5, 5), "42|-7|+5| 5"},
      {"%-6d|%6d|%09d|%+09d", Sprintf("%-6d|%6d|%09d|%+09d", 42, 42, -42, 42),
       "42    |    42|-00000042|+00000042"},
      {"%#010X|%#x|%x|%X|%#X", Sprintf("%#010X|%#x|%x|%X|%#X", 255, 255, -255, 3054, 0),
       "0X00000000FF|0xff|-ff|BEE|0X0"},
      {"%o|%#o|%#o|%O|%b|%#b", Sprintf("%o|%#o|%#o|%O|%b|%#b", 8, 8, 0, 8, 5, 5),
       "10|010|0|0o10|101|0b101"},
      {"%.3d|%.0d|%5.0d|%08.3d|%-08d|", Sprintf("%.3d|%.0d|%5.0d|%08.3d|%-08d|", 7, 0, 0, 7, 42),
       "007||     |     007|42      |"},
      {"%d|%x|%d",
       Sprintf("%d|%x|%d", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min(),
               std::numeric_limits<uint64_t>::max()),
       "-9223372036854775808|-8000000000000000|18446744073709551615"},
      {"%v|%v|%v|%#v|%#v|%#v",
       Sprintf("%v|%v|%v|%#v|%#v|%#v", uint8_t{200}, int8_t{-5}, uint16_t{65535}, uint8_t{5}, 5,
               uint32_t{255}),
       "200|-5|65535|0x5|5|0xff"},
      {"%v|%c|%q|%x", Sprintf("%v|%c|%q|%x", 'A', 'A', 'x', 'A'), "65|A|'x'|41"},
      {"%c|%c|%c|%c", Sprintf("%c|%c|%c|%c", 0x4E16, 0x1F600, -1, 0xD800), "世|😀|�|�"},
      {"%q|%+q|%q|%q|%q|%#q",
       Sprintf("%q|%+q|%q|%q|%q|%#q", 0xE9, 0xE9, '\n', 0x110000, '\'', 0x263A),
       "'é'|'\\u00e9'|'\\n'|'�'|'\\''|'☺'"},
      {"%U|%#U|%#U|%.6U|%-10U|",
       Sprintf("%U|%#U|%#U|%.6U|%-10U|", 0x1F600, 0x1F600, '\n', 0x1F600, 0x41),
       "U+1F600|U+1F600 '😀'|U+000A|U+01F600|U+0041    |"},
      {"%8x|%-8X|%08b", Sprintf("%8x|%-8X|%08b", 255, 255, 5), "      ff|FF      |00000101"},
  });
}

// %v takes the shortest digits that read back as the same value and uses exponent form below
// 0.0001 and from 1e6 up: 123456 stays plain, 1234567 becomes 1.234567e+06. 0.1f prints 0.1, but
// the same value widened to double needs 0.10000000149011612, so a float must not be formatted as
// a double.
TEST_F(SprintfLikeGo, Floats) {
  // Rounding works on the stored binary value with ties to even: 0.25 gives 0.2 and 2.5 gives 2,
  // while 0.35 is stored slightly below its decimal text and gives 0.3. Infinities and NaN pad
  // with spaces even when zero fill is asked for.
  ExpectRows({
      {"%v|%v|%v|%v|%v", Sprintf("%v|%v|%v|%v|%v", 1e6, 100000.0, 0.1, 1e21, 123456789.0),
       "1e+06|100000|0.1|1e+21|1.23456789e+08"},
      {"%v|%v|%v|%v", Sprintf("%v|%v|%v|%v", kInf, -kInf, kNaN, kNegZero), "+Inf|-Inf|NaN|-0"},
      {"%v|%v|%v|%v|%v", Sprintf("%v|%v|%v|%v|%v", 1e20, 123456.0, 1234567.0, 0.000012345, 0.0001),
       "1e+20|123456|1.234567e+06|1.2345e-05|0.0001"},
      {"%v|%v|%v|%v", Sprintf("%v|%v|%v|%v", 5e-324, 1.7976931348623157e308, 1.0, 100.0),
       "5e-324|1.7976931348623157e+308|1|100"},
      {"%v|%v|%v", Sprintf("%v|%v|%v", 0.1f, static_cast<double>(0.1f), 16777216.0f),
       "0.1|0.10000000149011612|1.6777216e+07"},
      {"%f|%.2f|%6.2f|%-8.3f|%F",
       Sprintf("%f|%.2f|%6.2f|%-8.3f|%F", 3.14159, 3.14159, 3.14159, 2.5, 1.5),
       "3.141590|3.14|  3.14|2.500   |1.500000"},
      {"%.1f|%.1f|%.0f|%.0f|%.0f", Sprintf("%.1f|%.1f|%.0f|%.0f|%.0f", 0.25, 0.35, 0.5, 1.5, 2.5),
       "0.2|0.3|0|2|2"},
      {"%e|%E|%.2e|%+.2e|%e", Sprintf("%e|%E|%.2e|%+.2e|%e", 1234.5678, 1e-7, 1234.5678, 1.0, 0.0),
       "1.234568e+03|1.000000E-07|1.23e+03|+1.00e+00|0.000000e+00"},
      {"%g|%G|%g|%.3g|%.3g|%.10g|%.2g",
       Sprintf("%g|%G|%g|%.3g|%.3g|%.10g|%.2g", 1e-5, 1e-7, 0.0001, 1234.0, 1.0, 1e6, 0.000012345),
       "1e-05|1E-07|0.0001|1.23e+03|1|1000000|1.2e-05"},
      {"%#g|%#.3g|%#v|%#.0f|%#e|%#g",
       Sprintf("%#g|%#.3g|%#v|%#.0f|%#e|%#g", 1.0, 1.0, 1.0, 3.0, 2.0, 123456789.0),
       "1.00000|1.00|1|3.|2.000000e+00|1.23456789e+08"},
      {"%010.3f|%+010.3f|% f|% .1f|%+v",
       Sprintf("%010.3f|%+010.3f|% f|% .1f|%+v", -3.5, 3.5, 1.0, -1.0, 2.5),
       "-00003.500|+00003.500| 1.000000|-1.0|2.5"},
      {"%8.2f|%-8v|%08v|%+v|% v|%08.2f",
       Sprintf("%8.2f|%-8v|%08v|%+v|% v|%08.2f", kInf, kNaN, kNaN, kNaN, kInf, -kInf),
       "    +Inf|NaN     |     NaN|NaN| Inf|    -Inf"},
      {"%x|%X|%.2x|%b|%#x|%x", Sprintf("%x|%X|%.2x|%b|%#x|%x", 1.0, -3.75, 1.0 / 3, 1.0, 1.0, 0.0),
       "0x1p+00|-0X1.EP+01|0x1.55p-02|4503599627370496p-52|0x1.0000p+00|0x0p+00"},
      {"%5.1f%%|%6.3v|%.3v", Sprintf("%5.1f%%|%6.3v|%.3v", 99.5, 3.14159, 1234.5678),
       " 99.5%|  3.14|1.23e+03"},
      {"%d", Sprintf("%d", 1.5), "%!d(float64=1.5)"},
  });
}

// Width and precision count characters for %s, not bytes: héllo has six bytes, yet %6s adds one
// space. For %x the precision counts input bytes, so %.1x of ab is 61. For %q the text is cut
// before quoting, so the closing quote stays.
TEST_F(SprintfLikeGo, Strings) {
  // The sv suffix keeps the bytes after the NUL, where a plain literal would end. An incomplete
  // UTF-8 sequence is escaped byte by byte. %#q falls back to double quotes for a backquote or a
  // newline in the text, while a tab stays raw.
  ExpectRows({
      {"%s|%v|%-6s|%6s|%.2s|%6s|%-4.1s|",
       Sprintf("%s|%v|%-6s|%6s|%.2s|%6s|%-4.1s|", "hello", "x", "ab", "ab", "héllo", "héllo",
               "日本語"),
       "hello|x|ab    |    ab|hé| héllo|日   |"},
      {"%06s|%x|% x|%#x|% #X|%X",
       Sprintf("%06s|%x|% x|%#x|% #X|%X", "ab", "hello", "hi!", "hi", "hi", "\xff"),
       "0000ab|68656c6c6f|68 69 21|0x6869|0X68 0X69|FF"},
      {"%10x|%-10x|%.1x|%4x|%x|", Sprintf("%10x|%-10x|%.1x|%4x|%x|", "ab", "ab", "ab", "", ""),
       "      6162|6162      |61|    ||"},
      {"%q", Sprintf("%q", "a\0b\a\b\f\n\r\t\v\x7f\x1b"sv),
       "\"a\\x00b\\a\\b\\f\\n\\r\\t\\v\\x7f\\x1b\""},
      {"%q|%q", Sprintf("%q|%q", "\xff\xfeok", "\xe2\x82"), "\"\\xff\\xfeok\"|\"\\xe2\\x82\""},
      {"%q|%+q|%q|%+q", Sprintf("%q|%+q|%q|%+q", "héllo wörld ñ 日本", "héllo 日本", "😀", "😀"),
       "\"héllo wörld ñ 日本\"|\"h\\u00e9llo \\u65e5\\u672c\"|\"😀\"|\"\\U0001f600\""},
      {"%q|%q|%q|%q",
       Sprintf("%q|%q|%q|%q", "\u200b zero-width", "\ufffd", "\u00ad", "quote\"back\\"),
       "\"\\u200b zero-width\"|\"�\"|\"\\u00ad\"|\"quote\\\"back\\\\\""},
      {"%#q|%#q|%#q|%#q|%#+q",
       Sprintf("%#q|%#q|%#q|%#q|%#+q", "back`tick", "plain", "tab\there", "new\nline", "héllo"),
       "\"back`tick\"|`plain`|`tab\011here`|\"new\\nline\"|`héllo`"},
      {"%8q|%-8q|%.3q", Sprintf("%8q|%-8q|%.3q", "ab", "ab", "abcdef"),
       "    \"ab\"|\"ab\"    |\"abc\""},
      {"%d|%5d|%t", Sprintf("%d|%5d|%t", "hi", "hi", "x"),
       "%!d(string=hi)|%!d(string=   hi)|%!t(string=x)"},
  });
}

// A verb that does not fit puts its complaint, with type and value, into the output.
TEST_F(SprintfLikeGo, Bools) {
  ExpectRows({
      {"%t|%v|%5t|%-6v|%d|%q",
       Sprintf("%t|%v|%5t|%-6v|%d|%q", true, false, true, false, true, true),
       "true|false| true|false |%!d(bool=true)|%!q(bool=true)"},
  });
}

// Width, precision and %x apply to the message, so %.2v cuts boom to bo. A null error has no
// message: %v prints <nil>, and %s and %d report it without a type name.
TEST_F(SprintfLikeGo, Errors) {
  ExpectRows({
      {"%v|%s|%q|%10v|%-6s|%x|%.2v",
       Sprintf("%v|%s|%q|%10v|%-6s|%x|%.2v", boom, boom, boom, boom, boom, boom, boom),
       "boom|boom|\"boom\"|      boom|boom  |626f6f6d|bo"},
      {"%v|%s|%d|%10v|", Sprintf("%v|%s|%d|%10v|", nil_err, nil_err, nil_err, nil_err),
       "<nil>|%!s(<nil>)|%!d(<nil>)|     <nil>|"},
  });
}

// Mistakes are reported inside the output and formatting goes on: a bad star width is dropped, but
// the value after it still prints, as in %!(BADWIDTH)5.
TEST_F(SprintfLikeGo, Mistakes) {
  // An explicit index moves the argument cursor: with 7 and 5, %[2]*[1]d takes width 5 and value
  // 7, and the next %d continues at the second argument and prints 5. The row with %[x]d leaves
  // its argument unused yet expects no EXTRA report. A negative star width means left alignment,
  // whereas a negative star precision is a BADPREC.
  ExpectRows({
      {"%d %d", Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {"%d", Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {"hi", Sprintf("hi", 1, "x"), "hi%!(EXTRA int=1, string=x)"},
      {"%", Sprintf("%"), "%!(NOVERB)"},
      {"abc%-", Sprintf("abc%-"), "abc%!(NOVERB)"},
      {"%.", Sprintf("%."), "%!.(MISSING)"},
      {"%z|%!|%☺", Sprintf("%z|%!|%☺", 1, 2, 3), "%!z(int=1)|%!!(int=2)|%!☺(int=3)"},
      {"%*d|%.*d|", Sprintf("%*d|%.*d|", "x", 5, "y", 6), "%!(BADWIDTH)5|%!(BADPREC)6|"},
      {"%*d|%-*d|%*d|%.*f", Sprintf("%*d|%-*d|%*d|%.*f", 4, 5, 4, 5, -4, 5, 2, 3.14159),
       "   5|5   |5   |3.14"},
      {"%[2]d %[1]d|%[3]d|%[0]d|%[1]d %d", Sprintf("%[2]d %[1]d|%[3]d|%[0]d|%[1]d %d", 1, 2),
       "2 1|%!d(BADINDEX)|%!d(BADINDEX)|1 2"},
      {"%[2]*[1]d|%d %[1]d %d", Sprintf("%[2]*[1]d|%d %[1]d %d", 7, 5), "    7|5 7 5"},
      {"%[x]d|%[1", Sprintf("%[x]d|%[1", 1), "%!d(BADINDEX)|%!(NOVERB)"},
      {"%%|%5%|%-5%|", Sprintf("%%|%5%|%-5%|"), "%|%|%|"},
      {"%d|%v|%s|%T", Sprintf("%d|%v|%s|%T", nullptr, nullptr, nullptr, nullptr),
       "%!d(<nil>)|<nil>|%!s(<nil>)|<nil>"},
      {"x", Sprintf("x", nullptr), "x%!(EXTRA <nil>)"},
      {"%v", Sprintf("%v", 1, 2.5, true), "1%!(EXTRA float64=2.5, bool=true)"},
      {"%*d", Sprintf("%*d", 2000000, 1), "%!(BADWIDTH)1"},
      {"%.*d", Sprintf("%.*d", -1, 5), "%!(BADPREC)5"},
      {"%!v(BADINDEX)|%[2]v", Sprintf("%!v(BADINDEX)|%[2]v", 1),
       "%!!(int=1)v(BADINDEX)|%!v(BADINDEX)"},
  });
}

// Names come from the static types, so empty containers and a null int* are enough to test them.
TEST_F(SprintfLikeGo, Types) {
  ExpectRows({
      {"%T|%T|%T|%T|%T|%T|%T",
       Sprintf("%T|%T|%T|%T|%T|%T|%T", int{1}, int64_t{1}, uint8_t{1}, 1.5, 1.5f, std::string("s"),
               true),
       "int|int64|uint8|float64|float32|string|bool"},
      {"%T|%T|%T|%T|%T",
       Sprintf("%T|%T|%T|%T|%T", std::vector<int>{}, std::map<std::string, int>{},
               std::array<int, 3>{}, std::vector<uint8_t>{},
               std::map<std::string, std::vector<int>>{}),
       "[]int|map[string]int|[3]int|[]uint8|map[string][]int"},
      {"%T|%T|%T|%T|%8T|%-8T|",
       Sprintf("%T|%T|%T|%T|%8T|%-8T|", alice, &alice, base::kSecond, std::vector<Person>{},
               int16_t{1}, uint16_t{1}),
       "main.Person|*main.Person|time.Duration|[]main.Person|   int16|uint16  |"},
      {"%T|%T",
       Sprintf("%T|%T", static_cast<int*>(nullptr), std::vector<std::map<std::string, double>>{}),
       "*int|[]map[string]float64"},
  });
}

// Verb and flags go to the elements, not to the whole list, so %03d of {1, 2} is [001 002].
TEST_F(SprintfLikeGo, Lists) {
  // Byte lists act as one text under %s, %x and %q: 6869ff, where a list of ints under %x gives [a
  // ff]. %v, %d, %o and %c still go element by element, and %c turns 0xff into U+00FF, written
  // here as its two UTF-8 bytes.
  ExpectRows({
      {"%v|%d|%x|%03d|%#v|%3v|",
       Sprintf("%v|%d|%x|%03d|%#v|%3v|", std::vector<int>{1, 2, 3}, std::vector<int>{1, 2},
               std::vector<int>{10, 255}, std::vector<int>{1, 2}, std::vector<int>{1, 2, 3},
               std::vector<int>{1, 2}),
       "[1 2 3]|[1 2]|[a ff]|[001 002]|[]int{1, 2, 3}|[  1   2]|"},
      {"%v|%q|%#v|%d|%v|%#v",
       Sprintf("%v|%q|%#v|%d|%v|%#v", std::vector<std::string>{"a", "b c"},
               std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"},
               std::vector<std::string>{"a"}, std::vector<std::string>{}, std::vector<int>{}),
       "[a b c]|[\"a\" \"b\"]|[]string{\"a\", \"b\"}|[%!d(string=a)]|[]|[]int{}"},
      {"%v|%v|%v|%v",
       Sprintf("%v|%v|%v|%v", std::vector<std::vector<int>>{{1, 2}, {3}, {}},
               std::array<int, 3>{4, 5, 6}, std::vector<double>{0.1, 1e6, 2},
               std::vector<bool>{true, false}),
       "[[1 2] [3] []]|[4 5 6]|[0.1 1e+06 2]|[true false]"},
      {"%v|%+v|%#v",
       Sprintf("%v|%+v|%#v", std::vector<base::Error>{boom, nil_err},
               std::vector<base::Error>{nil_err},
               std::vector<base::Duration>{base::kSecond, 2 * base::kMillisecond}),
       "[boom <nil>]|[<nil>]|[]time.Duration{1000000000, 2000000}"},
      {"%v|%v",
       Sprintf("%v|%v", std::vector<const int*>{nullptr},
               std::vector<std::optional<int>>{std::nullopt, 4}),
       "[<nil>]|[<nil> 4]"},
      {"%v|%s|%x|% X|%q|%#v|%o|%T|%c",
       Sprintf("%v|%s|%x|% X|%q|%#v|%o|%T|%c", bytes, bytes, bytes, bytes, bytes, bytes, bytes,
               bytes, bytes),
       "[104 105 255]|hi\377|6869ff|68 69 FF|\"hi\\xff\"|[]byte{0x68, 0x69, 0xff}|[150 151 "
       "377]|[]uint8|[h i \303\277]"},
      {"%v|%s|%x|%#v|%d|%T", Sprintf("%v|%s|%x|%#v|%d|%T", arr3, arr3, arr3, arr3, arr3, arr3),
       "[1 2 3]|\001\002\003|010203|[3]uint8{0x1, 0x2, 0x3}|[1 2 3]|[3]uint8"},
      {"%v|%#v|%s",
       Sprintf("%v|%#v|%s", std::vector<uint8_t>{}, std::vector<uint8_t>{}, std::vector<uint8_t>{}),
       "[]|[]byte{}|"},
      {"%d", Sprintf("%d", std::vector<std::string>{"a", "b"}), "[%!d(string=a) %!d(string=b)]"},
  });
}

// Unordered maps are sorted while printing, since their iteration order is unspecified: int keys
// come out by value as -5, 1, 30, 200, and Alpha precedes alpha by byte. The verb reaches keys as
// well as values, so %d complains about a string key.
TEST_F(SprintfLikeGo, Maps) {
  ExpectRows({
      {"%v|%#v|%v|%d",
       Sprintf("%v|%#v|%v|%d", std::map<std::string, int>{{"b", 2}, {"a", 1}},
               std::map<std::string, int>{{"b", 2}, {"a", 1}},
               std::map<int, std::string>{{10, "x"}, {2, "y"}, {-1, "z"}},
               std::map<std::string, int>{{"k", 1}}),
       "map[a:1 b:2]|map[string]int{\"a\":1, \"b\":2}|map[-1:z 2:y 10:x]|map[%!d(string=k):1]"},
      {"%v|%v|%v",
       Sprintf(
           "%v|%v|%v", std::unordered_map<int, int>{{30, 3}, {1, 1}, {200, 2}, {-5, 0}},
           std::unordered_map<std::string, bool>{{"zeta", true}, {"Alpha", false}, {"alpha", true}},
           std::map<std::string, std::vector<int>>{{"x", {1, 2}}, {"a", {}}}),
       "map[-5:0 1:1 30:3 200:2]|map[Alpha:false alpha:true zeta:true]|map[a:[] x:[1 2]]"},
      {"%v|%#v|%v",
       Sprintf("%v|%#v|%v", std::vector<std::map<std::string, int>>{{{"a", 1}}, {}},
               std::map<std::string, int>{}, std::map<double, int>{{2.5, 1}, {-1, 2}}),
       "[map[a:1] map[]]|map[string]int{}|map[-1:2 2.5:1]"},
      {"%v",
       Sprintf("%v",
               std::map<std::string, std::map<std::string, int>>{{"outer", {{"z", 26}, {"b", 2}}}}),
       "map[outer:map[b:2 z:26]]"},
  });
}

// The String method of addr also serves it inside containers, hence [h:1 h:1] and map[k:h:1].
TEST_F(SprintfLikeGo, Records) {
  // A null pointer keeps its type, which gives (*main.Person)(nil) under %#v and %!s(*int=<nil>)
  // under %s, while %d prints the address 0. %q quotes an integer as a code point, so the age 1
  // becomes '\x01'.
  ExpectRows({
      {"%v|%+v|%#v|%d|%s|%q",
       Sprintf("%v|%+v|%#v|%d|%s|%q", alice, alice, alice, alice, alice, alice),
       "{a 1}|{Name:a Age:1}|main.Person{Name:\"a\", Age:1}|{%!d(string=a) 1}|{a "
       "%!s(int=1)}|{\"a\" '\\x01'}"},
      {"%v|%+v|%#v", Sprintf("%v|%+v|%#v", &alice, &alice, &alice),
       "&{a 1}|&{Name:a Age:1}|&main.Person{Name:\"a\", Age:1}"},
      {"%v|%+v|%#v",
       Sprintf("%v|%+v|%#v", std::vector<Person>{alice, bob}, std::vector<Person>{alice, bob},
               std::vector<Person>{alice}),
       "[{a 1} {b 2}]|[{Name:a Age:1} {Name:b Age:2}]|[]main.Person{main.Person{Name:\"a\", "
       "Age:1}}"},
      {"%v|%+v", Sprintf("%v|%+v", team, team),
       "{{a 1} [{b 2}] map[a:2 x:1] 0.5}|{Lead:{Name:a Age:1} Members:[{Name:b Age:2}] "
       "Tags:map[a:2 x:1] Ratio:0.5}"},
      {"%#v", Sprintf("%#v", team),
       "main.Team{Lead:main.Person{Name:\"a\", Age:1}, "
       "Members:[]main.Person{main.Person{Name:\"b\", Age:2}}, Tags:map[string]int{\"a\":2, "
       "\"x\":1}, Ratio:0.5}"},
      {"%#v|%v|%+v", Sprintf("%#v|%v|%+v", offers, offers, offers),
       "[]main.Offer{main.Offer{Major:0x4, Minor:0x1, Range:0x0}, main.Offer{Major:0x3, Minor:0x5, "
       "Range:0x2}}|[{4 1 0} {3 5 2}]|[{Major:4 Minor:1 Range:0} {Major:3 Minor:5 Range:2}]"},
      {"%v|%+v|%s|%q|%x|%d|%#v|%10s|",
       Sprintf("%v|%+v|%s|%q|%x|%d|%#v|%10s|", addr, addr, addr, addr, addr, addr, addr, addr),
       "h:1|h:1|h:1|\"h:1\"|683a31|{%!d(string=h) 1}|main.Addr{Host:\"h\", Port:1}|       h:1|"},
      {"%v|%+v",
       Sprintf("%v|%+v", std::vector<Addr>{addr, addr}, std::map<std::string, Addr>{{"k", addr}}),
       "[h:1 h:1]|map[k:h:1]"},
      {"%v|%d|%+v", Sprintf("%v|%d|%+v", empty, empty, empty), "{}|{}|{}"},
      {"%v|%#v|%d|%s",
       Sprintf("%v|%#v|%d|%s", static_cast<const Person*>(nullptr),
               static_cast<const Person*>(nullptr), static_cast<const int*>(nullptr),
               static_cast<const int*>(nullptr)),
       "<nil>|(*main.Person)(nil)|0|%!s(*int=<nil>)"},
  });
}

// A Duration has a number and a text: %d and %#v print 1500000000 nanoseconds, while %v, %s, %q
// and %x work on 1.5s, whose bytes are 31 2e 35 73. std::chrono durations print alike.
TEST_F(SprintfLikeGo, Durations) {
  ExpectRows({
      {"%v|%s|%d|%q|%x|%#v|%8v|%-8v|%v|%v",
       Sprintf("%v|%s|%d|%q|%x|%#v|%8v|%-8v|%v|%v", d15, d15, d15, d15, d15, d15, d15, d15,
               base::Duration(), -base::kMinute),
       "1.5s|1.5s|1500000000|\"1.5s\"|312e3573|1500000000|    1.5s|1.5s    |0s|-1m0s"},
      {"%v|%v", Sprintf("%v|%v", std::chrono::milliseconds(1500), std::chrono::hours(25)),
       "1.5s|25h0m0s"},
  });
}

TEST_F(SprintfLikeGo, Times) {
  ExpectRows({
      {"%v|%v|%s", Sprintf("%v|%v|%s", t0, t1, t2),
       "2009-11-10 23:00:00 +0000 UTC|2009-11-10 23:00:00.0015 +0000 UTC|1970-01-01 00:00:00 +0000 "
       "UTC"},
  });
}

// Left alignment wins over zero fill, so %-08.3f of 3.5 pads with spaces on the right, and the
// sign goes before the zeros in -003.500. %U of -1 shows the 64-bit two's complement pattern as
// sixteen F digits. The smallest float prints as 1e-45, since one digit is enough to read it back
// as a float.
TEST_F(SprintfLikeGo, Corners) {
  ExpectRows({
      {"%v|%v|%v|%.3v|%x|%v",
       Sprintf("%v|%v|%v|%.3v|%x|%v", 1e6f, 3.4e38f, 1.1f, 1.23456f, 1.0f,
               std::numeric_limits<float>::denorm_min()),
       "1e+06|3.4e+38|1.1|1.23|0x1p+00|1e-45"},
      {"%.20g|%.17g|%.0e|%#.0e|%#.3x|%08.3f|%-08.3f|",
       Sprintf("%.20g|%.17g|%.0e|%#.0e|%#.3x|%08.3f|%-08.3f|", 0.1, 0.1, 15.0, 15.0, 1.0, -3.5,
               3.5),
       "0.10000000000000000555|0.10000000000000001|2e+01|2.e+01|0x1.000p+00|-003.500|3.500   |"},
      {"%#x|%#o|%#b|%+x|% x|%U|%#U|%#U",
       Sprintf("%#x|%#o|%#b|%+x|% x|%U|%#U|%#U", -255, -8, -5, 255, 255, -1, 0x10FFFF, 0x7F),
       "-0xff|-010|-0b101|+ff| ff|U+FFFFFFFFFFFFFFFF|U+10FFFF|U+007F"},
      {"%05s|%.0s|%5.0s|%-5c|%05c|%+q|%x",
       Sprintf("%05s|%.0s|%5.0s|%-5c|%05c|%+q|%x", "héllo", "abc", "abc", 0x65E5, 0x41, "\xffé",
               "héllo"),
       "héllo||     |日    |0000A|\"\\xff\\u00e9\"|68c3a96c6c6f"},
      {"%#v|%#v|%#v|%#v|%#v",
       Sprintf("%#v|%#v|%#v|%#v|%#v", true, "q\"s", std::vector<base::Error>{nil_err}, int64_t{-9},
               uint64_t{0}),
       "true|\"q\\\"s\"|[]error{error(nil)}|-9|0x0"},
      {"%6.2v|%-7t|%07.2f|%+.3e|%x",
       Sprintf("%6.2v|%-7t|%07.2f|%+.3e|%x", "hello", true, -1.005, kNegZero, -1.0),
       "    he|true   |-001.00|-0.000e+00|-0x1p+00"},
  });
}

// An error kind of its own, so the tests can get its code back with As and see a dynamic type
// name.
struct CodeError : ErrorBase {
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Errorf, WrapsOneCause) {
  const Error cause = MakeError<CodeError>(7);
  const Error err = Errorf("unable to start component: %w", cause);
  EXPECT_EQ(err.Message(), "unable to start component: code 7");
  EXPECT_EQ(err.Unwrap(), cause);
  EXPECT_TRUE(Is(err, cause));
  // ASSERT ends the test here on null, since the next line dereferences the result.
  ASSERT_NE(As<CodeError>(err), nullptr);
  EXPECT_EQ(As<CodeError>(err)->code, 7);

  // Wrapping twice keeps the chain.
  const Error outer = Errorf("outer: %w", err);
  EXPECT_EQ(outer.Message(), "outer: unable to start component: code 7");
  EXPECT_TRUE(Is(outer, cause));
  // %v prints the text but keeps no cause.
  const Error flat = Errorf("flat: %v", cause);
  EXPECT_EQ(flat.Message(), "flat: code 7");
  EXPECT_FALSE(flat.Unwrap());
  EXPECT_FALSE(Is(flat, cause));
}

TEST(Errorf, WrapsSeveralCausesInArgumentOrder) {
  const Error a = New("a"), b = New("b"), c = New("c");
  // %[2]w takes b twice, and the last %w continues after argument 2 and takes c. The repeat adds b
  // to the text again but not to the causes.
  const Error err = Errorf("%[2]w, %[1]w, %[2]w and %w", a, b, c);
  EXPECT_EQ(err.Message(), "b, a, b and c");
  // With several causes there is no single one to return, so Unwrap gives a null error and callers
  // need Causes or Is.
  EXPECT_FALSE(err.Unwrap());
  EXPECT_THAT(err.Causes(), ::testing::ElementsAre(a, b, c));
  EXPECT_TRUE(Is(err, a) && Is(err, b) && Is(err, c));
}

TEST(Errorf, OperandsThatAreNoErrors) {
  // An int cannot be a cause: the message carries the bad-verb report and the error keeps nothing.
  const Error err = Errorf("x %w", 3);
  EXPECT_EQ(err.Message(), "x %!w(int=3)");
  EXPECT_FALSE(err.Unwrap());
  // A null error is not kept either, so Causes has no empty entry that a caller would have to
  // skip.
  const Error nil_cause = Errorf("y %w", Error());
  EXPECT_EQ(nil_cause.Message(), "y %!w(<nil>)");
  EXPECT_TRUE(nil_cause.Causes().empty());
  EXPECT_EQ(Errorf("z %w", "text").Message(), "z %!w(string=text)");
  // With no operand left the error is still made, with the complaint in its message.
  EXPECT_EQ(Errorf("missing %w").Message(), "missing %!w(MISSING)");
  const Error plain = Errorf("plain %d", 1);
  EXPECT_EQ(plain.Message(), "plain 1");
  EXPECT_TRUE(plain.Causes().empty());
}

TEST(Sprintf, WrapVerbPrintsTheErrorText) {
  // Go's Sprintf reports %w as a bad verb; here it prints the text, as Errorf does.
  EXPECT_EQ(Sprintf("failed: %w", New("boom")), "failed: boom");
  EXPECT_EQ(Sprintf("%w", 5), "%!w(int=5)");
}

TEST(Sprintf, ErrorsAndTheirDynamicTypes) {
  const Error err = MakeError<CodeError>(3);
  // The name comes from the stored error, not from the static type Error, and leaves out the
  // unnamed namespace.
  EXPECT_EQ(Sprintf("%T", err), "*base.CodeError");
  EXPECT_EQ(Sprintf("%T", Error()), "<nil>");
  EXPECT_EQ(Sprintf("%d", err), "%!d(*base.CodeError=code 3)");
  // A list is named by its static element type, so error appears here instead of a dynamic name.
  EXPECT_EQ(Sprintf("%T", std::vector<Error>{}), "[]error");
  // An error kind passed by value or pointer prints through Message() too.
  const CodeError direct(9);
  EXPECT_EQ(Sprintf("%v|%s|%q", direct, &direct, direct), "code 9|code 9|\"code 9\"");
  // The null pointer must be caught before Message() is called through it.
  EXPECT_EQ(Sprintf("%v", static_cast<const CodeError*>(nullptr)), "<nil>");
}

// Has a text but no fields and no kFmtTypeName, so %T derives base.Color from the C++ type.
struct Color {
  std::string_view String() const { return "red"; }
};

TEST(Sprintf, StringMethodsReturningViews) {
  EXPECT_EQ(Sprintf("%v|%q|%5s|%T", Color{}, Color{}, Color{}, Color{}),
            "red|\"red\"|  red|base.Color");
  EXPECT_EQ(Sprintf("%v", std::vector<Color>(2)), "[red red]");
}

TEST(Sprintf, PointersAndOwners) {
  const int x = 5;
  // The digits vary between runs, so the text is matched by shape and then reused to check the
  // other pointer forms.
  const std::string addr = Sprintf("%p", &x);
  EXPECT_THAT(addr, ::testing::MatchesRegex("0x[0-9a-f]+"));
  // An int has no parts to show, so even at the top the pointer prints as an address and not as
  // &5.
  EXPECT_EQ(Sprintf("%v", &x), addr);
  // The # flag drops the leading 0x, the two characters that substr skips.
  EXPECT_EQ(Sprintf("%#p", &x), addr.substr(2));
  const auto shared = std::make_shared<Person>(Person{"s", 3});
  EXPECT_EQ(Sprintf("%v|%+v", shared, shared), "&{s 3}|&{Name:s Age:3}");
  EXPECT_EQ(Sprintf("%v", std::unique_ptr<int>()), "<nil>");
  // Below the top a pointer prints as an address, as in Go (no cycles to follow).
  EXPECT_THAT(Sprintf("%v", std::vector<const Person*>{shared.get()}),
              ::testing::MatchesRegex("\\[0x[0-9a-f]+\\]"));
  // A null char pointer counts as nil instead of being read as a C string.
  EXPECT_EQ(Sprintf("%s|%v", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
            "%!s(<nil>)|<nil>");
}

TEST(Sprintf, OptionalsTuplesAndDefaultTypeNames) {
  EXPECT_EQ(Sprintf("%v|%v|%d", std::optional<int>(), std::optional<std::string>("x"),
                    std::optional<int>(4)),
            "<nil>|x|4");
  // Pairs and tuples have no field names, so %+v adds none.
  EXPECT_EQ(Sprintf("%v|%+v", std::pair<std::string, int>("a", 1), std::tuple<int, bool>(1, true)),
            "{a 1}|{1 true}");
  // Without kFmtTypeName a record is named "<last namespace>.<class>".
  EXPECT_EQ(Sprintf("%T|%#v", Empty{}, Empty{}), "base.Empty|base.Empty{}");
  enum class Level : uint8_t { kInfo = 2 };
  // An enum prints as its underlying number; with uint8_t below it, 2 is still a number and not a
  // character.
  EXPECT_EQ(Sprintf("%v|%d", Level::kInfo, Level::kInfo), "2|2");
}

TEST(Sprintf, TextsWithNulBytesAndAppendf) {
  // The explicit length 3 carries the NUL into the string, and the expected text needs its length
  // of 5 for the same reason.
  EXPECT_EQ(Sprintf("[%s]", std::string("a\0b", 3)), std::string("[a\0b]", 5));
  EXPECT_EQ(Sprintf("%q", std::string("a\0b", 3)), "\"a\\x00b\"");
  std::string line = "level=info ";
  Appendf(&line, "msg=%q n=%d", "hi", 2);
  EXPECT_EQ(line, "level=info msg=\"hi\" n=2");
  // There is no terminating NUL, so the array's size has to stop the read after c.
  const char unterminated[3] = {'a', 'b', 'c'};
  // The six remaining characters are zero, and the first of them ends the text after ab.
  const char buffer[8] = "ab";
  EXPECT_EQ(Sprintf("%s|%s", unterminated, buffer), "abc|ab");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
  EXPECT_EQ(Sprintf("100%%"), "100%");
}

TEST(Sprintf, LargeWidthsAndPrecisions) {
  EXPECT_EQ(Sprintf("%100d", 1), std::string(99, ' ') + "1");
  EXPECT_EQ(Sprintf("%.100d", 1), std::string(99, '0') + "1");
  // 1.0 is exact in binary, so the digits after the point must be zeros, without rounding noise.
  EXPECT_EQ(Sprintf("%.60f", 1.0), "1." + std::string(60, '0'));
  EXPECT_EQ(Sprintf("%.40e", 1.0), "1." + std::string(40, '0') + "e+00");
  // The star takes 300 from the arguments, and the minus sign puts the 299 spaces after the x.
  EXPECT_EQ(Sprintf("%-*s|", 300, "x"), "x" + std::string(299, ' ') + "|");
}

}  // namespace
}  // namespace base
