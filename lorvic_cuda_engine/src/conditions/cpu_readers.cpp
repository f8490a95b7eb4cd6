// Readers that pull indicator arguments out of condition text. They search
// plain substrings, so a name also matches inside a longer one; the evaluator
// orders its tests with that in mind.
#include "cpu_readers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cpu_compiled.h"
#include "text_util.h"

namespace lorvic {
namespace {

// The position of the first `name` followed by "(" at or after `from`, or
// npos: a search for the text name + "(" that builds no string.
std::size_t find_call(std::string_view text, std::string_view name, std::size_t from) {
  while (true) {
    // A name that is not directly followed by "(" is passed over, so in "ema > ema(9)" the first
    // hit is skipped and the position of the second is returned.
    const std::size_t pos = text.find(name, from);
    if (pos == std::string_view::npos) return pos;
    const std::size_t open = pos + name.size();
    if (open < text.size() && text[open] == '(') return pos;
    // Moves on by one character rather than by the whole name, so an occurrence overlapping the
    // rejected one is still found.
    from = pos + 1;
  }
}

// Calls f(open, close) for every `name(` in order: its argument text runs
// from the byte after the "(" up to the next ")". A missing ")" ends the
// walk; so does f returning false. Nested calls share their ")": it is
// looked for again only once the walk has passed it.
template <class F>
void for_each_call(std::string_view text, std::string_view name, F f) {
  std::size_t from = 0;
  std::size_t close = 0;
  while (true) {
    const std::size_t pos = find_call(text, name, from);
    if (pos == std::string_view::npos) return;
    const std::size_t open = pos + name.size() + 1;
    if (close < open) close = text.find(')', open);
    if (close == std::string_view::npos) return;
    if (!f(open, close)) return;
    from = open;
  }
}

// Calls f with the argument text of every `name(` in order (as
// for_each_call).
template <class F>
void for_each_argument_text(std::string_view text, std::string_view name, F f) {
  for_each_call(text, name, [&](std::size_t open, std::size_t close) {
    return f(text.substr(open, close - open));
  });
}

// The argument text of the first `name(`, or nothing (also when the ")" is
// missing).
std::optional<std::string_view> first_argument_text(std::string_view text, std::string_view name) {
  const std::size_t pos = find_call(text, name, 0);
  if (pos == std::string_view::npos) return std::nullopt;
  const std::size_t open = pos + name.size() + 1;
  const std::size_t close = text.find(')', open);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(open, close - open);
}

// The text from the end of the first `pattern` up to the next ")", or
// nothing.
std::optional<std::string_view> text_after(std::string_view text, std::string_view pattern) {
  const std::size_t pos = text.find(pattern);
  if (pos == std::string_view::npos) return std::nullopt;
  // The pattern brings its own "(", so the text starts right behind it and keeps leading blanks;
  // callers trim.
  const std::size_t open = pos + pattern.size();
  const std::size_t close = text.find(')', open);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(open, close - open);
}

// Returns at least one piece, since empty input gives one empty piece; linreg_args_in relies on
// this when it takes pieces[0]. Empty pieces are kept, so "20,,2" counts as three. The pieces are
// views into args and own no text.
std::vector<std::string_view> comma_pieces(std::string_view args) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = args.find(',', from);
    if (comma == std::string_view::npos) {
      pieces.push_back(args.substr(from));
      return pieces;
    }
    pieces.push_back(args.substr(from, comma - from));
    from = comma + 1;
  }
}

// A piece that is one unsigned integer once trimmed, raised to at least 1.
// Anything but "+", digits and white space is refused from the front: the
// pieces of nested calls share their tail, which trimming it from the back
// would walk once per call.
std::optional<std::uint64_t> period_piece(std::string_view piece) {
  const std::string_view s = text::trim_start(piece);
  std::size_t digits_end = !s.empty() && s[0] == '+' ? 1 : 0;
  const std::size_t digits_start = digits_end;
  while (digits_end < s.size() && s[digits_end] >= '0' && s[digits_end] <= '9') ++digits_end;
  if (digits_end == digits_start) return std::nullopt;
  // Trimming takes off only white space, which holds no ASCII byte besides
  // the ASCII white space.
  for (std::size_t k = digits_end; k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < 0x80 && text::whitespace_prefix_length(s.substr(k, 1)) == 0) return std::nullopt;
  }
  if (text::trim_end(s).size() != digits_end) return std::nullopt;
  const auto value = text::parse_unsigned(s.substr(0, digits_end));
  if (!value) return std::nullopt;
  return std::max<std::uint64_t>(*value, 1);
}

// Calls f(period) for every comma piece of every `name(` that is a period,
// in order, until f returns false. The argument texts of nested calls share
// their tail up to the common ")": the periods after the commas of that
// tail are read once, then handed to every call whose text holds them.
template <class F>
void for_each_argument_period(std::string_view text, std::string_view name, F f) {
  // The periods of the pieces after each comma up to `tail_close`, with the
  // position of the comma before them; `next` is the first one the current
  // call's text holds.
  std::vector<std::pair<std::size_t, std::uint64_t>> tail;
  std::size_t tail_close = std::string_view::npos;
  std::size_t next = 0;
  std::size_t comma = 0;  // the first "," at or after the current "("
  for_each_call(text, name, [&](std::size_t open, std::size_t close) {
    if (comma != std::string_view::npos && comma < open) comma = text.find(',', open);
    const std::size_t first_end = std::min(comma, close);
    if (const auto p = period_piece(text.substr(open, first_end - open)))
      if (!f(*p)) return false;
    if (first_end == close) return true;
    if (close != tail_close) {
      tail.clear();
      next = 0;
      tail_close = close;
      const std::string_view group = text.substr(0, close);
      for (std::size_t at = comma; at < close;) {
        const std::size_t end = std::min(group.find(',', at + 1), close);
        if (const auto p = period_piece(text.substr(at + 1, end - at - 1)))
          tail.emplace_back(at, *p);
        at = end;
      }
    }
    while (next < tail.size() && tail[next].first < comma) ++next;
    for (std::size_t k = next; k < tail.size(); ++k)
      if (!f(tail[k].second)) return false;
    return true;
  });
}

// Neither "+" nor an exponent letter belongs to a run, so last_number sees "1e5" as "1" and then
// "5".
bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

}  // namespace

std::vector<std::uint64_t> periods_in(std::string_view text, std::string_view name) {
  std::vector<std::uint64_t> periods;
  for_each_argument_text(text, name, [&](std::string_view arg) {
    // An argument that is not one whole number is skipped without ending the walk: "sma(volume,
    // 20) > sma(9)" gives only 9.
    if (const auto p = period_piece(arg)) periods.push_back(*p);
    return true;
  });
  return periods;
}

namespace detail {

std::size_t leading_periods_in(std::string_view text, std::string_view name, std::uint64_t* out,
                               std::size_t max) {
  std::size_t count = 0;
  // Must come before the walk, because the callback writes to out before it compares count with
  // max.
  if (max == 0) return 0;
  for_each_argument_text(text, name, [&](std::string_view arg) {
    if (const auto p = period_piece(arg)) out[count++] = *p;
    return count < max;
  });
  return count;
}

std::size_t leading_indicator_args_in(std::string_view text, std::string_view name,
                                      std::uint64_t* out, std::size_t max) {
  std::size_t count = 0;
  if (max == 0) return 0;
  for_each_argument_period(text, name, [&](std::uint64_t p) {
    out[count++] = p;
    return count < max;
  });
  return count;
}

}  // namespace detail

std::vector<std::uint64_t> indicator_args_in(std::string_view text, std::string_view name) {
  std::vector<std::uint64_t> values;
  for_each_argument_period(text, name, [&](std::uint64_t p) {
    values.push_back(p);
    return true;
  });
  return values;
}

std::optional<std::pair<std::uint64_t, double>> band_args_in(std::string_view text,
                                                             std::string_view name) {
  const auto args = first_argument_text(text, name);
  if (!args) return std::nullopt;
  const auto pieces = comma_pieces(*args);
  // Exactly two pieces or nothing: for "bb_upper(20)" read_series then takes both defaults, not
  // the written period with a default width.
  if (pieces.size() != 2) return std::nullopt;
  const auto period = period_piece(pieces[0]);
  const auto multiplier = text::parse_number(text::trim(pieces[1]));
  if (!period || !multiplier) return std::nullopt;
  // NaN needs its own test because NaN < 0.0 is false.
  const double k = std::isnan(*multiplier) || *multiplier < 0.0 ? 0.0 : *multiplier;
  return std::pair{*period, k};
}

std::optional<std::array<double, 3>> psar_args_in(std::string_view text) {
  const auto args = first_argument_text(text, "psar");
  if (!args) return std::nullopt;
  const auto pieces = comma_pieces(*args);
  // Pieces past the third are ignored, but one unreadable value among the first three discards
  // them all.
  if (pieces.size() < 3) return std::nullopt;
  std::array<double, 3> values{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto v = text::parse_number(text::trim(pieces[i]));
    if (!v) return std::nullopt;
    values[i] = *v;
  }
  return values;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> linreg_args_in(std::string_view text) {
  const auto args = first_argument_text(text, "linreg");
  if (!args) return std::nullopt;
  const auto pieces = comma_pieces(*args);
  const auto period = text::parse_unsigned(text::trim(pieces[0]));
  if (!period) return std::nullopt;
  std::uint64_t offset = 0;
  // Only the period is required; a missing or unreadable offset becomes 0, so "linreg(34)" gives
  // (34, 0).
  if (pieces.size() >= 2) offset = text::parse_unsigned(text::trim(pieces[1])).value_or(0);
  return std::pair{*period, offset};
}

std::optional<std::uint64_t> volume_sma_period_in(std::string_view text) {
  // The pattern is matched literally: a blank before the comma prevents a match, while one after
  // it is trimmed by period_piece.
  const auto args = text_after(text, "sma(volume,");
  if (!args) return std::nullopt;
  return period_piece(*args);
}

std::optional<double> atr_multiplier_in(std::string_view text) {
  // Taking the last "*" means "atr(14) * 1.5" reads the word "1.5" behind it.
  const std::size_t star = text.rfind('*');
  if (star == std::string_view::npos) return std::nullopt;
  const auto words = text::split_whitespace(text.substr(star + 1));
  // Nothing but blanks may follow the star, and front() needs at least one word.
  if (words.empty()) return std::nullopt;
  return text::parse_number(words.front());
}

std::optional<double> last_number(std::string_view text) {
  std::optional<double> last;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_number_char(text[i])) {
      ++i;
      continue;
    }
    // The character at i is already known to belong to a number, so the run is never empty and the
    // outer loop moves forward.
    const std::size_t start = i;
    while (i < text.size() && is_number_char(text[i])) ++i;
    // A run that does not parse leaves the earlier value in place. In "rsi(14) crosses above 30",
    // 14 is stored first and then replaced by 30.
    if (const auto v = text::parse_number(text.substr(start, i - start))) last = v;
  }
  return last;
}

}  // namespace lorvic
