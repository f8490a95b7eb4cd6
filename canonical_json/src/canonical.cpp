#include "canonical_json/canonical.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace canonical_json {

namespace {

// Writes straight into the output string's storage, growing it
// geometrically; the string is cut to the written length when done.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), used_(out.size()) {}
  ~Sink() { out_.resize(used_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Space for at least `n` more bytes at the write position.
  char* room(std::size_t n) {
    if (out_.size() - used_ < n) grow(n);
    return out_.data() + used_;
  }
  void advance(std::size_t n) { used_ += n; }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    used_ += s.size();
  }

 private:
  // Opens the whole capacity (doubled when short) for writing, without
  // filling it: the bytes past the write position are cut off at the end.
  void grow(std::size_t n) {
    const std::size_t need = used_ + n;
    if (need > out_.capacity()) out_.reserve(std::max(2 * out_.capacity(), need + 64));
    out_.resize_and_overwrite(out_.capacity(), [](char*, std::size_t size) { return size; });
  }

  std::string& out_;
  std::size_t used_;
};

// Longest text of one double: sign, "0.", four zeros, 17 digits; or the
// scientific form with a three-digit exponent.
constexpr std::size_t kMaxDoubleText = 32;

// The shortest round-trip digits come from std::to_chars: on prices and
// cents it came within 10 % of the hand-written digit generation it
// replaced, on random doubles of every magnitude it is slower
// (bench/json_bench.cpp, BM_AppendDouble). Positional for decimal exponents
// -5..15, which are exactly the doubles in [1e-5, 1e16), with ".0" when
// integral; else "1.5e-7" / "1e+16" (no leading zeros in the exponent).
char* write_double(char* p, double d) {
  if (std::signbit(d)) {
    *p++ = '-';
    d = -d;
  }
  if (d == 0.0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  if (d < 0x1p53 && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
    // Whole numbers (counts, periods, levels) below 2^53 are their own
    // shortest digits: the integer conversion is quicker than the double's.
    char* end = std::to_chars(p, p + 20, static_cast<std::uint64_t>(d)).ptr;
    std::memcpy(end, ".0", 2);
    return end + 2;
  }
  if (d >= 1e-5 && d < 1e16) {
    // Below 2^53 only fractions are left, which the fixed form writes with
    // their point; from 2^53 on every double is whole.
    char* end = std::to_chars(p, p + kMaxDoubleText - 3, d, std::chars_format::fixed).ptr;
    if (d >= 0x1p53) {
      std::memcpy(end, ".0", 2);
      end += 2;
    }
    return end;
  }
  char* end = std::to_chars(p, p + kMaxDoubleText - 1, d, std::chars_format::scientific).ptr;
  // The library writes at least two exponent digits ("1e-07").
  char* exponent = static_cast<char*>(std::memchr(p, 'e', static_cast<std::size_t>(end - p))) + 2;
  char* first = exponent;
  while (*first == '0') ++first;
  std::memmove(exponent, first, static_cast<std::size_t>(end - first));
  return end - (first - exponent);
}

// Length of each byte inside a string literal: 1 for bytes copied as they
// are, 2 for the short escapes, 6 for the other control characters (\u00XX).
constexpr std::array<std::uint8_t, 256> kEscapedLength = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(1);
  for (int b = 0; b < 0x20; ++b) table[b] = 6;
  for (unsigned char b : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) table[b] = 2;
  return table;
}();

// The character after the backslash of a short escape, by byte.
constexpr std::array<char, 256> kShortEscape = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

void write_string(Sink& sink, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Most strings (keys, identifiers, digests) need no escape: look for the
  // first byte that does, and copy the string as it is when there is none.
  std::size_t first = 0;
  while (first < n && kEscapedLength[u[first]] == 1) ++first;
  if (first == n) {
    char* p = sink.room(n + 2);
    sink.advance(n + 2);
    *p = '"';
    std::memcpy(p + 1, s.data(), n);
    p[n + 1] = '"';
    return;
  }
  // Otherwise the escaped length first, so the text is written in one go
  // into room of exactly its size.
  std::size_t length = n;
  for (std::size_t i = first; i < n;) {
    // A 16-bit sum per block (at most 5 extra bytes each, so 4096 bytes
    // cannot overflow it) lets the compiler use wide vector compares.
    const std::size_t end = std::min(n, i + 4096);
    std::uint16_t extra = 0;
    for (; i < end; ++i) {
      const unsigned char c = u[i];
      extra += static_cast<std::uint16_t>((c == '"') + (c == '\\') + (c < 0x20) * 5 -
                                          4 * ((c >= '\b' && c <= '\n') || c == '\f' || c == '\r'));
    }
    length += extra;
  }
  char* p = sink.room(length + 2);
  sink.advance(length + 2);
  *p++ = '"';
  std::memcpy(p, s.data(), first);
  p += first;
  // Quotes are frequent in texts that hold JSON: the one- and two-byte forms
  // are written without a branch (the second byte is overwritten by what
  // follows when the form has one byte; the closing quote's place keeps the
  // last write inside the room).
  for (std::size_t i = first; i < n; ++i) {
    const unsigned char c = u[i];
    const std::uint8_t width = kEscapedLength[c];
    if (width == 6) [[unlikely]] {
      std::memcpy(p, "\\u00", 4);
      p[4] = kHex[c >> 4];
      p[5] = kHex[c & 0xF];
      p += 6;
      continue;
    }
    p[0] = width == 1 ? static_cast<char>(c) : '\\';
    p[1] = kShortEscape[c];
    p += width;
  }
  *p = '"';
}

template <class Integer>
void write_integer(Sink& sink, Integer value) {
  char* p = sink.room(24);  // enough for any 64-bit integer
  sink.advance(static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p));
}

void write_value(Sink& sink, const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      sink.put("null");
      return;
    case Kind::kBool:
      sink.put(value.as_bool() ? std::string_view("true") : std::string_view("false"));
      return;
    case Kind::kUnsigned:
      write_integer(sink, value.as_unsigned());
      return;
    case Kind::kSigned:
      write_integer(sink, value.as_signed());
      return;
    case Kind::kDouble: {
      char* p = sink.room(kMaxDoubleText);
      sink.advance(static_cast<std::size_t>(write_double(p, value.as_double()) - p));
      return;
    }
    case Kind::kString:
      write_string(sink, value.as_string());
      return;
    case Kind::kArray: {
      const Array& array = value.as_array();
      sink.put('[');
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i != 0) sink.put(',');
        write_value(sink, array[i]);
      }
      sink.put(']');
      return;
    }
    case Kind::kObject: {
      // The map already iterates in ascending byte order of the keys.
      sink.put('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) sink.put(',');
        first = false;
        write_string(sink, key);
        sink.put(':');
        write_value(sink, member);
      }
      sink.put('}');
      return;
    }
  }
}

}  // namespace

void append_double(std::string& out, double d) {
  // One short text: a local buffer and one append cost less than opening
  // the string's capacity for writing and cutting it back.
  char text[kMaxDoubleText];
  out.append(text, write_double(text, d));
}

std::string shortest_plain(double d) {
  // The shortest digits, not the fixed form: past 2^53 that would spell out
  // the double's exact integer value instead of zeros after the digits.
  char scientific[kMaxDoubleText];
  const char* end =
      std::to_chars(scientific, scientific + sizeof scientific, d, std::chars_format::scientific)
          .ptr;
  const char* p = scientific;
  std::string out;
  if (*p == '-') out.push_back(*p++);
  std::string digits(1, *p++);
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits.push_back(*p);
  }
  int exponent = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  if (digits == "0") return out + "0";
  if (exponent < 0)
    return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integer_digits)
    return out + digits + std::string(integer_digits - digits.size(), '0');
  return out + digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
}

void append_string(std::string& out, std::string_view s) {
  // A short string without escapes (names, digests) in one append: cheaper
  // than opening the string's capacity for writing and cutting it back.
  constexpr std::size_t kShort = 94;
  if (s.size() <= kShort) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size() && kEscapedLength[u[i]] == 1) ++i;
    if (i == s.size()) {
      char text[kShort + 2];
      text[0] = '"';
      std::memcpy(text + 1, s.data(), s.size());
      text[s.size() + 1] = '"';
      out.append(text, s.size() + 2);
      return;
    }
  }
  Sink sink(out);
  write_string(sink, s);
}

void append(std::string& out, const Value& value) {
  Sink sink(out);
  write_value(sink, value);
}

void append_object(std::string& out, std::vector<MemberText> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const MemberText& a, const MemberText& b) { return a.key < b.key; });
  std::size_t size = 2;
  for (const MemberText& member : members) size += member.key.size() + member.text.size() + 8;
  out.reserve(out.size() + size);
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (!first) out.push_back(',');
    first = false;
    append_string(out, members[i].key);
    out.push_back(':');
    out.append(members[i].text);
  }
  out.push_back('}');
}

std::string to_text(const Value& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace canonical_json
