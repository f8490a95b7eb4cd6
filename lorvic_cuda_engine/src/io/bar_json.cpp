// The bar reader.
//
// Bars are read from the reader's event stream rather than from a built
// value: the value builder keeps the last of two equal keys, and a bar with a
// repeated field must be refused. Lists of plain bar objects (the embedded
// fixture among them) take a direct path first, which hands anything else
// to the event reader.
#include "lorvic_cuda_engine/bar_json.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bar_json_internal.h"
#include "canonical_json/reader.h"
#include "canonical_json/value.h"
#include "lorvic_cuda_engine/model.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lorvic {

namespace {

// Field order of the array form; also the index into `seen`.
enum Field : std::size_t { kTimestamp, kOpen, kHigh, kLow, kClose, kVolume, kFieldCount, kOther };

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"timestamp", "open",  "high",
                                                                   "low",       "close", "volume"};

Field field_of(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i)
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  return kOther;
}

// Collects bars from the event stream: one bar, or an array of bars.
class BarHandler final : public canonical_json::EventHandler {
 public:
  explicit BarHandler(bool list) : list_(list) {}

  std::vector<Bar>& bars() { return bars_; }

  std::optional<std::string> on_null() override { return on_scalar(Scalar::kNull, 0.0, {}); }
  std::optional<std::string> on_bool(bool) override { return on_scalar(Scalar::kBool, 0.0, {}); }
  std::optional<std::string> on_unsigned(std::uint64_t u) override {
    return on_scalar(Scalar::kNumber, static_cast<double>(u), {});
  }
  std::optional<std::string> on_signed(std::int64_t i) override {
    return on_scalar(Scalar::kNumber, static_cast<double>(i), {});
  }
  std::optional<std::string> on_double(double d) override {
    return on_scalar(Scalar::kNumber, d, {});
  }
  std::optional<std::string> on_string(std::string_view s) override {
    return on_scalar(Scalar::kString, 0.0, s);
  }

  std::optional<std::string> on_begin_array() override {
    switch (state_) {
      case State::kStart:
        if (list_) {
          state_ = State::kListItems;
          return std::nullopt;
        }
        return begin_bar(true);
      case State::kListItems:
        return begin_bar(true);
      case State::kSkip:
        ++skip_depth_;
        return std::nullopt;
      case State::kObjectValue:
        if (field_ == kOther) return begin_skip();
        return type_error("an array", field_);
      case State::kArrayItem:
        if (index_ == kFieldCount) return trailing_error();
        return type_error("an array", static_cast<Field>(index_));
      default:
        return std::string("unexpected array");
    }
  }

  std::optional<std::string> on_end_array() override {
    switch (state_) {
      case State::kListItems:
        state_ = State::kEnd;
        return std::nullopt;
      case State::kSkip:
        return end_skip();
      case State::kArrayItem:
        if (index_ < kFieldCount)
          return "invalid length " + std::to_string(index_) +
                 ", expected struct Bar with 6 elements";
        return finish_bar();
      default:
        return std::string("unexpected end of array");
    }
  }

  std::optional<std::string> on_begin_object() override {
    switch (state_) {
      case State::kStart:
        if (list_) return std::string("invalid type: an object, expected an array of bars");
        return begin_bar(false);
      case State::kListItems:
        return begin_bar(false);
      case State::kSkip:
        ++skip_depth_;
        return std::nullopt;
      case State::kObjectValue:
        if (field_ == kOther) return begin_skip();
        return type_error("an object", field_);
      case State::kArrayItem:
        if (index_ == kFieldCount) return trailing_error();
        return type_error("an object", static_cast<Field>(index_));
      default:
        return std::string("unexpected object");
    }
  }

  std::optional<std::string> on_key(std::string_view key) override {
    if (state_ == State::kSkip) return std::nullopt;
    if (state_ != State::kObjectKey) return std::string("unexpected key");
    field_ = field_of(key);
    if (field_ != kOther) {
      if (seen_[field_]) return "duplicate field `" + std::string(key) + "`";
      seen_[field_] = true;
    }
    state_ = State::kObjectValue;
    return std::nullopt;
  }

  std::optional<std::string> on_end_object() override {
    if (state_ == State::kSkip) return end_skip();
    if (state_ != State::kObjectKey) return std::string("unexpected end of object");
    for (std::size_t i = kOpen; i < kFieldCount; ++i)
      if (!seen_[i]) return "missing field `" + std::string(kFieldNames[i]) + "`";
    return finish_bar();
  }

 private:
  enum class State { kStart, kListItems, kObjectKey, kObjectValue, kArrayItem, kSkip, kEnd };
  enum class Scalar { kNull, kBool, kNumber, kString };

  static const char* scalar_name(Scalar kind) {
    switch (kind) {
      case Scalar::kNull:
        return "null";
      case Scalar::kBool:
        return "a boolean";
      case Scalar::kNumber:
        return "a number";
      case Scalar::kString:
        return "a string";
    }
    return "a value";
  }

  static std::string type_error(const char* got, Field field) {
    const std::string name(kFieldNames[field]);
    if (field == kTimestamp)
      return "invalid type: " + std::string(got) + ", expected a string or null for `" + name + "`";
    return "invalid type: " + std::string(got) + ", expected a number for `" + name + "`";
  }

  static std::string trailing_error() {
    return "trailing elements in array, expected struct Bar with 6 elements";
  }

  std::optional<std::string> begin_bar(bool array_form) {
    bar_ = Bar{};
    seen_ = {};
    index_ = 0;
    state_ = array_form ? State::kArrayItem : State::kObjectKey;
    return std::nullopt;
  }

  std::optional<std::string> finish_bar() {
    bars_.push_back(std::move(bar_));
    bar_ = Bar{};
    state_ = list_ ? State::kListItems : State::kEnd;
    return std::nullopt;
  }

  std::optional<std::string> begin_skip() {
    skip_depth_ = 1;
    state_ = State::kSkip;
    return std::nullopt;
  }

  std::optional<std::string> end_skip() {
    if (--skip_depth_ == 0) state_ = State::kObjectKey;
    return std::nullopt;
  }

  // Stores a scalar into `field`; an error text when its type does not fit.
  std::optional<std::string> store(Field field, Scalar kind, double number, std::string_view text) {
    if (field == kTimestamp) {
      if (kind == Scalar::kString) {
        bar_.timestamp = std::string(text);
      } else if (kind == Scalar::kNull) {
        bar_.timestamp.reset();
      } else {
        return type_error(scalar_name(kind), field);
      }
      return std::nullopt;
    }
    if (kind != Scalar::kNumber) return type_error(scalar_name(kind), field);
    switch (field) {
      case kOpen:
        bar_.open = number;
        break;
      case kHigh:
        bar_.high = number;
        break;
      case kLow:
        bar_.low = number;
        break;
      case kClose:
        bar_.close = number;
        break;
      default:
        bar_.volume = number;
        break;
    }
    return std::nullopt;
  }

  std::optional<std::string> on_scalar(Scalar kind, double number, std::string_view text) {
    switch (state_) {
      case State::kStart:
        if (list_)
          return "invalid type: " + std::string(scalar_name(kind)) + ", expected an array of bars";
        return "invalid type: " + std::string(scalar_name(kind)) + ", expected struct Bar";
      case State::kListItems:
        return "invalid type: " + std::string(scalar_name(kind)) + ", expected struct Bar";
      case State::kSkip:
        return std::nullopt;
      case State::kObjectValue:
        state_ = State::kObjectKey;
        if (field_ == kOther) return std::nullopt;
        return store(field_, kind, number, text);
      case State::kArrayItem: {
        if (index_ == kFieldCount) return trailing_error();
        const auto field = static_cast<Field>(index_);
        ++index_;
        return store(field, kind, number, text);
      }
      default:
        return std::string("unexpected value");
    }
  }

  bool list_;
  State state_ = State::kStart;
  std::vector<Bar> bars_;
  Bar bar_;
  std::array<bool, kFieldCount> seen_{};
  Field field_ = kOther;
  std::size_t index_ = 0;  // next element of the array form
  std::size_t skip_depth_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Plain string content: printable ASCII without quote or backslash, so the
// bytes are the value and nothing needs decoding.
bool is_plain(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

// Index of the first byte at or after `i` that is not plain string content,
// or n.
std::size_t plain_run_end(const char* s, std::size_t n, std::size_t i) {
#if defined(__SSE2__)
  // Sixteen bytes at a time; a signed compare below 0x20 also catches every
  // byte from 0x80 up.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; n - i >= 16; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmplt_epi8(bytes, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  while (i < n && is_plain(s[i])) ++i;
  return i;
}

std::uint64_t load_word(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// True when `literal` is written at text[at]; moves `at` past it.
template <std::size_t N>
bool literal_at(std::string_view text, std::size_t& at, const char (&literal)[N]) {
  constexpr std::size_t kLength = N - 1;
  if (text.size() - at < kLength) return false;
  const char* p = text.data() + at;
  if constexpr (kLength > 8 && kLength <= 16) {
    // Two overlapping words; the library call would cost more than the test.
    if (load_word(p) != load_word(literal) ||
        load_word(p + kLength - 8) != load_word(literal + kLength - 8))
      return false;
  } else if (std::memcmp(p, literal, kLength) != 0) {
    return false;
  }
  at += kLength;
  return true;
}

// Reads the plain string at its opening quote text[at]; nothing when it
// holds anything that needs the general reader.
[[gnu::always_inline]] inline std::optional<std::string_view> plain_string_at(std::string_view text,
                                                                              std::size_t& at) {
  const std::size_t start = at + 1;
  const std::size_t end = plain_run_end(text.data(), text.size(), start);
  if (end == text.size() || text[end] != '"') return std::nullopt;
  at = end + 1;
  return text.substr(start, end - start);
}

// Sets the timestamp, reusing the text's storage when it has one.
void set_timestamp(Bar& bar, std::string_view stamp) {
  if (bar.timestamp) {
    bar.timestamp->assign(stamp);
  } else {
    bar.timestamp.emplace(stamp);
  }
}

// The price member of `bar` that `field` names.
double& price(Bar& bar, Field field) {
  switch (field) {
    case kOpen:
      return bar.open;
    case kHigh:
      return bar.high;
    case kLow:
      return bar.low;
    case kClose:
      return bar.close;
    default:
      return bar.volume;
  }
}

// A bar object exactly as the canonical writer lays it out: no whitespace,
// the timestamp as a plain string, then the five prices in field order.
// False at the first difference (`bar` and `at` are then unspecified).
bool read_canonical_bar(std::string_view text, std::size_t& at, Bar& bar) {
  if (!literal_at(text, at, "{\"timestamp\":\"")) return false;
  --at;  // back to the opening quote
  const auto stamp = plain_string_at(text, at);
  if (!stamp) return false;
  set_timestamp(bar, *stamp);
  const auto number = [&](double& out) {
    return at < text.size() && canonical_json::read_number_as_double(text, at, out);
  };
  if (!literal_at(text, at, ",\"open\":") || !number(bar.open)) return false;
  if (!literal_at(text, at, ",\"high\":") || !number(bar.high)) return false;
  if (!literal_at(text, at, ",\"low\":") || !number(bar.low)) return false;
  if (!literal_at(text, at, ",\"close\":") || !number(bar.close)) return false;
  if (!literal_at(text, at, ",\"volume\":") || !number(bar.volume)) return false;
  return literal_at(text, at, "}");
}

// A timestamp written as a number, kept as written: the scalar's text when
// it is all plain string content.
bool read_numeric_stamp(std::string_view text, std::size_t& at, Bar& bar) {
  const std::size_t end = detail::json_scalar_end(text, at);
  if (plain_run_end(text.data(), end, at) != end) return false;
  set_timestamp(bar, text.substr(at, end - at));
  at = end;
  return true;
}

// A bar object holding each of the six fields at most once (the timestamp
// optional), plain strings, numbers, any order and spacing; a timestamp
// may be a number when `numeric_stamps`. False for anything else (another
// field, a repeat, a missing price, an error).
bool read_plain_bar(std::string_view text, std::size_t& at, Bar& bar, bool numeric_stamps) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = at;
  const auto skip_space = [&] {
    while (i < n && is_space(s[i])) ++i;
  };
  if (i == n || s[i] != '{') return false;
  ++i;
  skip_space();
  std::array<bool, kFieldCount> seen{};
  while (true) {
    // The six names differ in their first letter; any other key goes the
    // general way. Each quoted name is compared whole, its length known at
    // compile time.
    if (n - i < 2 || s[i] != '"') return false;
    Field field;
    bool named;
    switch (s[i + 1]) {
      case 't':
        field = kTimestamp;
        named = literal_at(text, i, "\"timestamp\"");
        break;
      case 'o':
        field = kOpen;
        named = literal_at(text, i, "\"open\"");
        break;
      case 'h':
        field = kHigh;
        named = literal_at(text, i, "\"high\"");
        break;
      case 'l':
        field = kLow;
        named = literal_at(text, i, "\"low\"");
        break;
      case 'c':
        field = kClose;
        named = literal_at(text, i, "\"close\"");
        break;
      case 'v':
        field = kVolume;
        named = literal_at(text, i, "\"volume\"");
        break;
      default:
        return false;
    }
    if (!named || seen[field]) return false;
    seen[field] = true;
    skip_space();
    if (i == n || s[i] != ':') return false;
    ++i;
    skip_space();
    if (i == n) return false;
    if (field == kTimestamp) {
      if (s[i] == '"') {
        const auto stamp = plain_string_at(text, i);
        if (!stamp) return false;
        set_timestamp(bar, *stamp);
      } else if (text.substr(i, 4) == "null") {
        bar.timestamp.reset();
        i += 4;
      } else if (numeric_stamps && (s[i] == '-' || (s[i] >= '0' && s[i] <= '9'))) {
        if (!read_numeric_stamp(text, i, bar)) return false;
      } else {
        return false;
      }
    } else if (!canonical_json::read_number_as_double(text, i, price(bar, field))) {
      return false;
    }
    skip_space();
    if (i == n) return false;
    if (s[i] == '}') break;
    if (s[i] != ',') return false;
    ++i;
    skip_space();
  }
  ++i;
  // A bar without a timestamp is complete; one without a price is not.
  for (std::size_t f = kOpen; f < kFieldCount; ++f)
    if (!seen[f]) return false;
  if (!seen[kTimestamp]) bar.timestamp.reset();
  at = i;
  return true;
}

// Opening braces in `text`, counted up to `limit`: one per bar in the plain
// form, so the list is allocated once. memchr skips the bytes between them
// far faster than a loop.
std::size_t count_braces(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (count < limit) {
    const void* hit = std::memchr(p, '{', static_cast<std::size_t>(end - p));
    if (hit == nullptr) break;
    ++count;
    p = static_cast<const char*>(hit) + 1;
  }
  return count;
}

// The list of bars as it is usually written: an array of plain bar objects
// (canonical ones take the shortest way). Each bar read is shown to `sink`
// and the first `keep` are appended to `bars`. False when the text holds
// anything else (another form, an unknown or repeated field, an error);
// `shown` then counts the bars already shown, which are the first bars of
// the list as the event reader reads it.
bool read_plain_bar_list(std::string_view text, std::size_t keep, BarSink& sink,
                         std::vector<Bar>& bars, std::size_t& shown, bool numeric_stamps = false) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < n && is_space(s[i])) ++i;
  };
  skip_space();
  if (i == n || s[i] != '[') return false;
  ++i;
  skip_space();
  // One allocation for the bars kept: as many as there are objects, or
  // `keep` when the text is long enough to hold that many (no count then).
  constexpr std::size_t kSmallestPlainBar =
      sizeof R"({"open":0,"high":0,"low":0,"close":0,"volume":0},)" - 1;
  bars.reserve(keep <= n / kSmallestPlainBar ? keep : count_braces(text.substr(i), keep));
  // Bars past `keep` are read into one scratch bar, so they cost no
  // allocation beyond the first.
  Bar scratch;
  if (i < n && s[i] == ']') {
    ++i;
  } else {
    while (true) {
      Bar& bar = shown < keep ? bars.emplace_back() : scratch;
      const std::size_t start = i;
      if (!read_canonical_bar(text, i, bar)) {
        i = start;
        if (!read_plain_bar(text, i, bar, numeric_stamps)) return false;
      }
      sink.on_bar(bar);
      ++shown;
      skip_space();
      if (i == n) return false;
      if (s[i] == ']') break;
      if (s[i] != ',') return false;
      ++i;
      skip_space();
    }
    ++i;
  }
  skip_space();
  return i == n;
}

class NoSink final : public BarSink {
 public:
  void on_bar(const Bar&) override {}
};

// The event reader alone on a list of bars.
std::expected<std::vector<Bar>, std::string> read_bar_list_events(std::string_view text) {
  if (!canonical_json::is_valid_utf8(text)) return std::unexpected("input is not valid UTF-8");
  BarHandler handler(true);
  if (auto done = canonical_json::read_events(text, handler); !done)
    return std::unexpected(done.error().message());
  return std::move(handler.bars());
}

std::expected<std::vector<Bar>, std::string> read_bar_list(std::string_view text, std::size_t keep,
                                                           BarSink& sink) {
  // The plain form accepts ASCII only, so a text it reads whole is valid
  // UTF-8; the check is needed before the general reader alone.
  std::size_t shown = 0;
  {
    std::vector<Bar> bars;
    if (read_plain_bar_list(text, keep, sink, bars, shown)) return bars;
  }
  auto read = read_bar_list_events(text);
  if (!read) return read;
  std::vector<Bar>& bars = *read;
  for (std::size_t b = shown; b < bars.size(); ++b) sink.on_bar(bars[b]);
  if (bars.size() > keep) bars.erase(bars.begin() + static_cast<std::ptrdiff_t>(keep), bars.end());
  return read;
}

}  // namespace

namespace detail {

std::expected<std::vector<Bar>, std::string> bars_from_json_events(std::string_view text) {
  return read_bar_list_events(text);
}

}  // namespace detail

std::expected<Bar, std::string> bar_from_json_text(std::string_view text) {
  if (!canonical_json::is_valid_utf8(text)) return std::unexpected("input is not valid UTF-8");
  BarHandler handler(false);
  if (auto done = canonical_json::read_events(text, handler); !done)
    return std::unexpected(done.error().message());
  std::vector<Bar>& bars = handler.bars();
  if (bars.size() != 1) return std::unexpected("expected one bar");
  return std::move(bars.front());
}

std::expected<std::vector<Bar>, std::string> bars_from_json_text(std::string_view text) {
  NoSink none;
  return read_bar_list(text, std::numeric_limits<std::size_t>::max(), none);
}

std::expected<std::vector<Bar>, std::string> bars_from_json_text(std::string_view text,
                                                                 NumericTimestamps numbers) {
  if (numbers == NumericTimestamps::kRefuse) return bars_from_json_text(text);
  // The direct path takes a number as it takes a plain string. Whatever it
  // cannot read, the event reader reads as it reads any list, and only its
  // failure has the numbers quoted.
  NoSink none;
  std::vector<Bar> bars;
  std::size_t shown = 0;
  if (read_plain_bar_list(text, std::numeric_limits<std::size_t>::max(), none, bars, shown, true))
    return bars;
  auto read = read_bar_list_events(text);
  if (read) return read;
  return detail::bars_with_quoted_stamps(text, std::move(read.error()));
}

std::expected<std::vector<Bar>, std::string> bars_from_json_text(std::string_view text,
                                                                 std::size_t keep, BarSink& sink) {
  return read_bar_list(text, keep, sink);
}

}  // namespace lorvic
