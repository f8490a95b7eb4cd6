/*
 * Reads JSON text in one forward pass and reports it either as handler calls or as a finished
 * Value tree, and also checks byte strings for well-formed UTF-8. A small state machine moves one
 * index through the text, tracks open containers on a fixed-size stack and passes each token to
 * its handler, which can stop the run by returning an error text. The tree form uses the same
 * machine with a builder as the handler. A failure is kept as a description and a byte index, and
 * becomes a line and column once parsing has stopped.
 */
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

#include "canonical_json/canonical.h"
#include "number_reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace canonical_json {

namespace {

// These texts carry no position; make_error supplies the line and column separately.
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
  // Byte 0x7F stays unmarked, so it passes as ordinary content; the control bytes refused in
  // strings are those below 0x20.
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
  // 0x80 to 0xBF are continuation bytes and cannot lead; 0xC0 and 0xC1 could only encode values
  // below 0x80, which must take one byte.
  if (b0 < 0xC2) {
    return 0;
  } else if (b0 < 0xE0) {
    need = 1;
  } else if (b0 < 0xF0) {
    need = 2;
    // A lower second byte after 0xE0 would encode a value below 0x800, which has a shorter form.
    // The bound for 0xF0 below does the same for values under 0x10000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b0 < 0xF5) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is malformed. With need = 2 and two bytes left,
  // only one continuation byte is there, so the result is 0; the test also keeps the reads below
  // in bounds.
  if (n - i <= need) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  // Only the second byte has a range that depends on the lead; later ones may be anything from
  // 0x80 to 0xBF.
  for (std::size_t k = 2; k <= need; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  }
  return need + 1;
}

// Writes the shortest form: 0x20AC takes the three-byte branch and gives E2 82 AC. Surrogates are
// not checked here; parse_escape has to refuse or combine them first.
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

// Returns -1 for a byte that is no hex digit, so callers must test the sign before using the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rescans the text from its start, a cost paid once per failed parse. Since `at` normally lies
// just past the offending byte, the column comes out 1-based: for "[1,]" the bracket at index 3
// gives at = 4, hence column 4. When the offending byte is itself a newline, the result is column
// 0 of the next line.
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
  // Neither the text nor the handler is copied, so both must outlive the parser.
  Parser(std::string_view text, H& handler)
      : s_(text.data()), n_(text.size()), text_(text), handler_(handler) {}

  // Meant to be called once per parser: the position is not rewound and the failure text is moved
  // out.
  std::expected<void, ParseError> run() {
    if (parse()) return {};
    return std::unexpected(make_error(text_, std::move(failure_), failure_at_));
  }

 private:
  enum class Container : unsigned char { kArray, kObject };
  enum class State { kValue, kKey, kAfterValue };

  // The offending byte at index k is reported just past it.
  bool fail_at(std::size_t k, std::string_view description) {
    // Returns false so that callers can fail and return in one statement. The position is capped
    // at n_, so an error at the last byte is reported at the end of the text.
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
    // Call this only with an engaged optional; the text is taken out of it without a check.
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
          // parse_value picks the next state itself, because an opened container leads to a key,
          // an element or, when empty, straight to the state after a value.
          if (!parse_value(state)) return false;
          break;
        case State::kKey:
          if (!parse_key()) return false;
          state = State::kValue;
          break;
        case State::kAfterValue:
          // With no container open, the value just finished was the root, and only whitespace may
          // follow it.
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
  [[gnu::always_inline]] bool parse_value(State& state) {
    // Reached for empty or blank text, and also when the text ends after a colon or after a comma
    // in an array.
    if (i_ == n_) return fail_eof(kEofValue);
    char c = s_[i_];
    switch (c) {
      case '[':
        // Testing before the push keeps depth_ within stack_: kMaxNestingDepth levels are accepted
        // and the next opening bracket fails.
        if (depth_ == kMaxNestingDepth) return fail_at(i_, kRecursionLimit);
        ++i_;
        if (auto e = handler_.on_begin_array()) return refuse(std::move(e));
        stack_[depth_++] = Container::kArray;
        skip_space();
        if (i_ == n_) return fail_eof(kEofList);
        // An empty array has to be closed here, since the value state would refuse ']' as an
        // unexpected byte.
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
        // parse_key reads its first byte without a bounds check, so the end of the text must be
        // ruled out before moving to the key state.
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
        // The view may point into scratch_, which the next escaped string overwrites, so a handler
        // that keeps the content must copy it.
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
    // The key is announced before the colon is checked, so a handler may see a key for which no
    // value follows.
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
    // Closing a container leaves the state unchanged, so the main loop comes straight back here
    // for the parent. In "[[1]]" the first ']' lowers the depth to 1 and the second is then read
    // as the end of the outer array.
    skip_space();
    if (stack_[depth_ - 1] == Container::kArray) {
      if (i_ == n_) return fail_eof(kEofList);
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_space();
        // If the text ends after the comma, this test is skipped and parse_value reports the
        // missing element.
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
      // Unlike the array case, this check cannot be left to the next state, because parse_key
      // assumes that a byte is present.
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
    // i_ moves only after the whole word matches. "nul" ends as an unfinished value and "nulx"
    // fails at the x, while the x in "nullx" is left for the next state to refuse.
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ + k == n_) return fail_eof(kEofValue);
      if (s_[i_ + k] != word[k]) return fail_at(i_ + k, kExpectedIdent);
    }
    i_ += word.size();
    return true;
  }

  // At the opening quote. Content without escapes is returned as a view
  // into the text; escaped content is decoded into scratch_.
  bool parse_string(std::string_view& out) {
    // The table is indexed by byte value; through a signed char, bytes from 0x80 up would give
    // negative indices.
    const auto* u = reinterpret_cast<const unsigned char*>(s_);
    std::size_t start = ++i_;
    // `run` marks the start of the content not yet copied to scratch_. For a\nb, the "a" is copied
    // at the backslash, parse_escape adds the newline, and `run` then moves to "b", which is
    // copied at the closing quote.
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
        // scratch_ is cleared at the first escape only; clearing it at later ones would lose the
        // part already decoded.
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
      // Quotes, backslashes and control bytes are handled above, so this byte is 0x80 or higher. A
      // valid sequence is just stepped over and remains part of the current run.
      std::size_t len = utf8_sequence_length(u, i_, n_);
      if (len == 0) return fail_at(i_, kInvalidCodePoint);
      i_ += len;
    }
  }

  // Four hex digits at i_; advances past them. Fewer than four bytes
  // left is the end of the text, whatever they are.
  bool hex4(std::uint32_t& cp) {
    if (n_ - i_ < 4) return fail_eof(kEofString);
    cp = 0;
    for (int k = 0; k < 4; ++k) {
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
        // A trailing surrogate with no leading one before it. hex4 has already moved past the
        // digits, so i_ - 1 is the last of them.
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
        // hex4 has already advanced past the digits, so this case returns without the ++i_ that
        // the one-letter escapes need.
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
  bool parse_number() {
    using number_reader::Conversion;
    const std::size_t start = i_;
    number_reader::NumberLiteral literal;
    // The short scan may read a fixed reach of bytes, hence the length test. When it declines,
    // `literal` still has its defaults and the general scan starts afresh; that scan alone decides
    // whether the literal is malformed and where.
    if (!(n_ - start >= number_reader::kShortNumberReach &&
          number_reader::scan_short_number(s_, start, literal)) &&
        !number_reader::scan_number(s_, n_, start, literal)) {
      // A literal cut short by the end of the text ("-", "1.", "1e+") is
      // an unfinished value, not a malformed one.
      if (literal.end == n_) return fail_eof(kEofValue);
      return fail_at(literal.end, kInvalidNumber);
    }
    // Set before any handler call, so a refusal is reported past the number and i_ - 1 below is
    // its last byte.
    i_ = literal.end;
    // 18446744073709551615 still arrives as an unsigned integer; one more no longer fits in 64
    // bits and is delivered as a double.
    if (literal.integral && literal.fits) {
      if (!literal.negative) {
        if (auto e = handler_.on_unsigned(literal.magnitude)) return refuse(std::move(e));
        return true;
      }
      // This is 2^63, the magnitude of the smallest signed 64-bit value, one more than the largest
      // positive one.
      constexpr auto kMinMagnitude =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      // Zero must be excluded because magnitude - 1 would wrap around.
      if (literal.magnitude != 0 && literal.magnitude <= kMinMagnitude) {
        // -(m - 1) - 1 stays inside the signed range even for the minimum.
        std::int64_t value = -static_cast<std::int64_t>(literal.magnitude - 1) - 1;
        if (auto e = handler_.on_signed(value)) return refuse(std::move(e));
        return true;
      }
      // "-0" and negatives below the signed range fall through to double.
    }
    double value = 0.0;
    switch (number_reader::literal_to_double(s_, start, literal, value)) {
      case Conversion::kDone:
        break;
      // Only overflow, such as 1e400, ends up here; a value too small for a double is converted to
      // a signed zero and accepted.
      case Conversion::kOutOfRange:
        return fail_at(i_ - 1, kNumberOutOfRange);
      case Conversion::kInvalid:
        return fail_at(i_ - 1, kInvalidNumber);
    }
    if (auto e = handler_.on_double(value)) return refuse(std::move(e));
    return true;
  }

  const char* s_;
  std::size_t n_;
  std::string_view text_;
  H& handler_;
  // Index of the next unread byte. It stays at or below n_, which keeps the unsigned difference n_
  // - i_ from wrapping.
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  // Only the entries below depth_ are read.
  std::array<Container, kMaxNestingDepth> stack_{};
  // Shared by all escaped strings of the run and overwritten by each new one.
  std::string scratch_;
  std::string failure_;
  std::size_t failure_at_ = 0;
};

// Builds a Value from events; a repeated key overwrites the earlier member,
// or is refused.
class ValueBuilder {
 public:
  explicit ValueBuilder(DuplicateKeys duplicates)
      : refuse_duplicates_(duplicates == DuplicateKeys::kRefuse) {}
  std::optional<std::string> on_null() { return add(Value()); }
  std::optional<std::string> on_bool(bool b) { return add(Value(b)); }
  std::optional<std::string> on_unsigned(std::uint64_t u) { return add(Value::unsigned_int(u)); }
  std::optional<std::string> on_signed(std::int64_t i) { return add(Value::signed_int(i)); }
  std::optional<std::string> on_double(double d) { return add(Value::number(d)); }
  std::optional<std::string> on_string(std::string_view s) { return add(Value(s)); }
  std::optional<std::string> on_begin_array() {
    // A new container waits on open_ and joins its parent only when it is closed.
    open_.emplace_back(Array{});
    return std::nullopt;
  }
  std::optional<std::string> on_begin_object() {
    open_.emplace_back(Object{});
    keys_.emplace_back();
    return std::nullopt;
  }
  std::optional<std::string> on_key(std::string_view key) {
    // Checking here rather than when the value arrives places the error just past the repeated
    // key.
    if (refuse_duplicates_ && open_.back().as_object().contains(key)) {
      std::string description = "duplicate member ";
      append_string(description, key);
      return description;
    }
    // The key is copied because its view may refer to the parser's scratch buffer, which the
    // member's value can overwrite.
    keys_.back().assign(key);
    return std::nullopt;
  }
  std::optional<std::string> on_end_array() { return close(); }
  std::optional<std::string> on_end_object() {
    // The closing object's key slot must go first: close() adds the object to its parent, and
    // add() takes the parent's pending key from the back of keys_.
    keys_.pop_back();
    return close();
  }

  // Moves the tree out, so call it once, after a successful run.
  Value take() { return std::move(root_); }

 private:
  std::optional<std::string> close() {
    Value done = std::move(open_.back());
    // Popped before add(), so that the back of open_ is the parent, or open_ is empty when this
    // was the root.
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
      // The comparison is strict so that an equal key takes the other branch, where the value is
      // replaced; emplace_hint would keep the old one. With keys a, c, b, the first two go in at
      // the end and b needs a search.
      if (object.empty() || object.rbegin()->first < key) {
        object.emplace_hint(object.end(), std::move(key), std::move(v));
      } else {
        object.insert_or_assign(std::move(key), std::move(v));
      }
    }
    return std::nullopt;
  }

  bool refuse_duplicates_;
  Value root_;
  // Containers still open, outermost first.
  std::vector<Value> open_;
  // One slot per open object, holding the key whose value is still to come; arrays have none.
  std::vector<std::string> keys_;
};

}  // namespace

std::string ParseError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<void, ParseError> read_events(std::string_view text, EventHandler& handler) {
  // Events delivered before a failure are not taken back, so on an error the handler may hold a
  // partial result.
  return Parser<EventHandler>(text, handler).run();
}

std::expected<Value, ParseError> parse(std::string_view text) {
  // For {"a":1,"a":2} the result has a single member a with the value 2.
  return parse(text, DuplicateKeys::kLastWins);
}

std::expected<Value, ParseError> parse(std::string_view text, DuplicateKeys duplicates) {
  ValueBuilder builder(duplicates);
  // On failure the partly built tree is dropped with the builder and only the error is returned.
  auto done = Parser<ValueBuilder>(text, builder).run();
  if (!done) return std::unexpected(std::move(done.error()));
  return builder.take();
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip ASCII 64 bytes, then eight bytes at a time.
#if defined(__SSE2__)
    while (n - i >= 64) {
      const auto* p = reinterpret_cast<const __m128i*>(u + i);
      const __m128i any =
          _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                       _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
      // The mask gathers the top bit of each byte of the combined block, so zero means that all 64
      // bytes are ASCII. Otherwise the smaller steps below locate the byte.
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
#else
    while (n - i >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, u + i, 32);
      // The same test on four words: a top bit set in one of the 32 bytes survives the OR. Copying
      // with memcpy avoids any alignment requirement on the input.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
#endif
    // The block loop can stop exactly at the end, and the sequence check below would then read
    // past it.
    if (i == n) break;
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, u + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    // Handles one character, ASCII in the last few bytes included, and then lets the loop try the
    // wide steps again.
    std::size_t len = utf8_sequence_length(u, i, n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace canonical_json
