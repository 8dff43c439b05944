// Number formats, all built on the shortest round-trip digits of std::to_chars.
#include "console/format.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace console {

namespace {

// Shortest round-trip digits of a finite, non-zero magnitude: the significant digits
// (no point, no sign) and the decimal exponent `kk` with 10^(kk-1) <= |v| < 10^kk.
struct Digits {
  std::string digits;
  int kk = 0;
};

template <class F>
Digits shortest_digits(F v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  Digits d;
  for (char c : sci.substr(0, e)) {
    if (c != '.') {
      d.digits += c;
    }
  }
  int exp10 = 0;
  std::string_view ex = sci.substr(e + 1);
  if (!ex.empty() && ex.front() == '+') {
    ex.remove_prefix(1);
  }
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  d.kk = exp10 + 1;
  return d;
}

// "d.ddde-7" / "de16": mantissa with a point only when it has several digits, exponent
// without '+' and without leading zeros.
std::string exponent_form(const Digits& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.kk - 1);
  return out;
}

// Decimal form of the digits, with ".0" when there is no fractional part and `keep_point`.
std::string decimal_form(const Digits& d, bool keep_point) {
  const int len = static_cast<int>(d.digits.size());
  std::string out;
  if (d.kk <= 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-d.kk), '0');
    out += d.digits;
  } else if (d.kk >= len) {
    out = d.digits;
    out.append(static_cast<std::size_t>(d.kk - len), '0');
    if (keep_point) {
      out += ".0";
    }
  } else {
    out.assign(d.digits, 0, static_cast<std::size_t>(d.kk));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.kk));
  }
  return out;
}

std::string non_finite(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  return v < 0 ? "-inf" : "inf";
}

// The JSON form shared by both widths: decimal for 10^lo <= |v| < 10^hi, else exponent.
template <class F>
std::string json_number(F v, int lo_kk, int hi_kk) {
  if (!std::isfinite(v)) {
    return "null";
  }
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) {
    return sign + "0.0";
  }
  const Digits d = shortest_digits(v);
  if (d.kk > lo_kk && d.kk <= hi_kk) {
    return sign + decimal_form(d, true);
  }
  return sign + exponent_form(d);
}

}  // namespace

std::string fmt_number(double v) {
  if (!std::isfinite(v)) {
    return non_finite(v);
  }
  // Fixed notation without a precision is the shortest round-trip form without exponent.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string fmt_float(double v) {
  if (!std::isfinite(v)) {
    return non_finite(v);
  }
  const std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) {
    return sign + "0.0";
  }
  const double mag = std::fabs(v);
  const Digits d = shortest_digits(v);
  if (mag < 1e-4 || mag >= 1e16) {
    return sign + exponent_form(d);
  }
  return sign + decimal_form(d, true);
}

std::string fmt_json_double(double v) { return json_number(v, -5, 16); }

std::string fmt_json_float(float v) { return json_number(v, -6, 13); }

}  // namespace console
