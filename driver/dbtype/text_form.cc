/*
 * Builds date, clock and offset texts by appending to the caller's string, so that callers can
 * chain the pieces into longer forms. Numbers go through AppendPadded, which takes unsigned
 * values; signs are therefore written first by the callers.
 */
#include "driver/dbtype/text_form.h"

namespace zarvo::dbtype::text {
namespace {

// Digits come out lowest first, so they are buffered and then copied backwards. The do-while gives
// zero one digit, width is a minimum that longer numbers exceed, and 24 bytes hold the 20 digits
// of the largest uint64_t.
void AppendPadded(std::string* out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out->push_back('0');
  while (n > 0) out->push_back(buf[--n]);
}

}  // namespace

void AppendYear(std::string* out, int64_t year) {
  uint64_t magnitude = static_cast<uint64_t>(year);
  if (year < 0) {
    out->push_back('-');
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
    // counterpart does not fit the signed type.
    magnitude = 0 - magnitude;
  }
  AppendPadded(out, magnitude, 4);
}

void AppendDate(std::string* out, const absl::CivilSecond& cs) {
  AppendYear(out, cs.year());
  out->push_back('-');
  AppendPadded(out, static_cast<uint64_t>(cs.month()), 2);
  out->push_back('-');
  AppendPadded(out, static_cast<uint64_t>(cs.day()), 2);
}

void AppendClock(std::string* out, const absl::CivilSecond& cs, int64_t nanos) {
  AppendPadded(out, static_cast<uint64_t>(cs.hour()), 2);
  out->push_back(':');
  AppendPadded(out, static_cast<uint64_t>(cs.minute()), 2);
  out->push_back(':');
  AppendPadded(out, static_cast<uint64_t>(cs.second()), 2);
  // Zero must leave here, because the loop below would divide it by ten forever.
  if (nanos <= 0) return;
  int digits = 9;
  // Each zero dropped also narrows the padding, so leading zeros survive: 120000000 ends as 12
  // with 2 digits, ".12", while 1 keeps all 9, ".000000001". This relies on nanos being below one
  // second.
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  out->push_back('.');
  AppendPadded(out, static_cast<uint64_t>(nanos), digits);
}

void AppendOffsetColon(std::string* out, int32_t offset_seconds) {
  // Exactly zero reads "Z"; 30 seconds, which also truncate to zero minutes, read "+00:00".
  if (offset_seconds == 0) {
    out->push_back('Z');
    return;
  }
  // Whole minutes, truncated toward zero; the sign follows the minutes.
  int32_t minutes = offset_seconds / 60;
  out->push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  AppendPadded(out, static_cast<uint64_t>(minutes / 60), 2);
  out->push_back(':');
  AppendPadded(out, static_cast<uint64_t>(minutes % 60), 2);
}

void AppendOffsetCompact(std::string* out, int32_t offset_seconds) {
  // Zero has no special form here and reads "+0000". Hours are not limited to a day: 90000 seconds
  // are 1500 minutes, "+2500".
  int32_t minutes = offset_seconds / 60;
  out->push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  AppendPadded(out, static_cast<uint64_t>(minutes / 60), 2);
  AppendPadded(out, static_cast<uint64_t>(minutes % 60), 2);
}

}  // namespace zarvo::dbtype::text
