/*
 * Turns durations into Go-style text and back, and converts floating seconds. Formatting fills a
 * small buffer from its last byte towards the front, so each helper takes the current start index
 * and returns the new one, and the least significant part must be written first. Parsing walks the
 * text forwards, one number and unit at a time, adding up an unsigned magnitude and applying the
 * sign last.
 */
#include "base/duration.h"

#include <cmath>
#include <cstring>
#include <string_view>

namespace base {

Duration Duration::FromSecondsF(double s) {
  if (std::isnan(s)) return Duration();
  const double ns = s * 1e9;
  // 2^63 is a double but not an int64_t, so >= is needed: casting it, or anything larger, would be
  // undefined.
  if (ns >= 9.2233720368547758e18) return Max();
  if (ns <= -9.2233720368547758e18) return Min();
  return Duration(static_cast<int64_t>(ns));
}

namespace {

// Writes the fraction of v / 10^prec backwards before buf[w], dropping trailing zeros and the
// point when the fraction is zero. Returns the new start and v / 10^prec.
int FmtFrac(char* buf, int w, uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(*v % 10);
    // Once a non-zero digit has been seen, later zeros are kept: 1050 with prec 3 writes 5, then
    // 0, then the point, and leaves 1, for 1.05.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string Duration::String() const {
  char buf[32];
  int w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  // Unsigned negation gives 2^63 for the minimum, which has no positive int64_t counterpart.
  if (neg) u = -u;
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      w -= 2;
      std::memcpy(buf + w, "\xC2\xB5", 2);  // µ
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, &u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, &u, 9);
    // 3600 seconds write 0s, then 0m from the remaining 60, then 1h, so lower units appear even
    // when zero.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {{"ns", 1},
                           {"us", 1'000},
                           {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
                           {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
                           {"ms", 1'000'000},
                           {"s", 1'000'000'000},
                           {"m", 60'000'000'000},
                           {"h", 3'600'000'000'000}};

}  // namespace

bool ParseDuration(std::string_view s, Duration* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so -0 passes too.
  if (s == "0") {
    *out = Duration();
    return true;
  }
  if (s.empty()) return false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return false;
    uint64_t whole = 0;
    size_t i = 0;
    bool digits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (kLimit - 9) / 10) return false;
      whole = whole * 10 + (s[i] - '0');
      digits = true;
    }
    s.remove_prefix(i);
    uint64_t frac = 0;
    // scale is 10 to the number of fraction digits kept, so 1.5h adds 5 * (3.6e12 / 10) = 1.8e12
    // nanoseconds to the whole hour.
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (frac <= (kLimit - 9) / 10) {  // Ignore digits past what fits, as Go does.
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        digits = true;
      }
      s.remove_prefix(i);
    }
    if (!digits) return false;
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    const std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == name) unit = &u;
    }
    // An empty name, as after a bare 3, matches no entry either.
    if (!unit) return false;
    // Dividing the limit first keeps the product below from wrapping; for h at most 2562047 whole
    // hours pass.
    if (whole > kLimit / unit->nanos) return false;
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit->nanos) / scale));
      if (v > kLimit) return false;
    }
    total += v;
    if (total > kLimit) return false;
  }
  // A magnitude of 2^63 fits only as a negative value.
  if (total == kLimit && !neg) return false;
  *out = Duration(neg ? static_cast<int64_t>(-total) : static_cast<int64_t>(total));
  return true;
}

}  // namespace base
