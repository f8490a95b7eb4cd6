// Condition atoms: splitting lines, series values and rule decisions,
// evaluation from text, and the compiled form the backtest uses. The rules
// themselves are the table in cpu_rules.cpp.

#include "cpu_conditions.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "cpu_compiled.h"
#include "cpu_readers.h"
#include "cpu_rules.h"
#include "lorvic_cuda_engine/conditions.h"
#include "text_util.h"

namespace lorvic {
namespace {

using detail::has;
using detail::Rule;
using detail::RuleKind;
using detail::SeriesKind;
using detail::SeriesSpec;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Matches a whole word in any letter case, and leaves `connector` untouched when it returns false.
bool is_connector_word(std::string_view word, ConditionConnector& connector) {
  if (text::equals_ignore_ascii_case(word, "or")) {
    connector = ConditionConnector::kOr;
    return true;
  }
  if (text::equals_ignore_ascii_case(word, "and")) {
    connector = ConditionConnector::kAnd;
    return true;
  }
  return false;
}

// A kind without a case of its own falls through to vwma, as kVwma itself does, so a new average
// needs a case here.
MovingAverage moving_average(SeriesKind kind) {
  switch (kind) {
    case SeriesKind::kSma:
      return &sma;
    case SeriesKind::kEma:
      return &ema;
    case SeriesKind::kRma:
      return &rma;
    case SeriesKind::kWma:
      return &wma;
    case SeriesKind::kHma:
      return &hma;
    case SeriesKind::kAlma:
      return &alma;
    default:
      return &vwma;
  }
}

// The signal-exit line as it is matched: leading "and " repetitions, then
// "or " repetitions removed (exact lower-case forms, no trimming), then
// lower-cased.
std::string signal_exit_text(std::string_view line) {
  while (line.starts_with("and ")) line.remove_prefix(4);
  while (line.starts_with("or ")) line.remove_prefix(3);
  // Lower-casing comes last, so an upper-case "AND " stays in the text. Because "or " is removed
  // second, "or and x" becomes "and x".
  return text::to_lower_ascii(line);
}

// The moving-average kind that decides a signal-exit line on bars after the
// first, with its two periods; nothing when the line never signals.
std::optional<std::pair<SeriesSpec, SeriesSpec>> signal_exit_pair(std::string_view lowered) {
  const bool above = has(lowered, "crosses above");
  if (has(lowered, "external(") && (above || has(lowered, "crosses below"))) return std::nullopt;
  // Only a line that enters on "crosses above" can signal an exit; a line with only "crosses
  // below" gives nothing.
  if (!above) return std::nullopt;
  for (const detail::MovingAverageName& average : detail::kMovingAverages) {
    // "wma" is a substring of "vwma", so without this a VWMA line would be taken for a WMA one.
    if (average.kind == SeriesKind::kWma && has(lowered, "vwma")) continue;
    if (!has(lowered, average.name)) continue;
    std::uint64_t periods[2] = {};
    // Fewer than two periods does not end the search: the next name in the table is tried, and the
    // first with two periods wins.
    if (detail::leading_periods_in(lowered, average.name, periods, 2) < 2) continue;
    // The order in the text decides which average is fast: periods 10 then 50 make 10 the fast
    // one, and nothing swaps them if the larger comes first.
    return std::pair{SeriesSpec{average.kind, periods[0]}, SeriesSpec{average.kind, periods[1]}};
  }
  return std::nullopt;
}

// A falling bar followed by a rising one whose body covers it, equal edges included: open 10,
// close 9, then open 9, close 10 holds. Bar 0 has nothing to engulf.
bool engulfing(Bars bars, std::size_t i) {
  if (i == 0) return false;
  const Bar& p = bars[i - 1];
  const Bar& c = bars[i];
  return p.open > p.close && c.open < c.close && p.close >= c.open && c.close >= p.open;
}

// The lower shadow must be at least twice the body and the upper shadow at most one body: open 10,
// close 10.5, low 9, high 10.5 holds. The epsilon tests exclude bars without a body, for which the
// lower shadow test would pass with any low.
bool hammer(const Bar& b) {
  const double range = b.high - b.low;
  const double body = std::abs(b.close - b.open);
  return range > kEpsilon && body > kEpsilon && std::min(b.open, b.close) - b.low >= 2.0 * body &&
         body >= b.high - std::max(b.open, b.close);
}

// The body may be at most a tenth of the range. A flat bar would pass that as 0 <= 0, so the range
// must exceed epsilon first.
bool doji(const Bar& b) {
  const double range = b.high - b.low;
  return range > kEpsilon && std::abs(b.close - b.open) <= 0.1 * range;
}

// Bar 0 serves as its own predecessor, so there a break rule compares the close with itself plus
// or minus the offset, and a positive offset cannot hold.
double previous_close(Bars bars, std::size_t i) {
  return i == 0 ? bars[0].close : bars[i - 1].close;
}

}  // namespace

// ---- Splitting -----------------------------------------------------------

std::pair<ConditionConnector, std::string_view> leading_connector(std::string_view text) {
  const std::string_view t = text::trim(text);
  // Only these three spellings followed by a space count, and one connector at most is removed.
  // "oR x" is left whole here, though for_each_atom still splits on that word because it ignores
  // case. Text without a connector counts as kAnd.
  if (t.size() >= 3 && (t.starts_with("or ") || t.starts_with("OR ") || t.starts_with("Or "))) {
    return {ConditionConnector::kOr, text::trim(t.substr(3))};
  }
  if (t.size() >= 4 && (t.starts_with("and ") || t.starts_with("AND ") || t.starts_with("And "))) {
    return {ConditionConnector::kAnd, text::trim(t.substr(4))};
  }
  return {ConditionConnector::kAnd, t};
}

namespace {

// normalize_condition_atom, as a view into `text`. A pair is taken off while
// the first "(" closes at the last ")", the rest trimmed each time. Which
// pair encloses depends on the depth over its whole text, so checking the
// pairs one by one would read the text once per level: the candidate pairs
// are listed first (outside in), and their texts' depths then read in one
// pass, each pair's minimum built from the one inside it.
std::string_view normalized_atom(std::string_view text) {
  const std::string_view t = text::trim(text);
  auto wrapped = [](std::string_view s) {
    return s.size() >= 2 && s.front() == '(' && s.back() == ')';
  };
  if (!wrapped(t)) return t;
  // Per pair: its "(" and ")" in t, the depth before the "(" and after the
  // ")", and the least depth between them (before each byte after the "("
  // up to the ")" itself).
  struct Pair {
    std::size_t open = 0;
    std::size_t close = 0;
    std::ptrdiff_t before = 0;
    std::ptrdiff_t after = 0;
    std::ptrdiff_t least = 0;
  };
  std::vector<Pair> pairs;
  std::string_view inner = t;
  while (wrapped(inner)) {
    const auto open = static_cast<std::size_t>(inner.data() - t.data());
    pairs.push_back(Pair{open, open + inner.size() - 1});
    inner = text::trim(inner.substr(1, inner.size() - 2));
  }
  // The depth before byte `at`, read forward; least_to(end) moves to `end`
  // and gives the least depth before the bytes after `at` up to `end`.
  std::size_t at = 0;
  std::ptrdiff_t depth = 0;
  auto least_to = [&](std::size_t end) {
    std::ptrdiff_t least = std::numeric_limits<std::ptrdiff_t>::max();
    for (; at < end; ++at) {
      if (t[at] == '(') ++depth;
      if (t[at] == ')') --depth;
      least = std::min(least, depth);
    }
    return least;
  };
  const std::size_t n = pairs.size();
  for (std::size_t k = 0; k + 1 < n; ++k) {
    pairs[k].least = least_to(pairs[k + 1].open);  // up to the next "(", for now
    pairs[k + 1].before = depth;
  }
  pairs[n - 1].least = least_to(pairs[n - 1].close);
  for (std::size_t k = n - 1; k > 0; --k) {
    const std::ptrdiff_t first = least_to(pairs[k].close + 1);
    pairs[k].after = depth;
    const std::ptrdiff_t rest = std::min(first, least_to(pairs[k - 1].close));
    pairs[k - 1].least = std::min({pairs[k - 1].least, pairs[k].least, rest});
  }
  (void)least_to(pairs[0].close + 1);
  pairs[0].after = depth;
  // A pair encloses when the depth stays above its "(" until its ")" and
  // comes back to it there; the first that does not is the atom.
  for (const Pair& p : pairs)
    if (p.least <= p.before || p.after != p.before) return t.substr(p.open, p.close + 1 - p.open);
  return inner;
}

// Calls f(connector, atom text) for every atom of the line in order, as
// condition_atoms lists them; the text lives in `buffer` until the next call.
template <class F>
void for_each_atom(std::string_view line, std::string& buffer, F f) {
  const auto [leading, rest] = leading_connector(line);
  // The connector that opens the line belongs to its first atom; later atoms take the connector
  // word found before them.
  ConditionConnector pending = leading;
  buffer.clear();
  auto flush = [&] {
    // Consecutive connectors leave nothing to emit and the last one wins: "a and or b" gives b the
    // connector kOr.
    if (buffer.empty()) return;
    f(pending, normalized_atom(buffer));
    buffer.clear();
  };
  std::size_t i = 0;
  while (i < rest.size()) {
    if (const std::size_t space = text::whitespace_prefix_length(rest.substr(i))) {
      i += space;
      continue;
    }
    const std::size_t start = i;
    while (i < rest.size() && text::whitespace_prefix_length(rest.substr(i)) == 0) ++i;
    const std::string_view word = rest.substr(start, i - start);
    ConditionConnector connector = ConditionConnector::kAnd;
    if (is_connector_word(word, connector)) {
      flush();
      pending = connector;
      continue;
    }
    // Words are rejoined with a single space whatever whitespace separated them, so phrases such
    // as "crosses above" can be matched literally.
    if (!buffer.empty()) buffer.push_back(' ');
    buffer.append(word);
  }
  // The last atom has no connector after it to trigger its flush.
  flush();
}

}  // namespace

std::string normalize_condition_atom(std::string_view text) {
  return std::string(normalized_atom(text));
}

std::vector<ConditionAtom> condition_atoms(std::string_view line) {
  std::vector<ConditionAtom> atoms;
  std::string buffer;
  for_each_atom(line, buffer, [&](ConditionConnector connector, std::string_view atom) {
    // The view points into `buffer`, which is cleared after this call, so the atom must be copied.
    atoms.push_back(ConditionAtom{connector, std::string(atom)});
  });
  return atoms;
}

// ---- Series values and rule decisions ----------------------------------------

namespace detail {

// Factors are compared by bit pattern, not by value: a NaN factor matches itself, which == would
// deny, and 0.0 and -0.0 count as different series.
bool same_series(const SeriesSpec& a, const SeriesSpec& b) {
  return a.kind == b.kind && a.period == b.period && a.second_period == b.second_period &&
         a.third_period == b.third_period &&
         std::bit_cast<std::uint64_t>(a.factor) == std::bit_cast<std::uint64_t>(b.factor) &&
         std::bit_cast<std::uint64_t>(a.factor_step) ==
             std::bit_cast<std::uint64_t>(b.factor_step) &&
         std::bit_cast<std::uint64_t>(a.factor_max) == std::bit_cast<std::uint64_t>(b.factor_max);
}

// Computes one value from the bars with no memo. Each kind reads only the fields it needs: kVwap
// takes no period, kParabolicSar only the three factors.
double series_value(const SeriesSpec& series, Bars bars, std::size_t i) {
  switch (series.kind) {
    case SeriesKind::kSma:
      return sma(bars, i, series.period);
    case SeriesKind::kEma:
      return ema(bars, i, series.period);
    case SeriesKind::kRma:
      return rma(bars, i, series.period);
    case SeriesKind::kWma:
      return wma(bars, i, series.period);
    case SeriesKind::kHma:
      return hma(bars, i, series.period);
    case SeriesKind::kAlma:
      return alma(bars, i, series.period);
    case SeriesKind::kVwma:
      return vwma(bars, i, series.period);
    case SeriesKind::kVwap:
      return vwap(bars, i);
    case SeriesKind::kVolumeSma:
      return volume_sma(bars, i, series.period);
    case SeriesKind::kRsi:
      return rsi(bars, i, series.period);
    case SeriesKind::kStochasticK:
      return stochastic_k(bars, i, series.period);
    case SeriesKind::kWilliamsR:
      return williams_r(bars, i, series.period);
    case SeriesKind::kCci:
      return cci(bars, i, series.period);
    case SeriesKind::kRoc:
      return roc(bars, i, series.period);
    case SeriesKind::kCmo:
      return cmo(bars, i, series.period);
    case SeriesKind::kMfi:
      return mfi(bars, i, series.period);
    case SeriesKind::kObv:
      return obv(bars, i);
    case SeriesKind::kPriceChange:
      return price_change(bars, i, series.period);
    case SeriesKind::kCloseZscore:
      return close_zscore(bars, i, series.period);
    case SeriesKind::kAtr:
      return atr(bars, i, series.period);
    case SeriesKind::kAdx:
      return adx(bars, i, series.period, series.second_period);
    case SeriesKind::kPlusDi:
      // The last argument picks the side: true for plus, false for minus.
      return directional_index(bars, i, series.period, series.second_period, true);
    case SeriesKind::kMinusDi:
      return directional_index(bars, i, series.period, series.second_period, false);
    case SeriesKind::kBollingerUpper:
      // For the band, channel and envelope functions the flag before the factor is true for the
      // lower line.
      return bollinger_band(bars, i, series.period, false, series.factor);
    case SeriesKind::kBollingerLower:
      return bollinger_band(bars, i, series.period, true, series.factor);
    case SeriesKind::kKeltnerUpper:
      return keltner_channel(bars, i, series.period, false, series.factor);
    case SeriesKind::kKeltnerLower:
      return keltner_channel(bars, i, series.period, true, series.factor);
    case SeriesKind::kSupertrendUpper:
      return supertrend_envelope(bars, i, series.period, false, series.factor);
    case SeriesKind::kSupertrendLower:
      return supertrend_envelope(bars, i, series.period, true, series.factor);
    case SeriesKind::kDonchianHigh:
      return donchian_high(bars, i, series.period);
    case SeriesKind::kDonchianLow:
      return donchian_low(bars, i, series.period);
    case SeriesKind::kParabolicSar:
      return parabolic_sar(bars, i, series.factor, series.factor_step, series.factor_max);
    case SeriesKind::kLinreg:
      return linreg(bars, i, series.period, series.second_period);
    case SeriesKind::kMacdLine:
      return macd_line(bars, i, series.period, series.second_period);
    case SeriesKind::kMacdSignal:
      return macd_signal_line(bars, i, series.period, series.second_period, series.third_period);
  }
  // NaN fails every comparison in decide, so a rule on a kind without a case never holds.
  return std::numeric_limits<double>::quiet_NaN();
}

// The decision of one resolved atom at bar i, given its series a and b as
// functions of a bar index; shared by the text path (a and b compute the
// indicator afresh) and the compiled path (they read the memo).
template <typename SeriesA, typename SeriesB>
[[gnu::always_inline]] inline bool decide(RuleKind kind, double level, Bars bars, std::size_t i,
                                          const SeriesA& a, const SeriesB& b) {
  const Bar& bar = bars[i];
  switch (kind) {
    case RuleKind::kFalse:
      return false;
    case RuleKind::kLevelCrossAbove:
      // The earlier bar may touch the level, but the current one must be strictly past it: with
      // level 30, the values 30, 31 cross, while 29, 30 do not until a later bar exceeds 30. The
      // test on i comes first because i - 1 would wrap at bar 0.
      return i >= 1 && a(i - 1) <= level && a(i) > level;
    case RuleKind::kLevelCrossBelow:
      return i >= 1 && a(i - 1) >= level && a(i) < level;
    case RuleKind::kCrossAbove:
      // Negating the comparison makes a NaN on the earlier bar return false too. When the earlier
      // bar fails, the current values are not asked for, which saves two indicator evaluations on
      // the text path.
      if (i == 0 || !(a(i - 1) <= b(i - 1))) return false;
      return a(i) > b(i);
    case RuleKind::kCrossBelow:
      if (i == 0 || !(a(i - 1) >= b(i - 1))) return false;
      return a(i) < b(i);
    case RuleKind::kPriceCrossAbove:
      // Each close is compared with the average at its own bar, not with one fixed average.
      return i >= 1 && bars[i - 1].close <= a(i - 1) && bar.close > a(i);
    case RuleKind::kPriceCrossBelow:
      return i >= 1 && bars[i - 1].close >= a(i - 1) && bar.close < a(i);
    case RuleKind::kPairLess:
      return a(i) < b(i);
    case RuleKind::kPairGreater:
      return a(i) > b(i);
    case RuleKind::kLess:
      return a(i) < level;
    case RuleKind::kGreater:
      return a(i) > level;
    case RuleKind::kCloseAbove:
      return bar.close > a(i);
    case RuleKind::kCloseBelow:
      return a(i) > bar.close;
    case RuleKind::kVolumeAbove:
      return bar.volume > a(i);
    case RuleKind::kVolumeBelow:
      return a(i) > bar.volume;
    case RuleKind::kBreakUp:
      // With a previous close of 100, level 1.5 and an ATR of 2, the close must exceed 103. The
      // previous close comes from the bars, so the series is read only at bar i.
      return bar.close > previous_close(bars, i) + level * a(i);
    case RuleKind::kBreakDown:
      return bar.close < previous_close(bars, i) - level * a(i);
    case RuleKind::kEngulfing:
      return engulfing(bars, i);
    case RuleKind::kHammer:
      return hammer(bar);
    case RuleKind::kDoji:
      return doji(bar);
  }
  return false;
}

bool apply_rule(const Rule& rule, Bars bars, std::size_t i) {
  // The series are functions so that decide computes only what it reads: a rule without b never
  // evaluates it, and a crossing of two series costs up to four evaluations.
  auto a = [&](std::size_t k) { return series_value(rule.a, bars, k); };
  auto b = [&](std::size_t k) { return series_value(rule.b, bars, k); };
  return decide(rule.kind, rule.level, bars, i, a, b);
}

}  // namespace detail

// ---- Evaluation from text ------------------------------------------------

bool eval_condition(std::string_view atom, Bars bars, std::size_t i) {
  const std::string lowered = text::to_lower_ascii(leading_connector(atom).second);
  // Such atoms are false on every bar and must be caught here, since resolve_atom does not accept
  // them.
  if (has(lowered, "external(")) return false;
  // Bar 0 can resolve to another table row than later bars, so the row depends on i.
  return detail::apply_rule(detail::resolve_atom(lowered, i >= 1), bars, i);
}

// An or of and-groups: `current` is the group being built, `any` the or of the finished ones. For
// true and false or true, the "or" stores false in `any`, the new group starts as true, and the
// result is true. State carries across lines, so a line without a leading connector is and-ed to
// the one before it.
bool should_enter(std::span<const std::string> lines, Bars bars, std::size_t i) {
  if (lines.empty()) return false;
  bool current = false;
  bool any = false;
  bool seen = false;
  for (const std::string& line : lines) {
    for (const ConditionAtom& atom : condition_atoms(line)) {
      const bool v = eval_condition(atom.text, bars, i);
      // The first atom has nothing to its left, so its connector is ignored, even an "or".
      if (!seen) {
        current = v;
        seen = true;
      } else if (atom.connector == ConditionConnector::kAnd) {
        current = current && v;
      } else {
        any = any || current;
        current = v;
      }
    }
  }
  // Without `seen`, the result would rest on the initial values; it states that lines holding no
  // atoms never enter.
  return (any || current) && seen;
}

// One line is enough to exit. It signals when its fast average was at or above the slow one on the
// previous bar and is strictly below it now: fast 10, 9 against slow 10, 10 signals on the second
// bar.
bool should_exit_on_signal(std::span<const std::string> lines, Bars bars, std::size_t i) {
  if (i == 0) return false;
  for (const std::string& line : lines) {
    const auto pair = signal_exit_pair(signal_exit_text(line));
    if (!pair) continue;
    const MovingAverage average = moving_average(pair->first.kind);
    auto fast = [&](std::size_t k) { return average(bars, k, pair->first.period); };
    auto slow = [&](std::size_t k) { return average(bars, k, pair->second.period); };
    // Written as a negation so that NaN in either average also skips the line.
    if (!(fast(i - 1) >= slow(i - 1))) continue;
    if (fast(i) < slow(i)) return true;
  }
  return false;
}

// ---- Compiled form -----------------------------------------------------------

namespace detail {
namespace {

// Decides whether compile_rule interns a series and rule_bits fills the memo. A new kind counts as
// reading `a` unless it is excluded here.
bool uses_a(RuleKind kind) {
  return kind != RuleKind::kFalse && kind != RuleKind::kEngulfing && kind != RuleKind::kHammer &&
         kind != RuleKind::kDoji;
}

// A kind that reads b must be listed here, or rule_bits passes dense_bits a null b. Unlike uses_a,
// new kinds are left out by default.
bool uses_b(RuleKind kind) {
  return kind == RuleKind::kCrossAbove || kind == RuleKind::kCrossBelow ||
         kind == RuleKind::kPairLess || kind == RuleKind::kPairGreater;
}

// With a shared store, the rule's answers at every bar are taken from it,
// computed (once for all backtests) window by window as a backtest of its
// own would compute them.
CompiledRule compile_rule(const Rule& rule, SeriesCache& cache) {
  CompiledRule out{rule.kind, {}, {}, rule.level};
  if (uses_a(rule.kind)) out.a = cache.ref(cache.intern(rule.a));
  if (uses_b(rule.kind)) out.b = cache.ref(cache.intern(rule.b));
  if (cache.shared() != nullptr && rule.kind != RuleKind::kFalse) {
    // A memo reading a shared store knows every bar of its series.
    out.answers = cache.shared()->answers(rule_key(rule), [&](std::uint64_t* words) {
      rule_answers(rule, cache.bars(), out.a.value, out.b.value, words, 0,
                   (cache.bars().size() + kWindowBars - 1) / kWindowBars);
    });
  }
  return out;
}

}  // namespace

AnswerKey rule_key(const Rule& rule) {
  return AnswerKey{static_cast<std::uint8_t>(rule.kind), uses_a(rule.kind) ? rule.a : SeriesSpec{},
                   uses_b(rule.kind) ? rule.b : SeriesSpec{}, rule.level};
}

void rule_series(const Rule& rule, std::vector<SeriesSpec>& out) {
  if (uses_a(rule.kind)) out.push_back(rule.a);
  if (uses_b(rule.kind)) out.push_back(rule.b);
}

namespace {

// The kinds that need the memo filled from one bar earlier. The break rules are absent because
// their earlier value is a close, taken from the bars.
bool reads_previous_bar(RuleKind kind) {
  return kind == RuleKind::kLevelCrossAbove || kind == RuleKind::kLevelCrossBelow ||
         kind == RuleKind::kCrossAbove || kind == RuleKind::kCrossBelow ||
         kind == RuleKind::kPriceCrossAbove || kind == RuleKind::kPriceCrossBelow;
}

// Shifting a 64-bit value by 64 is undefined, so a full window is handled apart. A count of 3
// gives binary 111.
std::uint64_t window_mask(std::size_t count) {
  return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// Bits [first, first + count) of a bit set of every bar, as one window.
// REQUIRES: 1 <= count <= 64, first + count <= the bars the set covers.
std::uint64_t window_of(const std::uint64_t* words, std::size_t first, std::size_t count) {
  const std::size_t word = first >> 6;
  const std::size_t shift = first & 63;
  std::uint64_t v = words[word] >> shift;
  // For first 60 and count 10, the first word supplies bits 0 to 3 and the next word, shifted left
  // by 4, the rest. A zero shift must skip this, as it would shift by 64, and a window that ends
  // within the word must not read past the set.
  if (shift != 0 && shift + count > 64) v |= words[word + 1] << (64 - shift);
  return v & window_mask(count);
}

// The rule at every bar of the window, read from memo values that are all
// known (a and b indexed by bar; unused ones may be null).
template <RuleKind K>
std::uint64_t dense_bits(double level, Bars bars, const double* a, const double* b,
                         std::size_t first, std::size_t count) {
  std::uint64_t bits = 0;
  if constexpr (K == RuleKind::kCrossAbove || K == RuleKind::kCrossBelow ||
                K == RuleKind::kLevelCrossAbove || K == RuleKind::kLevelCrossBelow) {
    // Both bars compared without a branch, two bars per instruction: the
    // values are all known, so reading the current bar when the earlier one
    // already fails changes nothing but the time a mispredicted branch costs.
    // SSE2 comparisons are ordered, false for NaN like the scalar ones.
    // Without SSE2 the scalar loop below takes every bar.
    constexpr bool kAbove = K == RuleKind::kCrossAbove || K == RuleKind::kLevelCrossAbove;
    constexpr bool kLevel = K == RuleKind::kLevelCrossAbove || K == RuleKind::kLevelCrossBelow;
    // Bar 0 has no earlier bar: its bit stays 0, and i - 1 never wraps.
    std::size_t j = first == 0 ? 1 : 0;
#if defined(__SSE2__)
    // The right-hand side for bars k and k + 1: the level in both lanes, or two values of b.
    const auto other = [&](std::size_t k) {
      if constexpr (kLevel) {
        return _mm_set1_pd(level);
      } else {
        return _mm_loadu_pd(b + k);
      }
    };
    for (; j + 2 <= count; j += 2) {
      const std::size_t i = first + j;
      // Loads are unaligned because the one at i - 1 and the one at i cannot both fall on a
      // 16-byte boundary.
      const __m128d earlier = kAbove ? _mm_cmple_pd(_mm_loadu_pd(a + i - 1), other(i - 1))
                                     : _mm_cmpge_pd(_mm_loadu_pd(a + i - 1), other(i - 1));
      const __m128d now = kAbove ? _mm_cmpgt_pd(_mm_loadu_pd(a + i), other(i))
                                 : _mm_cmplt_pd(_mm_loadu_pd(a + i), other(i));
      // The mask has one bit per lane, lowest lane first, so the shift puts bars i and i + 1 at
      // bits j and j + 1.
      bits |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_and_pd(earlier, now))) << j;
    }
#endif
    // Takes the bar left over from the pairs: for first 0 and count 64, the pairs cover bars 1 to
    // 62 and this loop bar 63.
    for (; j < count; ++j) {
      const std::size_t i = first + j;
      const double prev_other = kLevel ? level : b[i - 1];
      const double now_other = kLevel ? level : b[i];
      const bool earlier = kAbove ? a[i - 1] <= prev_other : a[i - 1] >= prev_other;
      const bool now = kAbove ? a[i] > now_other : a[i] < now_other;
      bits |= (static_cast<std::uint64_t>(earlier) & static_cast<std::uint64_t>(now)) << j;
    }
  } else {
    // The other kinds share decide with the text path, with the kind fixed at compile time; its
    // own bar 0 test covers the price crossings.
    auto sa = [a](std::size_t k) { return a[k]; };
    auto sb = [b](std::size_t k) { return b[k]; };
    for (std::size_t j = 0; j < count; ++j)
      bits |= std::uint64_t{decide(K, level, bars, first + j, sa, sb)} << j;
  }
  return bits;
}

// Bits of the window [first, first + count) where the rule holds, among the
// bars of `need`. A rule needed at few bars reads the memo bar by bar, as
// the bars come; otherwise the memo is filled over the whole window (and the
// bar before it, for crossings) and the rule read in one loop.
std::uint64_t rule_bits(const CompiledRule& r, SeriesCache& cache, std::size_t first,
                        std::size_t count, std::uint64_t need) {
  if (need == 0 || r.kind == RuleKind::kFalse) return 0;
  // Stored answers cover every bar, so they are cut to the window and to the bars asked for.
  if (r.answers != nullptr) return window_of(r.answers, first, count) & need;
  const Bars bars = cache.bars();
  const double* a = nullptr;
  const double* b = nullptr;
  if (uses_a(r.kind)) {
    // For 64 bars, up to 15 needed ones are read singly; from 16 on the whole window is filled.
    // Kinds without a series skip this choice, as they have no memo to fill.
    if (static_cast<std::size_t>(std::popcount(need)) * 4 < count) {
      std::uint64_t bits = 0;
      // `rest & (rest - 1)` clears the lowest set bit, so the loop runs once per needed bar, in
      // ascending order.
      for (std::uint64_t rest = need; rest != 0; rest &= rest - 1) {
        const auto j = static_cast<std::size_t>(std::countr_zero(rest));
        auto sa = [&](std::size_t k) { return cache.at(r.a, k); };
        // Never called for kinds that do not read b, whose reference is only a default one.
        auto sb = [&](std::size_t k) { return cache.at(r.b, k); };
        if (decide(r.kind, r.level, bars, first + j, sa, sb)) bits |= std::uint64_t{1} << j;
      }
      return bits;
    }
    // A crossing at the window's first bar compares with the bar before it: first 128 and count 64
    // fill bars 127 to 191, 65 values.
    const std::size_t lo = reads_previous_bar(r.kind) && first > 0 ? first - 1 : first;
    a = cache.values(r.a.slot, lo, first + count - lo);
    if (uses_b(r.kind)) b = cache.values(r.b.slot, lo, first + count - lo);
  }
  std::uint64_t bits = 0;
  switch (r.kind) {
// Turns the runtime kind into a template argument, so the loop runs without a dispatch per bar. A
// new RuleKind needs a line below, otherwise its bits stay 0.
#define LORVIC_DENSE(K)                                                \
  case RuleKind::K:                                                    \
    bits = dense_bits<RuleKind::K>(r.level, bars, a, b, first, count); \
    break;
    LORVIC_DENSE(kFalse)
    LORVIC_DENSE(kLevelCrossAbove)
    LORVIC_DENSE(kLevelCrossBelow)
    LORVIC_DENSE(kCrossAbove)
    LORVIC_DENSE(kCrossBelow)
    LORVIC_DENSE(kPriceCrossAbove)
    LORVIC_DENSE(kPriceCrossBelow)
    LORVIC_DENSE(kPairLess)
    LORVIC_DENSE(kPairGreater)
    LORVIC_DENSE(kLess)
    LORVIC_DENSE(kGreater)
    LORVIC_DENSE(kCloseAbove)
    LORVIC_DENSE(kCloseBelow)
    LORVIC_DENSE(kVolumeAbove)
    LORVIC_DENSE(kVolumeBelow)
    LORVIC_DENSE(kBreakUp)
    LORVIC_DENSE(kBreakDown)
    LORVIC_DENSE(kEngulfing)
    LORVIC_DENSE(kHammer)
    LORVIC_DENSE(kDoji)
#undef LORVIC_DENSE
  }
  // The dense loop answers the whole window, while callers rely on getting no bit outside `need`.
  return bits & need;
}

// The rule at every bar, a window of 64 bars per word, as dense_bits reads
// it from whole series.
template <RuleKind K>
void dense_answers(double level, Bars bars, const double* a, const double* b, std::uint64_t* words,
                   std::size_t first_word, std::size_t end_word) {
  const std::size_t n = bars.size();
  for (std::size_t w = first_word; w < end_word; ++w) {
    const std::size_t first = w * kWindowBars;
    const std::size_t count = std::min(kWindowBars, n - first);
    words[w] = dense_bits<K>(level, bars, a, b, first, count) & window_mask(count);
  }
}

// Reads a lower-cased atom at a time: f(connector, lowered, external).
template <class F>
void for_each_lowered_atom(std::string_view line, std::string& buffer, std::string& lowered, F f) {
  for_each_atom(line, buffer, [&](ConditionConnector connector, std::string_view atom) {
    lowered.assign(leading_connector(atom).second);
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    f(connector, std::string_view(lowered), has(lowered, "external("));
  });
}

}  // namespace

void rule_answers(const Rule& rule, Bars bars, const double* a, const double* b,
                  std::uint64_t* words, std::size_t first, std::size_t end) {
  switch (rule.kind) {
#define LORVIC_ANSWERS(K)                                                  \
  case RuleKind::K:                                                        \
    dense_answers<RuleKind::K>(rule.level, bars, a, b, words, first, end); \
    break;
    LORVIC_ANSWERS(kFalse)
    LORVIC_ANSWERS(kLevelCrossAbove)
    LORVIC_ANSWERS(kLevelCrossBelow)
    LORVIC_ANSWERS(kCrossAbove)
    LORVIC_ANSWERS(kCrossBelow)
    LORVIC_ANSWERS(kPriceCrossAbove)
    LORVIC_ANSWERS(kPriceCrossBelow)
    LORVIC_ANSWERS(kPairLess)
    LORVIC_ANSWERS(kPairGreater)
    LORVIC_ANSWERS(kLess)
    LORVIC_ANSWERS(kGreater)
    LORVIC_ANSWERS(kCloseAbove)
    LORVIC_ANSWERS(kCloseBelow)
    LORVIC_ANSWERS(kVolumeAbove)
    LORVIC_ANSWERS(kVolumeBelow)
    LORVIC_ANSWERS(kBreakUp)
    LORVIC_ANSWERS(kBreakDown)
    LORVIC_ANSWERS(kEngulfing)
    LORVIC_ANSWERS(kHammer)
    LORVIC_ANSWERS(kDoji)
#undef LORVIC_ANSWERS
  }
}

void crossing_answers(const double* a, const double* b, std::size_t n, std::uint64_t* above,
                      std::uint64_t* below, std::size_t first_word, std::size_t end_word) {
  // The comparisons of dense_bits for both directions, each pair of bars
  // loaded once (ordered comparisons: false for NaN, as the scalar ones).
  for (std::size_t word = first_word; word < end_word; ++word) {
    const std::size_t first = word * kWindowBars;
    const std::size_t count = std::min(kWindowBars, n - first);
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    std::size_t j = first == 0 ? 1 : 0;
#if defined(__SSE2__)
    for (; j + 2 <= count; j += 2) {
      const std::size_t i = first + j;
      const __m128d a0 = _mm_loadu_pd(a + i - 1);
      const __m128d b0 = _mm_loadu_pd(b + i - 1);
      const __m128d a1 = _mm_loadu_pd(a + i);
      const __m128d b1 = _mm_loadu_pd(b + i);
      up |= static_cast<std::uint64_t>(
                _mm_movemask_pd(_mm_and_pd(_mm_cmple_pd(a0, b0), _mm_cmpgt_pd(a1, b1))))
            << j;
      down |= static_cast<std::uint64_t>(
                  _mm_movemask_pd(_mm_and_pd(_mm_cmpge_pd(a0, b0), _mm_cmplt_pd(a1, b1))))
              << j;
    }
#endif
    for (; j < count; ++j) {
      const std::size_t i = first + j;
      up |= (static_cast<std::uint64_t>(a[i - 1] <= b[i - 1]) &
             static_cast<std::uint64_t>(a[i] > b[i]))
            << j;
      down |= (static_cast<std::uint64_t>(a[i - 1] >= b[i - 1]) &
               static_cast<std::uint64_t>(a[i] < b[i]))
              << j;
    }
    above[word] = up & window_mask(count);
    below[word] = down & window_mask(count);
  }
}

void line_rules(std::string_view line, std::vector<LineRule>& out) {
  std::string buffer;
  std::string lowered;
  for_each_lowered_atom(
      line, buffer, lowered,
      [&](ConditionConnector connector, std::string_view atom, bool external) {
        out.push_back(LineRule{connector, external ? Rule{} : resolve_atom(atom, true)});
      });
}

std::optional<Rule> line_signal_rule(std::string_view line) {
  const auto pair = signal_exit_pair(signal_exit_text(line));
  if (!pair) return std::nullopt;
  return Rule{RuleKind::kCrossBelow, pair->first, pair->second, 0.0};
}

CompiledList::CompiledList(std::span<const std::string> lines, SeriesCache& cache,
                           std::size_t lowest_bar) {
  if (lines.empty()) return;
  atoms_.reserve(4);
  std::string buffer;
  std::string lowered;
  for (const std::string& line : lines) {
    for_each_lowered_atom(line, buffer, lowered,
                          [&](ConditionConnector connector, std::string_view atom, bool external) {
                            Atom compiled;
                            compiled.connector = connector;
                            if (!external) {
                              // Bar 0 differs only where a crossing of two averages decided the
                              // later bars: every other row reads the same on every bar.
                              const Rule later = resolve_atom(atom, true);
                              compiled.later_bars = compile_rule(later, cache);
                              compiled.first_bar = compiled.later_bars;
                              if (lowest_bar == 0 && (later.kind == RuleKind::kCrossAbove ||
                                                      later.kind == RuleKind::kCrossBelow)) {
                                compiled.own_first_bar = true;
                                compiled.first_bar = compile_rule(resolve_atom(atom, false), cache);
                              }
                            }
                            atoms_.push_back(compiled);
                          });
  }
}

std::uint64_t CompiledList::holds(SeriesCache& cache, std::size_t first, std::size_t count) const {
  if (atoms_.empty()) return 0;
  // Per bar: `group` is the and-group being built, `any` the or of the
  // finished ones. An atom is evaluated only where it can change the
  // result: where its and-group still holds and no earlier group held.
  const std::uint64_t full = window_mask(count);
  // For "a or b" with a at 0101 and b at 0011, `any` becomes 0101, the new group starts as 1010, b
  // leaves 0010 of it, and the result is 0111.
  std::uint64_t any = 0;
  std::uint64_t group = full;
  for (std::size_t k = 0; k < atoms_.size(); ++k) {
    const Atom& atom = atoms_[k];
    // The first atom's connector is ignored, as in should_enter.
    if (k > 0 && atom.connector == ConditionConnector::kOr) {
      any |= group;
      group = full & ~any;
    }
    // Not a break: a later "or" can still open a new group.
    if (group == 0) continue;
    std::uint64_t v = 0;
    if (first == 0 && atom.own_first_bar) {
      // Bar 0 is asked of its own row as a window of one bar, and the remaining bars of the usual
      // row, with bit 0 removed from its need.
      v = rule_bits(atom.first_bar, cache, 0, 1, group & 1) |
          rule_bits(atom.later_bars, cache, 0, count, group & ~std::uint64_t{1});
    } else {
      v = rule_bits(atom.later_bars, cache, first, count, group);
    }
    group &= v;
  }
  return any | group;
}

bool CompiledList::answer_atoms(std::vector<AnswerAtom>& out) const {
  out.clear();
  for (std::size_t k = 0; k < atoms_.size(); ++k) {
    const Atom& atom = atoms_[k];
    const CompiledRule& rule = atom.later_bars;
    if (atom.own_first_bar || (rule.kind != RuleKind::kFalse && rule.answers == nullptr))
      return false;
    out.push_back(AnswerAtom{k > 0 && atom.connector == ConditionConnector::kOr,
                             rule.kind == RuleKind::kFalse ? nullptr : rule.answers});
  }
  return true;
}

// Parses each line once with the helpers should_exit_on_signal uses at every call; lines that can
// never signal take no slot.
CompiledSignalExit::CompiledSignalExit(std::span<const std::string> lines, SeriesCache& cache) {
  for (const std::string& line : lines) {
    const auto pair = signal_exit_pair(signal_exit_text(line));
    if (!pair) continue;
    // The slots are interned even when shared answers exist, though `holds` reads them only when
    // `answers` is null.
    AverageSlots slots{cache.intern(pair->first), cache.intern(pair->second), nullptr};
    // The same answers as a crossing rule of the pair.
    if (cache.shared() != nullptr)
      slots.answers =
          compile_rule(Rule{RuleKind::kCrossBelow, pair->first, pair->second, 0.0}, cache).answers;
    pairs_.push_back(slots);
  }
}

bool CompiledSignalExit::answer_pairs(std::vector<const std::uint64_t*>& out) const {
  out.clear();
  for (const AverageSlots& p : pairs_) {
    if (p.answers == nullptr) return false;
    out.push_back(p.answers);
  }
  return true;
}

std::uint64_t CompiledSignalExit::holds(SeriesCache& cache, std::size_t first,
                                        std::size_t count) const {
  const std::uint64_t full = window_mask(count);
  std::uint64_t out = 0;
  // Bar 0 has no previous bar and never signals.
  const std::size_t lo = first > 0 ? first - 1 : 0;
  for (const AverageSlots& p : pairs_) {
    // Once every bar signals, further lines cannot add anything.
    if (out == full) break;
    if (p.answers != nullptr) {
      // Bit 0 of these answers is clear for bar 0, since a crossing needs an earlier bar, so no
      // extra mask is needed.
      out |= window_of(p.answers, first, count);
      continue;
    }
    // The fast average crossing below the slow one.
    out |= dense_bits<RuleKind::kCrossBelow>(
        0.0, cache.bars(), cache.values(p.fast, lo, first + count - lo),
        cache.values(p.slow, lo, first + count - lo), first, count);
  }
  return out;
}

}  // namespace detail
}  // namespace lorvic
