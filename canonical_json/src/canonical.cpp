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

// Shortest round-trip decimal of a double by the Schubfach method: scale the
// double and its rounding interval by a 126-bit power of ten, then choose
// among the few decimal candidates the shortest inside the interval, the
// nearest (ties to even) when two remain.
constexpr std::uint64_t kPow10[][2] = {
#include "pow10_table.inc"
};
constexpr int kMinPow10Row = -324;  // k of the first table row
constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << 52;
constexpr int kMinBinaryExponent = -1074;

// floor(q * log10(2)), floor(q * log10(2) + log10(3/4)), floor(e * log2(10)),
// exact over the exponent ranges of doubles.
int floor_log10_pow2(int q) {
  return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083LL) >> 41);
}
int floor_log10_three_quarters_pow2(int q) {
  return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083LL - 274743187321LL) >> 41);
}
int floor_log2_pow10(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 913124641741LL) >> 38);
}

// Round to odd of g * cp / 2^127, g given as its top and low 63-bit halves.
std::uint64_t round_to_odd(std::uint64_t g1, std::uint64_t g0, std::uint64_t cp) {
  using u128 = unsigned __int128;
  auto x1 = static_cast<std::uint64_t>((static_cast<u128>(g0) * cp) >> 64);
  u128 y = static_cast<u128>(g1) * cp;
  auto y0 = static_cast<std::uint64_t>(y);
  auto y1 = static_cast<std::uint64_t>(y >> 64);
  constexpr std::uint64_t kMask63 = (std::uint64_t{1} << 63) - 1;
  std::uint64_t z = (y0 >> 1) + x1;
  std::uint64_t vbp = y1 + (z >> 63);
  return vbp | (((z & kMask63) + kMask63) >> 63);
}

struct Decimal {
  std::uint64_t f;  // value = f * 10^e
  int e;
};

// The decimal for the double c * 2^q.
Decimal to_decimal(int q, std::uint64_t c) {
  std::uint64_t out = c & 1;  // odd c: the interval bounds do not round to it
  std::uint64_t cb = c << 2;
  std::uint64_t cbr = cb + 2;
  std::uint64_t cbl;
  int k;
  if (c != kHiddenBit || q == kMinBinaryExponent) {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    // The lower neighbour is half as far away at a power of two.
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  int h = q + floor_log2_pow10(-k) + 2;
  const std::uint64_t* g = kPow10[k - kMinPow10Row];
  std::uint64_t vb = round_to_odd(g[0], g[1], cb << h);
  std::uint64_t vbl = round_to_odd(g[0], g[1], cbl << h);
  std::uint64_t vbr = round_to_odd(g[0], g[1], cbr << h);
  std::uint64_t s = vb >> 2;
  if (s >= 10) {
    // One digit fewer, when a multiple of ten is inside the interval. (Below
    // ten, s has one digit already; only the smallest subnormals get there.)
    std::uint64_t sp10 = s / 10 * 10;
    std::uint64_t tp10 = sp10 + 10;
    bool upin = vbl + out <= sp10 << 2;
    bool wpin = (tp10 << 2) + out <= vbr;
    if (upin != wpin) return {upin ? sp10 : tp10, k};
  }
  std::uint64_t t = s + 1;
  bool uin = vbl + out <= s << 2;
  bool win = (t << 2) + out <= vbr;
  if (uin != win) return {uin ? s : t, k};
  auto cmp = static_cast<std::int64_t>(vb - ((s + t) << 1));
  return {cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t, k};
}

Decimal shortest_decimal(double positive) {
  auto bits = std::bit_cast<std::uint64_t>(positive);
  std::uint64_t fraction = bits & (kHiddenBit - 1);
  auto biased = static_cast<int>(bits >> 52);
  if (biased != 0) {
    int mq = 1075 - biased;  // minus the binary exponent of the integer significand
    std::uint64_t c = kHiddenBit | fraction;
    if (mq > 0 && mq < 53) {
      // An integer below 2^53 is its own shortest form.
      std::uint64_t f = c >> mq;
      if (f << mq == c) return {f, 0};
    }
    return to_decimal(-mq, c);
  }
  return to_decimal(kMinBinaryExponent, fraction);  // subnormal
}

// The shortest round-trip digits of a positive finite double and the
// decimal exponent of the first digit (value = d.ddd x 10^exponent).
struct Digits {
  char digits[24];
  int count = 0;
  int exponent = 0;
};

Digits shortest_digits(double positive) {
  Decimal decimal = shortest_decimal(positive);
  while (decimal.f % 10 == 0) {
    decimal.f /= 10;
    ++decimal.e;
  }
  Digits d;
  d.count = static_cast<int>(std::to_chars(d.digits, d.digits + sizeof d.digits, decimal.f).ptr -
                             d.digits);
  d.exponent = decimal.e + d.count - 1;
  return d;
}

// Longest text of one double: sign, "0.", four zeros, 17 digits; or the
// scientific form with a three-digit exponent.
constexpr std::size_t kMaxDoubleText = 32;

// Writes the digits positionally at `p`; `integral_suffix` ends values
// without a fractional part. Returns the end of the text.
char* write_positional(char* p, const Digits& d, std::string_view integral_suffix) {
  auto count = static_cast<std::size_t>(d.count);
  if (d.exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    auto zeros = static_cast<std::size_t>(-d.exponent - 1);
    std::memset(p, '0', zeros);
    p += zeros;
    std::memcpy(p, d.digits, count);
    return p + count;
  }
  auto integer_digits = static_cast<std::size_t>(d.exponent) + 1;
  if (count <= integer_digits) {
    std::memcpy(p, d.digits, count);
    p += count;
    std::memset(p, '0', integer_digits - count);
    p += integer_digits - count;
    std::memcpy(p, integral_suffix.data(), integral_suffix.size());
    return p + integral_suffix.size();
  }
  std::memcpy(p, d.digits, integer_digits);
  p += integer_digits;
  *p++ = '.';
  std::memcpy(p, d.digits + integer_digits, count - integer_digits);
  return p + (count - integer_digits);
}

char* write_double(char* p, double d) {
  if (std::signbit(d)) {
    *p++ = '-';
    d = -d;
  }
  if (d == 0.0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  Digits digits = shortest_digits(d);
  if (digits.exponent >= -5 && digits.exponent <= 15) return write_positional(p, digits, ".0");
  *p++ = digits.digits[0];
  if (digits.count > 1) {
    *p++ = '.';
    std::memcpy(p, digits.digits + 1, static_cast<std::size_t>(digits.count - 1));
    p += digits.count - 1;
  }
  *p++ = 'e';
  *p++ = digits.exponent < 0 ? '-' : '+';
  return std::to_chars(p, p + 4, std::abs(digits.exponent)).ptr;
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
  Sink sink(out);
  char* p = sink.room(kMaxDoubleText);
  sink.advance(static_cast<std::size_t>(write_double(p, d) - p));
}

std::string shortest_plain(double d) {
  char buffer[kMaxDoubleText + 340];  // 5e-324 needs 323 zeros after the point
  char* p = buffer;
  if (std::signbit(d)) {
    *p++ = '-';
    d = -d;
  }
  if (d == 0.0) {
    *p++ = '0';
  } else {
    p = write_positional(p, shortest_digits(d), "");
  }
  return std::string(buffer, p);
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
