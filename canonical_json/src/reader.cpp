#include "canonical_json/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace canonical_json {

namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Bytes that end the fast scan of string content: the closing quote, an
// escape, control bytes and the lead of a multi-byte sequence.
constexpr std::array<bool, 256> kStringSpecial = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = true;
  for (int b = 0x80; b < 0x100; ++b) table[b] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence_length(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned char b0 = s[i];
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 < 0xC2) {
    return 0;
  } else if (b0 < 0xE0) {
    need = 1;
  } else if (b0 < 0xF0) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b0 < 0xF5) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (n - i <= need) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k <= need; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  }
  return need + 1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ParseError make_error(std::string_view text, std::string description, std::size_t at) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The column counts characters, not bytes: continuation bytes of a
  // multi-byte UTF-8 character add nothing.
  std::size_t column = 0;
  for (std::size_t i = line_start; i < at; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return ParseError{std::move(description), line, column};
}

// One pass over the text, driving `H` (an EventHandler or the value builder)
// with an explicit container stack, so nesting costs no native recursion.
template <class H>
class Parser {
 public:
  Parser(std::string_view text, H& handler)
      : s_(text.data()), n_(text.size()), text_(text), handler_(handler) {}

  // Reads one number at `at` into the handler; false on a malformed one.
  bool number_at(std::size_t& at) {
    i_ = at;
    if (!parse_number()) return false;
    at = i_;
    return true;
  }

  std::expected<void, ParseError> run() {
    if (parse()) return {};
    return std::unexpected(make_error(text_, std::move(failure_), failure_at_));
  }

 private:
  enum class Container : unsigned char { kArray, kObject };
  enum class State { kValue, kKey, kAfterValue };

  // The offending byte at index k is reported just past it.
  bool fail_at(std::size_t k, std::string_view description) {
    failure_.assign(description);
    failure_at_ = k + 1 < n_ ? k + 1 : n_;
    return false;
  }
  bool fail_eof(std::string_view description) {
    failure_.assign(description);
    failure_at_ = n_;
    return false;
  }
  // A handler's refusal is reported just past the token it was shown.
  bool refuse(std::optional<std::string>&& error) {
    failure_ = std::move(*error);
    failure_at_ = i_;
    return false;
  }

  void skip_space() {
    while (i_ < n_ && is_space(s_[i_])) ++i_;
  }

  bool parse() {
    skip_space();
    State state = State::kValue;
    while (true) {
      switch (state) {
        case State::kValue:
          if (!parse_value(state)) return false;
          break;
        case State::kKey:
          if (!parse_key()) return false;
          state = State::kValue;
          break;
        case State::kAfterValue:
          if (depth_ == 0) {
            skip_space();
            if (i_ < n_) return fail_at(i_, kTrailingCharacters);
            return true;
          }
          if (!after_value(state)) return false;
          break;
      }
    }
  }

  // Reads one scalar or opens a container; sets the next state.
  bool parse_value(State& state) {
    if (i_ == n_) return fail_eof(kEofValue);
    char c = s_[i_];
    switch (c) {
      case '[':
        if (depth_ == kMaxNestingDepth) return fail_at(i_, kRecursionLimit);
        ++i_;
        if (auto e = handler_.on_begin_array()) return refuse(std::move(e));
        stack_[depth_++] = Container::kArray;
        skip_space();
        if (i_ == n_) return fail_eof(kEofList);
        if (s_[i_] == ']') {
          ++i_;
          --depth_;
          if (auto e = handler_.on_end_array()) return refuse(std::move(e));
          state = State::kAfterValue;
        } else {
          state = State::kValue;
        }
        return true;
      case '{':
        if (depth_ == kMaxNestingDepth) return fail_at(i_, kRecursionLimit);
        ++i_;
        if (auto e = handler_.on_begin_object()) return refuse(std::move(e));
        stack_[depth_++] = Container::kObject;
        skip_space();
        if (i_ == n_) return fail_eof(kEofObject);
        if (s_[i_] == '}') {
          ++i_;
          --depth_;
          if (auto e = handler_.on_end_object()) return refuse(std::move(e));
          state = State::kAfterValue;
        } else {
          state = State::kKey;
        }
        return true;
      case '"': {
        std::string_view s;
        if (!parse_string(s)) return false;
        if (auto e = handler_.on_string(s)) return refuse(std::move(e));
        break;
      }
      case 't':
        if (!literal("true")) return false;
        if (auto e = handler_.on_bool(true)) return refuse(std::move(e));
        break;
      case 'f':
        if (!literal("false")) return false;
        if (auto e = handler_.on_bool(false)) return refuse(std::move(e));
        break;
      case 'n':
        if (!literal("null")) return false;
        if (auto e = handler_.on_null()) return refuse(std::move(e));
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!parse_number()) return false;
          break;
        }
        return fail_at(i_, kExpectedValue);
    }
    state = State::kAfterValue;
    return true;
  }

  // At the first byte of a member (not end of text): key, colon, space.
  bool parse_key() {
    if (s_[i_] != '"') return fail_at(i_, kKeyMustBeString);
    std::string_view key;
    if (!parse_string(key)) return false;
    if (auto e = handler_.on_key(key)) return refuse(std::move(e));
    skip_space();
    if (i_ == n_) return fail_eof(kEofObject);
    if (s_[i_] != ':') return fail_at(i_, kExpectedColon);
    ++i_;
    skip_space();
    return true;
  }

  // Inside a container after one element: a separator or the closing bracket.
  bool after_value(State& state) {
    skip_space();
    if (stack_[depth_ - 1] == Container::kArray) {
      if (i_ == n_) return fail_eof(kEofList);
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_space();
        if (i_ < n_ && s_[i_] == ']') return fail_at(i_, kTrailingComma);
        state = State::kValue;
        return true;
      }
      if (c == ']') {
        ++i_;
        --depth_;
        if (auto e = handler_.on_end_array()) return refuse(std::move(e));
        return true;
      }
      return fail_at(i_, kExpectedListEnd);
    }
    if (i_ == n_) return fail_eof(kEofObject);
    char c = s_[i_];
    if (c == ',') {
      ++i_;
      skip_space();
      if (i_ == n_) return fail_eof(kEofValue);
      if (s_[i_] == '}') return fail_at(i_, kTrailingComma);
      state = State::kKey;
      return true;
    }
    if (c == '}') {
      ++i_;
      --depth_;
      if (auto e = handler_.on_end_object()) return refuse(std::move(e));
      return true;
    }
    return fail_at(i_, kExpectedObjectEnd);
  }

  // At the first letter of a literal, which the caller has matched.
  bool literal(std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ + k == n_) return fail_eof(kExpectedIdent);
      if (s_[i_ + k] != word[k]) return fail_at(i_ + k, kExpectedIdent);
    }
    i_ += word.size();
    return true;
  }

  // At the opening quote. Content without escapes is returned as a view
  // into the text; escaped content is decoded into scratch_.
  bool parse_string(std::string_view& out) {
    const auto* u = reinterpret_cast<const unsigned char*>(s_);
    std::size_t start = ++i_;
    std::size_t run = start;
    bool escaped = false;
    while (true) {
      while (i_ < n_ && !kStringSpecial[u[i_]]) ++i_;
      if (i_ == n_) return fail_eof(kEofString);
      unsigned char c = u[i_];
      if (c == '"') {
        if (escaped) {
          scratch_.append(s_ + run, i_ - run);
          out = scratch_;
        } else {
          out = std::string_view(s_ + start, i_ - start);
        }
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escaped) {
          scratch_.clear();
          escaped = true;
        }
        scratch_.append(s_ + run, i_ - run);
        ++i_;
        if (!parse_escape()) return false;
        run = i_;
        continue;
      }
      if (c < 0x20) return fail_at(i_, kControlCharacter);
      std::size_t len = utf8_sequence_length(u, i_, n_);
      if (len == 0) return fail_at(i_, kInvalidCodePoint);
      i_ += len;
    }
  }

  // Four hex digits at i_; advances past them.
  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ == n_) return fail_eof(kEofString);
      int v = hex_value(s_[i_]);
      if (v < 0) return fail_at(i_, kInvalidEscape);
      cp = (cp << 4) | static_cast<std::uint32_t>(v);
      ++i_;
    }
    return true;
  }

  // Just after a backslash inside a string.
  bool parse_escape() {
    if (i_ == n_) return fail_eof(kEofString);
    char c = s_[i_];
    char decoded;
    switch (c) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u': {
        ++i_;
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(i_ - 1, kLoneSurrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ == n_) return fail_eof(kEofString);
          if (s_[i_] != '\\') return fail_at(i_, kUnexpectedEndOfHex);
          ++i_;
          if (i_ == n_) return fail_eof(kEofString);
          if (s_[i_] != 'u') return fail_at(i_, kUnexpectedEndOfHex);
          ++i_;
          std::uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_at(i_ - 1, kLoneSurrogate);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        return true;
      }
      default:
        return fail_at(i_, kInvalidEscape);
    }
    scratch_.push_back(decoded);
    ++i_;
    return true;
  }

  // At '-' or a digit. Integers without fraction or exponent keep an
  // integer kind when they fit; everything else is a correctly rounded double.
  // One pass reads the syntax, the integer value and the decimal form
  // (up to 19 digits as an integer mantissa, a power of ten).
  bool parse_number() {
    std::size_t start = i_;
    bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ == n_) return fail_at(i_, kInvalidNumber);
    std::uint64_t magnitude = 0;
    bool fits = true;
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < n_ && is_digit(s_[i_])) return fail_at(i_, kInvalidNumber);
    } else if (is_digit(s_[i_])) {
      const std::size_t first = i_;
      skip_digits();
      if (i_ - first <= kMantissaDigits) {
        magnitude = digits_value(first, i_, 0);
      } else {
        for (std::size_t k = first; k < i_; ++k) {
          auto digit = static_cast<std::uint64_t>(s_[k] - '0');
          if (fits && (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
                       __builtin_add_overflow(magnitude, digit, &magnitude))) {
            fits = false;
          }
        }
      }
    } else {
      return fail_at(i_, kInvalidNumber);
    }
    // The decimal form: every digit written counts towards the 19.
    int digits = static_cast<int>(i_ - start) - (negative ? 1 : 0);
    std::uint64_t mantissa = magnitude;
    int exponent = 0;
    bool integral = true;
    if (i_ < n_ && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ == n_ || !is_digit(s_[i_])) return fail_at(i_, kInvalidNumber);
      const std::size_t first = i_;
      skip_digits();
      const auto written = static_cast<int>(i_ - first);
      // Fraction digits join the mantissa while it has fewer than 19.
      const int taken = std::clamp(kMantissaDigits - digits, 0, written);
      mantissa = digits_value(first, first + static_cast<std::size_t>(taken), mantissa);
      exponent -= taken;
      digits += written;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      bool negative_exponent = false;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) negative_exponent = s_[i_++] == '-';
      if (i_ == n_ || !is_digit(s_[i_])) return fail_at(i_, kInvalidNumber);
      int written = 0;
      int e = 0;
      for (; i_ < n_ && is_digit(s_[i_]); ++i_, ++written)
        if (written < 4) e = e * 10 + (s_[i_] - '0');
      if (written > 4) digits = kMantissaDigits + 1;  // beyond the short forms
      exponent += negative_exponent ? -e : e;
    }
    if (integral && fits) {
      if (!negative) {
        if (auto e = handler_.on_unsigned(magnitude)) return refuse(std::move(e));
        return true;
      }
      constexpr auto kMinMagnitude =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        // -(m - 1) - 1 stays inside the signed range even for the minimum.
        std::int64_t value = -static_cast<std::int64_t>(magnitude - 1) - 1;
        if (auto e = handler_.on_signed(value)) return refuse(std::move(e));
        return true;
      }
      // "-0" and negatives below the signed range fall through to double.
    }
    double value = 0.0;
    if (digits <= kMantissaDigits && exact_decimal(mantissa, exponent, negative, value)) {
      if (auto e = handler_.on_double(value)) return refuse(std::move(e));
      return true;
    }
    auto [end, ec] = std::from_chars(s_ + start, s_ + i_, value);
    if (ec == std::errc::result_out_of_range) {
      if (magnitude_at_least_one(start)) return fail_at(i_ - 1, kNumberOutOfRange);
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != s_ + i_) {
      return fail_at(i_ - 1, kInvalidNumber);
    }
    if (auto e = handler_.on_double(value)) return refuse(std::move(e));
    return true;
  }

  void skip_digits() {
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  }

  // acc × 10^(to - from) + the value of the digits s_[from, to).
  // REQUIRES: the result has at most 19 digits (so it cannot overflow).
  std::uint64_t digits_value(std::size_t from, std::size_t to, std::uint64_t acc) const {
    if constexpr (std::endian::native == std::endian::little) {
      for (; to - from >= 8; from += 8) acc = acc * 100'000'000 + eight_digits(s_ + from);
    }
    for (; from < to; ++from) acc = acc * 10 + static_cast<std::uint64_t>(s_[from] - '0');
    return acc;
  }

  // The value of eight decimal digits at p, combined pairwise in one word.
  // REQUIRES: a little-endian host.
  static std::uint64_t eight_digits(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    v -= 0x3030303030303030ULL;
    v = v * 10 + (v >> 8);  // each even byte: two digits
    v = ((v & 0x000000FF000000FFULL) * (100 + (1'000'000ULL << 32)) +
         ((v >> 16) & 0x000000FF000000FFULL) * (1 + (10'000ULL << 32))) >>
        32;
    return v & 0xFFFFFFFFULL;
  }

  // Digits a decimal mantissa of the short forms may have: 10^19 - 1 < 2^64.
  static constexpr int kMantissaDigits = 19;

  // m × 10^e, correctly rounded, for the decimals most documents hold; false
  // when the caller must use the general conversion.
  // - m <= 2^53 and |e| <= 22: m and 10^|e| are exact doubles and one IEEE
  //   multiply or divide rounds correctly.
  // - m > 2^53 (up to 19 digits) with -21 <= e <= 19: exact integer
  //   arithmetic in 128 bits, rounded to 53 bits half to even.
  static bool exact_decimal(std::uint64_t m, int e, bool negative, double& value) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr std::uint64_t kMaxExact = std::uint64_t{1} << 53;
    double d = 0.0;
    if (m <= kMaxExact && e >= -22 && e <= 22) {
      d = static_cast<double>(m);
      d = e < 0 ? d / kPow10[-e] : d * kPow10[e];
    } else if (m > kMaxExact && e >= -21 && e <= 19) {
      d = e < 0 ? long_quotient(m, -e) : long_product(m, e);
    } else {
      return false;
    }
    value = negative ? -d : d;
    return true;
  }

  using U128 = unsigned __int128;

  static int bit_length(U128 x) {
    const auto high = static_cast<std::uint64_t>(x >> 64);
    if (high != 0) return 128 - std::countl_zero(high);
    return 64 - std::countl_zero(static_cast<std::uint64_t>(x));
  }

  // 10^k for 0 <= k <= 21.
  static U128 pow10_128(int k) {
    static constexpr auto kTable = [] {
      std::array<U128, 22> table{};
      U128 p = 1;
      for (U128& entry : table) {
        entry = p;
        p *= 10;
      }
      return table;
    }();
    return kTable[static_cast<std::size_t>(k)];
  }

  // q × 2^shift rounded to the nearest double, halves to even; `inexact`
  // says the exact value lies strictly above q × 2^shift (by less than one
  // unit of q). REQUIRES: q >= 2^53, the result a normal double.
  static double round_to_double(U128 q, int shift, bool inexact) {
    const int drop = bit_length(q) - 53;
    auto top = static_cast<std::uint64_t>(q >> drop);
    const U128 rest = q & ((U128{1} << drop) - 1);
    const U128 half = U128{1} << (drop - 1);
    if (rest > half || (rest == half && (inexact || (top & 1) != 0))) ++top;
    // top <= 2^53 here; 2^53 itself is still exact in a double.
    // Scaling by an exact power of two cannot round: the result is normal.
    const auto biased = static_cast<std::uint64_t>(1023 + drop + shift);
    return static_cast<double>(top) * std::bit_cast<double>(biased << 52);
  }

  // m / 10^k. REQUIRES: 2^53 < m < 2^64, 1 <= k <= 21.
  static double long_quotient(std::uint64_t m, int k) {
#if defined(__x86_64__)
    if (k <= 19) {
      // 10^k fits in 64 bits: m is scaled so the quotient has 63 or 64 bits
      // and one hardware division (128 by 64 bits) gives quotient and
      // remainder, instead of the library's general 128-bit division.
      const std::uint64_t d = static_cast<std::uint64_t>(pow10_128(k));
      const int d_bits = bit_length(d);
      const int shift = 63 + d_bits - bit_length(m);  // 3 <= shift <= 73
      const U128 n = static_cast<U128>(m) << shift;   // n < d * 2^64
      std::uint64_t q;
      std::uint64_t r;
      asm("divq %4"
          : "=a"(q), "=d"(r)
          : "a"(static_cast<std::uint64_t>(n)), "d"(static_cast<std::uint64_t>(n >> 64)), "rm"(d)
          : "cc");
      return round_to_double(q, -shift, r != 0);
    }
#endif
    // m is scaled up to just below 2^127; with 10^k < 2^70 the quotient
    // keeps more than 56 bits.
    const int shift = 127 - bit_length(m);
    const U128 n = static_cast<U128>(m) << shift;
    const U128 divisor = pow10_128(k);
    return round_to_double(n / divisor, -shift, n % divisor != 0);
  }

  // m × 10^k. REQUIRES: 2^53 < m < 2^64, 0 <= k <= 19 (the product < 2^128).
  static double long_product(std::uint64_t m, int k) {
    return round_to_double(static_cast<U128>(m) * pow10_128(k), 0, false);
  }

  // For a literal the double conversion called out of range: true when its
  // magnitude is at least 1 (so it overflowed), false when it underflowed.
  bool magnitude_at_least_one(std::size_t start) const {
    std::size_t k = start;
    if (s_[k] == '-') ++k;
    long long exponent10;  // decimal exponent of the first significant digit
    if (s_[k] != '0') {
      std::size_t digits = 0;
      while (k < i_ && is_digit(s_[k])) ++k, ++digits;
      exponent10 = static_cast<long long>(digits) - 1;
    } else {
      ++k;
      long long zeros = 0;
      if (k < i_ && s_[k] == '.') {
        ++k;
        while (k < i_ && s_[k] == '0') ++k, ++zeros;
      }
      exponent10 = -zeros - 1;
    }
    while (k < i_ && s_[k] != 'e' && s_[k] != 'E') ++k;
    if (k < i_) {
      ++k;
      bool negative_exponent = s_[k] == '-';
      if (s_[k] == '+' || s_[k] == '-') ++k;
      long long e = 0;
      constexpr long long kSaturate = 1'000'000'000;
      for (; k < i_; ++k) e = e < kSaturate ? e * 10 + (s_[k] - '0') : e;
      exponent10 += negative_exponent ? -e : e;
    }
    return exponent10 >= 0;
  }

  const char* s_;
  std::size_t n_;
  std::string_view text_;
  H& handler_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  // Written before it is read (entries below depth_ only); left
  // uninitialised so a Parser for one number costs no 128-byte clear.
  std::array<Container, kMaxNestingDepth> stack_;
  std::string scratch_;
  std::string failure_;
  std::size_t failure_at_ = 0;
};

// Builds a Value from events; a repeated key overwrites the earlier member.
class ValueBuilder {
 public:
  std::optional<std::string> on_null() { return add(Value()); }
  std::optional<std::string> on_bool(bool b) { return add(Value(b)); }
  std::optional<std::string> on_unsigned(std::uint64_t u) { return add(Value::unsigned_int(u)); }
  std::optional<std::string> on_signed(std::int64_t i) { return add(Value::signed_int(i)); }
  std::optional<std::string> on_double(double d) { return add(Value::number(d)); }
  std::optional<std::string> on_string(std::string_view s) { return add(Value(s)); }
  std::optional<std::string> on_begin_array() {
    open_.emplace_back(Array{});
    return std::nullopt;
  }
  std::optional<std::string> on_begin_object() {
    open_.emplace_back(Object{});
    keys_.emplace_back();
    return std::nullopt;
  }
  std::optional<std::string> on_key(std::string_view key) {
    keys_.back().assign(key);
    return std::nullopt;
  }
  std::optional<std::string> on_end_array() { return close(); }
  std::optional<std::string> on_end_object() {
    keys_.pop_back();
    return close();
  }

  Value take() { return std::move(root_); }

 private:
  std::optional<std::string> close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done));
  }
  std::optional<std::string> add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().is_array()) {
      open_.back().as_array().push_back(std::move(v));
    } else {
      // Members usually arrive in key order (canonical text always does):
      // then the end is the right place and no search is needed.
      Object& object = open_.back().as_object();
      std::string& key = keys_.back();
      if (object.empty() || object.rbegin()->first < key) {
        object.emplace_hint(object.end(), std::move(key), std::move(v));
      } else {
        object.insert_or_assign(std::move(key), std::move(v));
      }
    }
    return std::nullopt;
  }

  Value root_;
  std::vector<Value> open_;
  std::vector<std::string> keys_;
};

// Keeps the one number a Parser reads, integer kinds as doubles.
struct NumberSink {
  double value = 0.0;
  std::optional<std::string> on_unsigned(std::uint64_t u) {
    value = static_cast<double>(u);
    return std::nullopt;
  }
  std::optional<std::string> on_signed(std::int64_t i) {
    value = static_cast<double>(i);
    return std::nullopt;
  }
  std::optional<std::string> on_double(double d) {
    value = d;
    return std::nullopt;
  }
};

}  // namespace

bool read_number_as_double(std::string_view text, std::size_t& at, double& value) {
  const char c = text[at];
  if (c != '-' && !is_digit(c)) return false;
  NumberSink sink;
  if (!Parser<NumberSink>(text, sink).number_at(at)) return false;
  value = sink.value;
  return true;
}

std::string ParseError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<void, ParseError> read_events(std::string_view text, EventHandler& handler) {
  return Parser<EventHandler>(text, handler).run();
}

std::expected<Value, ParseError> parse(std::string_view text) {
  ValueBuilder builder;
  auto done = Parser<ValueBuilder>(text, builder).run();
  if (!done) return std::unexpected(std::move(done.error()));
  return builder.take();
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip ASCII 32 bytes, then eight bytes at a time.
    while (n - i >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, u + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    if (i == n) break;
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, u + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t len = utf8_sequence_length(u, i, n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace canonical_json
