// Readers that pull indicator arguments out of condition text. They search
// plain substrings, so a name also matches inside a longer one; the evaluator
// orders its tests with that in mind.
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

#include "lorvic_cuda_engine/cpu.h"
#include "text_util.h"

namespace lorvic {
namespace {

// The argument text of every `pattern`, in order: the text from the end of
// the pattern up to the next ")". A missing ")" ends the list.
std::vector<std::string_view> argument_texts(std::string_view text, std::string_view pattern) {
  std::vector<std::string_view> args;
  std::size_t from = 0;
  // Each search resumes just after the previous opening pattern, not after its ")", so nested
  // calls are found as well. For "sma(sma(3))" and the pattern "sma(", the list is "sma(3" and
  // then "3".
  while (true) {
    const std::size_t pos = text.find(pattern, from);
    if (pos == std::string_view::npos) break;
    const std::size_t open = pos + pattern.size();
    const std::size_t close = text.find(')', open);
    if (close == std::string_view::npos) break;
    // The pieces are views into `text`, never into `pattern`, so callers may pass a temporary
    // pattern string. The caller's text must outlive the list.
    args.push_back(text.substr(open, close - open));
    from = open;
  }
  return args;
}

// The argument text of the first `pattern`, or nothing (also when the ")" is
// missing).
std::optional<std::string_view> first_argument_text(std::string_view text,
                                                    std::string_view pattern) {
  const std::size_t pos = text.find(pattern);
  if (pos == std::string_view::npos) return std::nullopt;
  const std::size_t open = pos + pattern.size();
  const std::size_t close = text.find(')', open);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(open, close - open);
}

// Splits at every comma without trimming, and never returns an empty list: "5" gives one piece, ""
// gives one empty piece, and "5,,2" gives three with an empty one in the middle. linreg_args_in
// relies on this when it reads pieces[0] unchecked.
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

// A period of 0 is raised to 1, while text that does not parse gives nothing, so callers can tell
// a zero period from a missing one.
std::optional<std::uint64_t> period_piece(std::string_view piece) {
  const auto value = text::parse_unsigned(text::trim(piece));
  if (!value) return std::nullopt;
  return std::max<std::uint64_t>(*value, 1);
}

// The "(" ties the match to a call: with the name "ema", the text "ema >" does not match but
// "ema(9)" does.
std::string call_pattern(std::string_view name) {
  std::string pattern(name);
  pattern.push_back('(');
  return pattern;
}

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

}  // namespace

// Reads the whole argument text of each call as one period. Calls whose argument does not parse
// are skipped, so the result can be shorter than the number of calls; duplicates are kept.
std::vector<std::uint64_t> periods_in(std::string_view text, std::string_view name) {
  std::vector<std::uint64_t> periods;
  for (std::string_view arg : argument_texts(text, call_pattern(name)))
    if (const auto p = period_piece(arg)) periods.push_back(*p);
  return periods;
}

// Like periods_in, but each comma-separated piece counts as its own value, so two calls holding
// "12,26" and "9" give 12, 26, 9. The list is flat: it does not show which call a value came from,
// nor which pieces were skipped.
std::vector<std::uint64_t> indicator_args_in(std::string_view text, std::string_view name) {
  std::vector<std::uint64_t> values;
  for (std::string_view arg : argument_texts(text, call_pattern(name)))
    for (std::string_view piece : comma_pieces(arg))
      if (const auto p = period_piece(piece)) values.push_back(*p);
  return values;
}

// Only the first call is read, and it must have exactly two arguments. If that call is malformed,
// later ones are not tried.
std::optional<std::pair<std::uint64_t, double>> band_args_in(std::string_view text,
                                                             std::string_view name) {
  const auto args = first_argument_text(text, call_pattern(name));
  if (!args) return std::nullopt;
  const auto pieces = comma_pieces(*args);
  if (pieces.size() != 2) return std::nullopt;
  const auto period = period_piece(pieces[0]);
  const auto multiplier = text::parse_number(text::trim(pieces[1]));
  if (!period || !multiplier) return std::nullopt;
  // A NaN or negative multiplier becomes 0, which collapses the band onto its middle line instead
  // of swapping upper and lower.
  const double k = std::isnan(*multiplier) || *multiplier < 0.0 ? 0.0 : *multiplier;
  return std::pair{*period, k};
}

std::optional<std::array<double, 3>> psar_args_in(std::string_view text) {
  const auto args = first_argument_text(text, "psar(");
  if (!args) return std::nullopt;
  const auto pieces = comma_pieces(*args);
  // Pieces after the third are ignored, but all of the first three must parse; there are no
  // defaults for missing ones.
  if (pieces.size() < 3) return std::nullopt;
  std::array<double, 3> values{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto v = text::parse_number(text::trim(pieces[i]));
    if (!v) return std::nullopt;
    values[i] = *v;
  }
  return values;
}

// The offset is optional: "linreg(14)" and "linreg(14,x)" both give offset 0, while a bad period
// rejects the call. The period is passed on unclamped because linreg itself raises it to at least
// 2.
std::optional<std::pair<std::uint64_t, std::uint64_t>> linreg_args_in(std::string_view text) {
  const auto args = first_argument_text(text, "linreg(");
  if (!args) return std::nullopt;
  const auto pieces = comma_pieces(*args);
  const auto period = text::parse_unsigned(text::trim(pieces[0]));
  if (!period) return std::nullopt;
  std::uint64_t offset = 0;
  if (pieces.size() >= 2) offset = text::parse_unsigned(text::trim(pieces[1])).value_or(0);
  return std::pair{*period, offset};
}

// The pattern includes the comma, so the text must have no space before it, and what follows up to
// ")" is the period alone.
std::optional<std::uint64_t> volume_sma_period_in(std::string_view text) {
  const auto args = first_argument_text(text, "sma(volume,");
  if (!args) return std::nullopt;
  return period_piece(*args);
}

// Takes the first word after the last "*", so in "a * 2 + b * 1.5 c" the result comes from "1.5".
// The word must be set off by whitespace from whatever follows it.
std::optional<double> atr_multiplier_in(std::string_view text) {
  const std::size_t star = text.rfind('*');
  if (star == std::string_view::npos) return std::nullopt;
  const auto words = text::split_whitespace(text.substr(star + 1));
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
    // A maximal run of digits, signs and dots is handed to the parser whole, so "1-2" is one
    // candidate, not two. A run that does not parse leaves the earlier number in place.
    const std::size_t start = i;
    while (i < text.size() && is_number_char(text[i])) ++i;
    if (const auto v = text::parse_number(text.substr(start, i - start))) last = v;
  }
  return last;
}

}  // namespace lorvic
