#include "canonical_json/canonical.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace canonical_json {

namespace {

// The shortest round-trip digits of a positive finite double and the
// decimal exponent of the first digit (value = d.ddd x 10^exponent).
struct Digits {
  std::array<char, 24> digits{};
  int count = 0;
  int exponent = 0;
};

Digits shortest_digits(double positive) {
  // Scientific to_chars gives the shortest digits as "d.ddde+XX".
  std::array<char, 32> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), positive,
                                 std::chars_format::scientific);
  (void)ec;  // 32 bytes always suffice for a double
  Digits d;
  const char* p = buffer.data();
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  bool negative = *p == '-';
  ++p;  // sign
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  d.exponent = negative ? -exponent : exponent;
  return d;
}

// Writes the digits positionally; `integral_suffix` is appended to values
// without a fractional part.
void append_positional(std::string& out, const Digits& d, std::string_view integral_suffix) {
  if (d.exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits.data(), static_cast<std::size_t>(d.count));
    return;
  }
  int integer_digits = d.exponent + 1;
  if (d.count <= integer_digits) {
    out.append(d.digits.data(), static_cast<std::size_t>(d.count));
    out.append(static_cast<std::size_t>(integer_digits - d.count), '0');
    out.append(integral_suffix);
    return;
  }
  out.append(d.digits.data(), static_cast<std::size_t>(integer_digits));
  out.push_back('.');
  out.append(d.digits.data() + integer_digits, static_cast<std::size_t>(d.count - integer_digits));
}

// Bytes that cannot be copied into a string literal as they are.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

template <class Integer>
void append_integer(std::string& out, Integer value) {
  std::array<char, 24> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;  // 24 bytes always suffice for 64 bits
  out.append(buffer.data(), end);
}

}  // namespace

void append_double(std::string& out, double d) {
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0.0) {
    out.append("0.0");
    return;
  }
  Digits digits = shortest_digits(d);
  if (digits.exponent >= -5 && digits.exponent <= 15) {
    append_positional(out, digits, ".0");
    return;
  }
  out.push_back(digits.digits[0]);
  if (digits.count > 1) {
    out.push_back('.');
    out.append(digits.digits.data() + 1, static_cast<std::size_t>(digits.count - 1));
  }
  out.push_back('e');
  out.push_back(digits.exponent < 0 ? '-' : '+');
  append_integer(out, std::abs(digits.exponent));
}

std::string shortest_plain(double d) {
  std::string out;
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0.0) {
    out.push_back('0');
    return out;
  }
  append_positional(out, shortest_digits(d), "");
  return out;
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = u[i];
    if (!kNeedsEscape[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void append(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      out.append("null");
      return;
    case Kind::kBool:
      out.append(value.as_bool() ? "true" : "false");
      return;
    case Kind::kUnsigned:
      append_integer(out, value.as_unsigned());
      return;
    case Kind::kSigned:
      append_integer(out, value.as_signed());
      return;
    case Kind::kDouble:
      append_double(out, value.as_double());
      return;
    case Kind::kString:
      append_string(out, value.as_string());
      return;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append(out, element);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      // The map already iterates in ascending byte order of the keys.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_text(const Value& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace canonical_json
