// Condition atoms: splitting lines, the table of atom forms, evaluation from
// text, and the compiled form the backtest uses.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "cpu_compiled.h"
#include "lorvic_cuda_engine/cpu.h"
#include "text_util.h"

namespace lorvic {
namespace {

using detail::Rule;
using detail::RuleKind;
using detail::SeriesKind;
using detail::SeriesSpec;

// Absolute floor of about 2.2e-16 below which a candle's range or body counts as zero. `hammer`
// and `doji` both test against it, so a bar with high equal to low matches neither.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// A plain substring test with no word boundaries: "wma" is found inside "vwma". The order of the
// rows in `resolve_atom` and their extra guards depend on this.
bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Matches the whole word in any letter case. `connector` is written only on a match, so after a
// false result the caller's value still stands.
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

// For kinds that take no real-valued parameters. The three doubles are set to positive zero, so
// equal requests stay bit-identical and `same_series` lets them share one memo slot.
SeriesSpec series(SeriesKind kind, std::uint64_t p1 = 0, std::uint64_t p2 = 0,
                  std::uint64_t p3 = 0) {
  return SeriesSpec{kind, p1, p2, p3, 0.0, 0.0, 0.0};
}

// For bands and channels: `k` is the width, and the unused fields are zero for the same reason as
// in `series`.
SeriesSpec band_series(SeriesKind kind, std::uint64_t period, double k) {
  return SeriesSpec{kind, period, 0, 0, k, 0.0, 0.0};
}

// The fallback applies only when the name has no period in the text; a period that is found is
// taken as it stands, without a range check.
std::uint64_t first_period_or(std::string_view text, std::string_view name,
                              std::uint64_t fallback) {
  const std::vector<std::uint64_t> periods = periods_in(text, name);
  return periods.empty() ? fallback : periods.front();
}

// The moving averages that have crossing and pair forms, in the names the
// atoms use.
struct MaName {
  // Lower case, because it is searched for in text that has already been lower-cased.
  std::string_view name;
  SeriesKind kind;
};

// Two periods of `name(` as fast and slow: a crossing or a pair of that
// average; nothing when fewer than two are written.
std::optional<Rule> two_period_rule(std::string_view text, const MaName& ma, RuleKind kind) {
  const std::vector<std::uint64_t> periods = periods_in(text, ma.name);
  // Returning nothing is not a false answer: it lets `resolve_atom` go on to its later rows.
  if (periods.size() < 2) return std::nullopt;
  // The periods keep the order in which they were found and are not sorted by size: {50, 20} makes
  // `a` the 50-period average and `b` the 20-period one, so swapping them reverses the meaning of
  // a crossing.
  return Rule{kind, series(ma.kind, periods[0]), series(ma.kind, periods[1]), 0.0};
}

// The close is the other side of the crossing, so only `a` is filled. A period is required here,
// whereas the "price >" and "price <" rows fall back to a default.
std::optional<Rule> price_cross_rule(std::string_view text, const MaName& ma, bool above) {
  const std::vector<std::uint64_t> periods = periods_in(text, ma.name);
  if (periods.empty()) return std::nullopt;
  return Rule{above ? RuleKind::kPriceCrossAbove : RuleKind::kPriceCrossBelow,
              series(ma.kind, periods[0]), SeriesSpec{}, 0.0};
}

// Gives `should_exit_on_signal` the indicator function for a kind, so that one loop serves all
// averages.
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
    // Takes kVwma and also any kind that is not an average, so callers must pass only kinds listed
    // in `kSignalKinds`. A new average there needs its own case here.
    default:
      return &vwma;
  }
}

// The opposite-crossing kinds of a signal exit, in the order they are tried.
constexpr MaName kSignalKinds[] = {
    {"sma", SeriesKind::kSma},   {"ema", SeriesKind::kEma}, {"rma", SeriesKind::kRma},
    {"wma", SeriesKind::kWma},   {"hma", SeriesKind::kHma}, {"alma", SeriesKind::kAlma},
    {"vwma", SeriesKind::kVwma},
};

// The signal-exit line as it is matched: leading "and " repetitions, then
// "or " repetitions removed (exact lower-case forms, no trimming), then
// lower-cased.
std::string signal_exit_text(std::string_view line) {
  while (line.starts_with("and ")) line.remove_prefix(4);
  while (line.starts_with("or ")) line.remove_prefix(3);
  // Lower-casing comes last, so "AND sma(5)..." keeps its prefix, and "or and x" becomes "and x"
  // because the "and " loop has already run. Matching is by substring, so a leftover prefix does
  // not keep a line from being recognised.
  return text::to_lower_ascii(line);
}

// The moving-average kind that decides a signal-exit line on bars after the
// first, with its two periods; nothing when the line never signals.
std::optional<std::pair<SeriesSpec, SeriesSpec>> signal_exit_pair(std::string_view lowered) {
  const bool above = has(lowered, "crosses above");
  if (has(lowered, "external(") && (above || has(lowered, "crosses below"))) return std::nullopt;
  // The exit is the opposite of an upward crossing, so a line that has only "crosses below", or no
  // crossing at all, gives no signal.
  if (!above) return std::nullopt;
  for (const MaName& kind : kSignalKinds) {
    // "wma" is part of "vwma" and comes earlier in the list. Without this skip, a vwma line could
    // be tried as a wma line.
    if (kind.kind == SeriesKind::kWma && has(lowered, "vwma")) continue;
    if (!has(lowered, kind.name)) continue;
    const std::vector<std::uint64_t> periods = periods_in(lowered, kind.name);
    // Too few periods moves on to the next kind instead of ending the search. "price crosses above
    // ema(20)" has one period, matches no kind and so yields nothing.
    if (periods.size() < 2) continue;
    return std::pair{series(kind.kind, periods[0]), series(kind.kind, periods[1])};
  }
  return std::nullopt;
}

// A falling bar followed by a rising bar whose body covers the first one, with touching edges
// allowed: open 10, close 8, then open 8, close 10 qualifies.
bool engulfing(Bars bars, std::size_t i) {
  // Bar 0 has no predecessor, and `i - 1` would wrap to a huge index.
  if (i == 0) return false;
  const Bar& p = bars[i - 1];
  const Bar& c = bars[i];
  return p.open > p.close && c.open < c.close && p.close >= c.open && c.close >= p.open;
}

// The lower shadow must be at least twice the body and the upper shadow no longer than the body.
// Open 10, close 11, low 8, high 11.5 gives body 1, lower shadow 2 and upper shadow 0.5, which
// qualifies.
bool hammer(const Bar& b) {
  const double range = b.high - b.low;
  const double body = std::abs(b.close - b.open);
  return range > kEpsilon && body > kEpsilon && std::min(b.open, b.close) - b.low >= 2.0 * body &&
         body >= b.high - std::max(b.open, b.close);
}

bool doji(const Bar& b) {
  const double range = b.high - b.low;
  // The body may be at most a tenth of the range: with high 110 and low 100, up to 1. Without the
  // range test a flat bar would pass as 0 <= 0.
  return range > kEpsilon && std::abs(b.close - b.open) <= 0.1 * range;
}

double previous_close(Bars bars, std::size_t i) {
  // On bar 0 the bar stands in as its own predecessor, so a break up or down there is false
  // whenever the ATR distance is zero or more.
  return i == 0 ? bars[0].close : bars[i - 1].close;
}

}  // namespace

// ---- Splitting -----------------------------------------------------------

std::pair<ConditionConnector, std::string_view> leading_connector(std::string_view text) {
  // Strips at most one connector, and only in three spellings each; "oR " is left in the text.
  // Trimming first means a bare "or" has no space after it and is returned as text, not as a
  // connector.
  const std::string_view t = text::trim(text);
  if (t.size() >= 3 && (t.starts_with("or ") || t.starts_with("OR ") || t.starts_with("Or "))) {
    return {ConditionConnector::kOr, text::trim(t.substr(3))};
  }
  if (t.size() >= 4 && (t.starts_with("and ") || t.starts_with("AND ") || t.starts_with("And "))) {
    return {ConditionConnector::kAnd, text::trim(t.substr(4))};
  }
  // Text without a connector counts as joined by "and".
  return {ConditionConnector::kAnd, t};
}

std::string normalize_condition_atom(std::string_view text) {
  std::string_view t = text::trim(text);
  // Peels one enclosing pair per pass, so "((x))" becomes "x" after two passes. Text that merely
  // starts with "(" and ends with ")" must not lose them, which the scan below decides.
  while (t.size() >= 2 && t.front() == '(' && t.back() == ')') {
    int depth = 0;
    bool encloses = true;
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (t[k] == '(') {
        ++depth;
      } else if (t[k] == ')') {
        --depth;
        // Depth zero before the last character means the first parenthesis closes early: in "(a) >
        // (b)" that happens after "a", so the outer characters are not a pair.
        if (depth == 0 && k + 1 < t.size()) {
          encloses = false;
          break;
        }
      }
    }
    // A nonzero depth means unbalanced text such as "((a)", which is kept unchanged.
    if (!encloses || depth != 0) break;
    // Trimming again lets "( (x) )" show its inner pair to the next pass.
    t = text::trim(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

std::vector<ConditionAtom> condition_atoms(std::string_view line) {
  const auto [leading, rest] = leading_connector(line);
  // The connector that opens a line joins its first atom to the last atom of the line before,
  // because `should_enter` runs through all lines as one sequence.
  ConditionConnector pending = leading;
  std::vector<ConditionAtom> atoms;
  std::string buffer;
  auto flush = [&] {
    // Repeated connector words add no empty atoms, and the last one wins: in "a and or b", `b` is
    // joined by "or".
    if (buffer.empty()) return;
    atoms.push_back(ConditionAtom{pending, normalize_condition_atom(buffer)});
    buffer.clear();
  };
  for (std::string_view word : text::split_whitespace(rest)) {
    ConditionConnector connector = ConditionConnector::kAnd;
    if (is_connector_word(word, connector)) {
      // The finished atom must be stored before `pending` changes, or it would receive the
      // connector that follows it instead of the one before it.
      flush();
      pending = connector;
      continue;
    }
    // Words are rejoined with single spaces, so irregular spacing in a line cannot hide phrases
    // such as "crosses above" or "price > ema" from the table.
    if (!buffer.empty()) buffer.push_back(' ');
    buffer.append(word);
  }
  // The last atom has no connector after it to trigger the flush.
  flush();
  return atoms;
}

// ---- The table of atom forms -----------------------------------------------

namespace detail {

bool same_series(const SeriesSpec& a, const SeriesSpec& b) {
  // The doubles are compared by bits, not by value. A NaN parameter then equals itself and finds
  // its slot again, while 0.0 and -0.0 stay separate, since an indicator might tell them apart.
  return a.kind == b.kind && a.p1 == b.p1 && a.p2 == b.p2 && a.p3 == b.p3 &&
         std::bit_cast<std::uint64_t>(a.x1) == std::bit_cast<std::uint64_t>(b.x1) &&
         std::bit_cast<std::uint64_t>(a.x2) == std::bit_cast<std::uint64_t>(b.x2) &&
         std::bit_cast<std::uint64_t>(a.x3) == std::bit_cast<std::uint64_t>(b.x3);
}

// The reference dispatch: the text path reads its values here, and the memo uses it for single
// bars and for kinds without a run form. A new kind needs a case here first.
double series_value(const SeriesSpec& s, Bars bars, std::size_t i) {
  switch (s.kind) {
    case SeriesKind::kSma:
      return sma(bars, i, s.p1);
    case SeriesKind::kEma:
      return ema(bars, i, s.p1);
    case SeriesKind::kRma:
      return rma(bars, i, s.p1);
    case SeriesKind::kWma:
      return wma(bars, i, s.p1);
    case SeriesKind::kHma:
      return hma(bars, i, s.p1);
    case SeriesKind::kAlma:
      return alma(bars, i, s.p1);
    case SeriesKind::kVwma:
      return vwma(bars, i, s.p1);
    case SeriesKind::kVwap:
      return vwap(bars, i);
    case SeriesKind::kVolumeSma:
      return volume_sma(bars, i, s.p1);
    case SeriesKind::kRsi:
      return rsi(bars, i, s.p1);
    case SeriesKind::kStochasticK:
      return stochastic_k(bars, i, s.p1);
    case SeriesKind::kWilliamsR:
      return williams_r(bars, i, s.p1);
    case SeriesKind::kCci:
      return cci(bars, i, s.p1);
    case SeriesKind::kRoc:
      return roc(bars, i, s.p1);
    case SeriesKind::kCmo:
      return cmo(bars, i, s.p1);
    case SeriesKind::kMfi:
      return mfi(bars, i, s.p1);
    case SeriesKind::kObv:
      return obv(bars, i);
    case SeriesKind::kPriceChange:
      return price_change(bars, i, s.p1);
    case SeriesKind::kCloseZscore:
      return close_zscore(bars, i, s.p1);
    case SeriesKind::kAtr:
      return atr(bars, i, s.p1);
    case SeriesKind::kAdx:
      return adx(bars, i, s.p1, s.p2);
    case SeriesKind::kPlusDi:
      return directional_index(bars, i, s.p1, s.p2, true);
    case SeriesKind::kMinusDi:
      return directional_index(bars, i, s.p1, s.p2, false);
    case SeriesKind::kBollingerUpper:
      // In the band, channel and envelope calls the flag selects the lower side: false for upper,
      // true for lower.
      return bollinger_band(bars, i, s.p1, false, s.x1);
    case SeriesKind::kBollingerLower:
      return bollinger_band(bars, i, s.p1, true, s.x1);
    case SeriesKind::kKeltnerUpper:
      return keltner_channel(bars, i, s.p1, false, s.x1);
    case SeriesKind::kKeltnerLower:
      return keltner_channel(bars, i, s.p1, true, s.x1);
    case SeriesKind::kSupertrendUpper:
      return supertrend_envelope(bars, i, s.p1, false, s.x1);
    case SeriesKind::kSupertrendLower:
      return supertrend_envelope(bars, i, s.p1, true, s.x1);
    case SeriesKind::kDonchianHigh:
      return donchian_high(bars, i, s.p1);
    case SeriesKind::kDonchianLow:
      return donchian_low(bars, i, s.p1);
    case SeriesKind::kParabolicSar:
      return parabolic_sar(bars, i, s.x1, s.x2, s.x3);
    case SeriesKind::kLinreg:
      return linreg(bars, i, s.p1, s.p2);
    case SeriesKind::kMacdLine:
      return macd_line(bars, i, s.p1, s.p2);
    case SeriesKind::kMacdSignal:
      return macd_signal_line(bars, i, s.p1, s.p2, s.p3);
  }
  // Reached only by a kind without a case. NaN makes each comparison in `decide` false, so a rule
  // on such a series does not hold.
  return std::numeric_limits<double>::quiet_NaN();
}

// Rows are tried from top to bottom and the first that yields a rule wins; a row whose name
// matches but whose periods are missing falls through. "ema(9) crosses above ema(21)" becomes
// kCrossAbove with 9 and 21 on later bars, but on bar 0 it passes all rows and ends as kFalse.
// Moving a row can therefore change what existing text means.
Rule resolve_atom(std::string_view t, bool later_bar) {
  const bool above = has(t, "crosses above");
  const bool below = has(t, "crosses below");
  const bool lt = has(t, "<");
  const bool gt = has(t, ">");
  const bool compares = lt || gt;
  // Guards the wma rows, since a search for "wma" also succeeds on "vwma".
  const bool vwma_named = has(t, "vwma");

  // Comparator families.
  auto threshold = [&](SeriesSpec s, double fallback) {
    // Greater is checked first here, while `pair` and `price` check less first. The difference
    // shows only in text that contains both signs. The fallback level is used when the text has no
    // number.
    return Rule{gt ? RuleKind::kGreater : RuleKind::kLess, s, SeriesSpec{},
                last_number(t).value_or(fallback)};
  };
  auto pair = [&](SeriesSpec x, SeriesSpec y) {
    return Rule{lt ? RuleKind::kPairLess : RuleKind::kPairGreater, x, y, 0.0};
  };
  auto price = [&](SeriesSpec line) {
    return Rule{lt ? RuleKind::kCloseBelow : RuleKind::kCloseAbove, line, SeriesSpec{}, 0.0};
  };
  auto price_guard = [&](std::string_view name) {
    // The name must directly follow the sign and one space, so "price > wma" is not found in
    // "price > vwma" and these rows need no vwma guard.
    return has(t, std::string("price > ").append(name)) ||
           has(t, std::string("price < ").append(name));
  };

  constexpr MaName kSma{"sma", SeriesKind::kSma};
  constexpr MaName kEma{"ema", SeriesKind::kEma};
  constexpr MaName kRma{"rma", SeriesKind::kRma};
  constexpr MaName kWma{"wma", SeriesKind::kWma};
  constexpr MaName kHma{"hma", SeriesKind::kHma};
  constexpr MaName kAlma{"alma", SeriesKind::kAlma};
  constexpr MaName kVwma{"vwma", SeriesKind::kVwma};

  // Crossing of two periods of one average: needs a previous bar.
  auto ma_cross = [&](const MaName& ma, bool up) -> std::optional<Rule> {
    // Bar 0 yields no rule rather than a false one, so a later row may still decide it. This is
    // the one place where the result depends on `later_bar`.
    if (!later_bar) return std::nullopt;
    return two_period_rule(t, ma, up ? RuleKind::kCrossAbove : RuleKind::kCrossBelow);
  };
  auto pair_rule = [&](const MaName& ma) {
    return two_period_rule(t, ma, lt ? RuleKind::kPairLess : RuleKind::kPairGreater);
  };

  // 1-2: rsi against a constant level.
  if (has(t, "rsi") && (above || below)) {
    // Unlike the average crossings, this row also matches on bar 0, where `decide` answers false
    // by itself. If both phrases occur, "above" wins.
    return Rule{above ? RuleKind::kLevelCrossAbove : RuleKind::kLevelCrossBelow,
                series(SeriesKind::kRsi, first_period_or(t, "rsi", 14)), SeriesSpec{},
                last_number(t).value_or(35.0)};
  }
  // 3-8
  for (const MaName& ma : {kSma, kEma, kRma}) {
    // Needs two periods, so "price crosses above ema(20)" passes through here and is taken by its
    // own row further down.
    if (has(t, ma.name) && above)
      if (auto r = ma_cross(ma, true)) return *r;
    if (has(t, ma.name) && below)
      if (auto r = ma_cross(ma, false)) return *r;
  }
  // 9-14
  if (has(t, "price crosses above ema"))
    if (auto r = price_cross_rule(t, kEma, true)) return *r;
  if (has(t, "price crosses below ema"))
    if (auto r = price_cross_rule(t, kEma, false)) return *r;
  if (has(t, "price crosses above rma"))
    if (auto r = price_cross_rule(t, kRma, true)) return *r;
  if (has(t, "price crosses below rma"))
    if (auto r = price_cross_rule(t, kRma, false)) return *r;
  if (has(t, "price crosses above wma") && !vwma_named)
    if (auto r = price_cross_rule(t, kWma, true)) return *r;
  if (has(t, "price crosses below wma") && !vwma_named)
    if (auto r = price_cross_rule(t, kWma, false)) return *r;
  // 15
  if (has(t, "wma") && !vwma_named && above)
    if (auto r = ma_cross(kWma, true)) return *r;
  // 16-19
  if (has(t, "price crosses above sma"))
    if (auto r = price_cross_rule(t, kSma, true)) return *r;
  if (has(t, "price crosses below sma"))
    if (auto r = price_cross_rule(t, kSma, false)) return *r;
  if (has(t, "price crosses above hma"))
    if (auto r = price_cross_rule(t, kHma, true)) return *r;
  if (has(t, "price crosses below hma"))
    if (auto r = price_cross_rule(t, kHma, false)) return *r;
  // 20
  if (has(t, "wma") && !vwma_named && below)
    if (auto r = ma_cross(kWma, false)) return *r;
  // 21-24
  for (const MaName& ma : {kHma, kAlma}) {
    // The hma price crossings were tried earlier, so a price line with two hma periods keeps its
    // price form. For sma, ema and rma the order is the other way round, and the two-period
    // crossing wins.
    if (has(t, ma.name) && above)
      if (auto r = ma_cross(ma, true)) return *r;
    if (has(t, ma.name) && below)
      if (auto r = ma_cross(ma, false)) return *r;
  }
  // 25-26
  if (has(t, "price crosses above alma"))
    if (auto r = price_cross_rule(t, kAlma, true)) return *r;
  if (has(t, "price crosses below alma"))
    if (auto r = price_cross_rule(t, kAlma, false)) return *r;
  // 27-28
  if (has(t, "vwma") && above)
    if (auto r = ma_cross(kVwma, true)) return *r;
  if (has(t, "vwma") && below)
    if (auto r = ma_cross(kVwma, false)) return *r;
  // 29-30
  if (has(t, "price crosses above vwma"))
    if (auto r = price_cross_rule(t, kVwma, true)) return *r;
  if (has(t, "price crosses below vwma"))
    if (auto r = price_cross_rule(t, kVwma, false)) return *r;

  // 31-37: pairs of one average.
  if (compares) {
    // "ema(9) > ema(21)" becomes kPairGreater with 9 and 21. A comparison with a single period,
    // such as "price > ema(20)", falls through to the price rows.
    if (has(t, "ema"))
      if (auto r = pair_rule(kEma)) return *r;
    // Text with "crosses" is kept out of the sma pair, so an sma crossing that also has a
    // comparison sign is not read as a pair on bar 0, where its crossing row gives nothing.
    if (has(t, "sma") && !vwma_named && !has(t, "crosses"))
      if (auto r = pair_rule(kSma)) return *r;
    if (has(t, "rma"))
      if (auto r = pair_rule(kRma)) return *r;
    if (has(t, "wma") && !vwma_named)
      if (auto r = pair_rule(kWma)) return *r;
    if (has(t, "hma"))
      if (auto r = pair_rule(kHma)) return *r;
    if (has(t, "vwma"))
      if (auto r = pair_rule(kVwma)) return *r;
    if (has(t, "alma"))
      if (auto r = pair_rule(kAlma)) return *r;
  }

  // 38-49: oscillators against a level.
  if (compares) {
    // "rsi(14) < 30" becomes kLess on the 14-period series with level 30. From here on each family
    // brings its own default period and level.
    if (has(t, "rsi"))
      return threshold(series(SeriesKind::kRsi, first_period_or(t, "rsi", 14)), 35.0);
    if (has(t, "stoch"))
      return threshold(series(SeriesKind::kStochasticK, first_period_or(t, "stoch", 14)), 20.0);
    if (has(t, "cci"))
      return threshold(series(SeriesKind::kCci, first_period_or(t, "cci", 20)), -100.0);
    if (has(t, "roc"))
      return threshold(series(SeriesKind::kRoc, first_period_or(t, "roc", 12)), 0.0);
    if (has(t, "cmo"))
      return threshold(series(SeriesKind::kCmo, first_period_or(t, "cmo", 14)), 0.0);
    if (has(t, "change"))
      return threshold(series(SeriesKind::kPriceChange, first_period_or(t, "change", 1)), 0.0);
    if (has(t, "mom"))
      return threshold(series(SeriesKind::kPriceChange, first_period_or(t, "mom", 1)), 0.0);
    if (has(t, "wpr"))
      return threshold(series(SeriesKind::kWilliamsR, first_period_or(t, "wpr", 14)), -80.0);
    if (has(t, "dmi_plus") && has(t, "dmi_minus")) {
      // The arguments of "dmi_plus" set both sides; those written after "dmi_minus" are not read.
      const std::vector<std::uint64_t> args = indicator_args_in(t, "dmi_plus");
      const std::uint64_t p1 = args.empty() ? 14 : args[0];
      const std::uint64_t p2 = args.size() < 2 ? p1 : args[1];
      return pair(series(SeriesKind::kPlusDi, p1, p2), series(SeriesKind::kMinusDi, p1, p2));
    }
    if (has(t, "adx")) {
      const std::vector<std::uint64_t> args = indicator_args_in(t, "adx");
      const std::uint64_t p1 = args.empty() ? 14 : args[0];
      // A missing second argument copies the first: "adx(10)" uses 10 and 10, and no arguments
      // give 14 and 14.
      const std::uint64_t p2 = args.size() < 2 ? p1 : args[1];
      return threshold(series(SeriesKind::kAdx, p1, p2), 25.0);
    }
    if (has(t, "mfi"))
      return threshold(series(SeriesKind::kMfi, first_period_or(t, "mfi", 14)), 25.0);
    if (has(t, "obv")) return threshold(series(SeriesKind::kObv), 0.0);
  }

  // 50-51: MACD.
  if (has(t, "macd")) {
    const std::vector<std::uint64_t> args = indicator_args_in(t, "macd");
    // Each argument has its own default, so a single argument of 8 gives fast 8, slow 26 and, in
    // the signal form, 9.
    const std::uint64_t fast = args.size() > 0 ? args[0] : 12;
    const std::uint64_t slow = args.size() > 1 ? args[1] : 26;
    if (has(t, "signal")) {
      const std::uint64_t signal = args.size() > 2 ? args[2] : 9;
      // The signal form does not require a comparison sign; without "<" it tests line above
      // signal.
      return pair(series(SeriesKind::kMacdLine, fast, slow),
                  series(SeriesKind::kMacdSignal, fast, slow, signal));
    }
    if (compares) {
      return Rule{lt ? RuleKind::kLess : RuleKind::kGreater,
                  series(SeriesKind::kMacdLine, fast, slow), SeriesSpec{},
                  last_number(t).value_or(0.0)};
    }
  }

  // 52-58: close against an average.
  if (price_guard("ema")) return price(series(SeriesKind::kEma, first_period_or(t, "ema", 20)));
  // "price > rma(50)" lacks the second period that the pair row needs, so it arrives here and
  // tests the close against the 50-period average. Without a period, 20 is used.
  if (price_guard("rma")) return price(series(SeriesKind::kRma, first_period_or(t, "rma", 20)));
  if (price_guard("sma")) return price(series(SeriesKind::kSma, first_period_or(t, "sma", 20)));
  if (price_guard("vwma")) return price(series(SeriesKind::kVwma, first_period_or(t, "vwma", 20)));
  if (price_guard("wma")) return price(series(SeriesKind::kWma, first_period_or(t, "wma", 20)));
  if (price_guard("hma")) return price(series(SeriesKind::kHma, first_period_or(t, "hma", 20)));
  if (price_guard("alma")) return price(series(SeriesKind::kAlma, first_period_or(t, "alma", 20)));

  // 59: volume against its average.
  if (has(t, "volume > sma") || has(t, "volume < sma")) {
    return Rule{lt ? RuleKind::kVolumeBelow : RuleKind::kVolumeAbove,
                series(SeriesKind::kVolumeSma, volume_sma_period_in(t).value_or(20)), SeriesSpec{},
                0.0};
  }

  // 60-65: bands.
  struct Band {
    std::string_view name;
    SeriesKind kind;
    // This period and the width below are used together, when `band_args_in` finds no arguments;
    // otherwise both come from the text.
    std::uint64_t period;
    double k;
  };
  constexpr Band kBands[] = {
      {"bb_upper", SeriesKind::kBollingerUpper, 20, 2.0},
      {"bb_lower", SeriesKind::kBollingerLower, 20, 2.0},
      {"kc_upper", SeriesKind::kKeltnerUpper, 20, 1.5},
      {"kc_lower", SeriesKind::kKeltnerLower, 20, 1.5},
      {"supertrend_upper", SeriesKind::kSupertrendUpper, 10, 3.0},
      {"supertrend_lower", SeriesKind::kSupertrendLower, 10, 3.0},
  };
  for (const Band& band : kBands) {
    if (!price_guard(band.name)) continue;
    const auto args = band_args_in(t, band.name);
    return price(
        band_series(band.kind, args ? args->first : band.period, args ? args->second : band.k));
  }

  // 66-68
  if (price_guard("psar")) {
    // Start, increment and maximum are likewise replaced as a set.
    const std::array<double, 3> args =
        psar_args_in(t).value_or(std::array<double, 3>{0.02, 0.02, 0.2});
    return price(SeriesSpec{SeriesKind::kParabolicSar, 0, 0, 0, args[0], args[1], args[2]});
  }
  if (price_guard("linreg")) {
    const auto args = linreg_args_in(t).value_or(std::pair<std::uint64_t, std::uint64_t>{34, 0});
    return price(series(SeriesKind::kLinreg, args.first, args.second));
  }
  if (price_guard("vwap")) return price(series(SeriesKind::kVwap));

  // 69: a move beyond the previous close by a multiple of the ATR.
  if (has(t, "prev_close") && has(t, "atr(") && (has(t, "price >") || has(t, "price <"))) {
    // The multiplier is stored in `level`, which `decide` multiplies by the ATR; "price <" decides
    // the direction if both signs occur.
    return Rule{has(t, "price <") ? RuleKind::kBreakDown : RuleKind::kBreakUp,
                series(SeriesKind::kAtr, first_period_or(t, "atr", 14)), SeriesSpec{},
                atr_multiplier_in(t).value_or(1.0)};
  }

  // 70-72: candle patterns.
  if (has(t, "candle_engulfing")) return Rule{RuleKind::kEngulfing, {}, {}, 0.0};
  if (has(t, "candle_hammer")) return Rule{RuleKind::kHammer, {}, {}, 0.0};
  if (has(t, "candle_doji")) return Rule{RuleKind::kDoji, {}, {}, 0.0};

  // 73-75
  if (has(t, "zscore") && compares)
    return threshold(series(SeriesKind::kCloseZscore, first_period_or(t, "zscore", 20)), -2.0);
  // Each channel side is tied to one direction: a close above the high or below the low.
  if (has(t, "price > donchian_high")) {
    return Rule{RuleKind::kCloseAbove,
                series(SeriesKind::kDonchianHigh, first_period_or(t, "donchian_high", 20)),
                SeriesSpec{}, 0.0};
  }
  if (has(t, "price < donchian_low")) {
    return Rule{RuleKind::kCloseBelow,
                series(SeriesKind::kDonchianLow, first_period_or(t, "donchian_low", 20)),
                SeriesSpec{}, 0.0};
  }
  // Text that no row recognises becomes kFalse and does not hold on any bar.
  return Rule{};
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
      // Equality counts on the previous bar but not on the current one: at level 30, 30 then 31
      // crosses above, while 29 then 30 does not yet. Testing `i >= 1` first keeps `i - 1` from
      // wrapping.
      return i >= 1 && a(i - 1) <= level && a(i) > level;
    case RuleKind::kLevelCrossBelow:
      return i >= 1 && a(i - 1) >= level && a(i) < level;
    case RuleKind::kCrossAbove:
      // Written as a negated <= rather than as >, so a NaN on the previous bar gives false and not
      // a crossing.
      if (i == 0 || !(a(i - 1) <= b(i - 1))) return false;
      return a(i) > b(i);
    case RuleKind::kCrossBelow:
      if (i == 0 || !(a(i - 1) >= b(i - 1))) return false;
      return a(i) < b(i);
    case RuleKind::kPriceCrossAbove:
      // Each close is compared with the average of its own bar, so both the price and the average
      // may move between the two bars.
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
      // With a previous close of 100, an ATR of 2 and a multiplier of 1.5, the close must exceed
      // 103; the downward form needs it below 97.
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

// The series are passed as functions, so only the values that `decide` asks for are computed.
// Kinds without a second series do not touch the default `b`.
bool apply_rule(const Rule& r, Bars bars, std::size_t i) {
  auto a = [&](std::size_t k) { return series_value(r.a, bars, k); };
  auto b = [&](std::size_t k) { return series_value(r.b, bars, k); };
  return decide(r.kind, r.level, bars, i, a, b);
}

}  // namespace detail

// ---- Evaluation from text ------------------------------------------------

bool eval_condition(std::string_view atom, Bars bars, std::size_t i) {
  // Prepares the text as `CompiledList` does; the two must stay in step, or the text and compiled
  // paths could choose different rows.
  const std::string lowered = text::to_lower_ascii(leading_connector(atom).second);
  // Conditions that refer to an external source count as not met, before the table sees them.
  if (has(lowered, "external(")) return false;
  return detail::apply_rule(detail::resolve_atom(lowered, i >= 1), bars, i);
}

// "And" binds tighter than "or": `current` holds the running and-group and `any` whether an
// earlier group held. For "a or b and c" with a true, b false and c true, "or" moves true into
// `any`, the second group ends false, and the answer is true.
bool should_enter(std::span<const std::string> lines, Bars bars, std::size_t i) {
  if (lines.empty()) return false;
  bool current = false;
  bool any = false;
  bool seen = false;
  for (const std::string& line : lines) {
    for (const ConditionAtom& atom : condition_atoms(line)) {
      const bool v = eval_condition(atom.text, bars, i);
      // The connector of the very first atom is ignored, as there is nothing before it to join.
      if (!seen) {
        current = v;
        seen = true;
      } else if (atom.connector == ConditionConnector::kAnd) {
        current = current && v;
      } else {
        // An "or" closes the and-group so far and starts a new one with this atom.
        any = any || current;
        current = v;
      }
    }
  }
  // Lines that contain no atoms, such as blank ones, answer false.
  return (any || current) && seen;
}

// Any single line may trigger the exit; connectors between lines play no part. With fast and slow
// both 10 on the previous bar and then 9 against 10, the line signals.
bool should_exit_on_signal(std::span<const std::string> lines, Bars bars, std::size_t i) {
  if (i == 0) return false;
  for (const std::string& line : lines) {
    const auto pair = signal_exit_pair(signal_exit_text(line));
    if (!pair) continue;
    const MovingAverage average = moving_average(pair->first.kind);
    auto fast = [&](std::size_t k) { return average(bars, k, pair->first.p1); };
    auto slow = [&](std::size_t k) { return average(bars, k, pair->second.p1); };
    // The negated form also skips a line whose previous values are NaN, and the remaining lines
    // are still tried.
    if (!(fast(i - 1) >= slow(i - 1))) continue;
    if (fast(i) < slow(i)) return true;
  }
  return false;
}

// ---- Compiled form -----------------------------------------------------------

namespace detail {
namespace {

// Must agree with what `decide` reads: a kind that reads `a` but is excluded here would get an
// empty handle with no memo behind it. Excluding the candle kinds avoids interning a default
// series that nobody reads.
bool uses_a(RuleKind kind) {
  return kind != RuleKind::kFalse && kind != RuleKind::kEngulfing && kind != RuleKind::kHammer &&
         kind != RuleKind::kDoji;
}

// Unlike `uses_a`, this lists the kinds that do read the series, so a new two-series kind has to
// be added here by hand.
bool uses_b(RuleKind kind) {
  return kind == RuleKind::kCrossAbove || kind == RuleKind::kCrossBelow ||
         kind == RuleKind::kPairLess || kind == RuleKind::kPairGreater;
}

CompiledRule compile_rule(const Rule& rule, SeriesCache& cache) {
  CompiledRule out{rule.kind, {}, {}, rule.level};
  // Interning comes first because a handle can be taken only from an existing slot.
  if (uses_a(rule.kind)) out.a = cache.ref(cache.intern(rule.a));
  if (uses_b(rule.kind)) out.b = cache.ref(cache.intern(rule.b));
  return out;
}

// Inlined into the list evaluation: it runs for every atom on every bar.
[[gnu::always_inline]] inline bool apply_compiled(const CompiledRule& r, SeriesCache& cache,
                                                  std::size_t i) {
  auto a = [&](std::size_t k) { return cache.at(r.a, k); };
  auto b = [&](std::size_t k) { return cache.at(r.b, k); };
  return decide(r.kind, r.level, cache.bars(), i, a, b);
}

}  // namespace

std::uint32_t SeriesCache::intern(const SeriesSpec& series) {
  // A linear search is enough, as it runs once per series while compiling and not per bar.
  for (std::size_t k = 0; k < slots_.size(); ++k)
    if (same_series(slots_[k].series, series)) return static_cast<std::uint32_t>(k);
  // The values start uninitialised and the known flags at zero, so a value may be read only after
  // its flag is set. Growing the slot vector moves the owners, not the arrays they point to.
  slots_.push_back(Slot{series,
                        std::make_unique_for_overwrite<double[]>(bars_.size()),
                        std::vector<std::uint8_t>(bars_.size(), 0),
                        {},
                        0});
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

void SeriesCache::need_columns(SeriesKind kind) {
  const std::size_t n = bars_.size();
  switch (kind) {
    case SeriesKind::kSma:
    case SeriesKind::kEma:
      // Built on first need and then shared by all sma and ema series of this cache, whatever
      // their periods.
      if (!close_.ready()) {
        double* close = close_.make(n);
        for (std::size_t k = 0; k < n; ++k) close[k] = bars_[k].close;
      }
      break;
    case SeriesKind::kVolumeSma:
      if (!volume_.ready()) {
        double* volume = volume_.make(n);
        for (std::size_t k = 0; k < n; ++k) volume[k] = bars_[k].volume;
      }
      break;
    case SeriesKind::kRsi:
      // Gains and losses are made in the same call, so testing one of them covers both.
      if (!gains_.ready()) gain_loss_columns(bars_, gains_.make(n), losses_.make(n));
      break;
    case SeriesKind::kAtr:
      if (!true_range_.ready()) true_range_column(bars_, true_range_.make(n));
      break;
    default:
      break;
  }
}

void SeriesCache::compute(Slot& s, std::size_t first, std::size_t count, double* out) {
  // A single bar uses the scalar function and builds no columns, so a series read only now and
  // then does not pay for a pass over the whole bar list.
  if (count == 1) {
    *out = series_value(s.series, bars_, first);
    return;
  }
  // Must come before the views below are taken, since they refer to the columns made here.
  need_columns(s.series.kind);
  switch (s.series.kind) {
    case SeriesKind::kSma:
      return sma_run(bars_, close_.view(), false, first, count, s.series.p1, out);
    case SeriesKind::kVolumeSma:
      return sma_run(bars_, volume_.view(), true, first, count, s.series.p1, out);
    case SeriesKind::kEma:
      // The weights depend on the period, so they belong to the slot and not to the shared
      // columns. They are built once, at the first run; a period of 0 builds none.
      if (!s.weighted.ready() && s.series.p1 != 0) {
        const double alpha = ema_alpha(s.series.p1);
        const std::span<const double> close = close_.view();
        double* weighted = s.weighted.make(close.size());
        for (std::size_t k = 0; k < close.size(); ++k) weighted[k] = close[k] * alpha;
      }
      return ema_run(bars_, close_.view(), s.weighted.view(), first, count, s.series.p1, out);
    case SeriesKind::kRsi:
      return rsi_run(bars_, gains_.view(), losses_.view(), first, count, s.series.p1, out);
    case SeriesKind::kAtr:
      return atr_run(bars_, true_range_.view(), first, count, s.series.p1, out);
    default:
      // Kinds without a run form go bar by bar through the reference dispatch.
      for (std::size_t k = 0; k < count; ++k) out[k] = series_value(s.series, bars_, first + k);
  }
}

void SeriesCache::fill(Slot& s, std::size_t i) {
  const std::size_t n = bars_.size();
  // Prefix recursions from bar 0: one pass yields every bar.
  const SeriesKind kind = s.series.kind;
  if (kind == SeriesKind::kRma || kind == SeriesKind::kVwap || kind == SeriesKind::kObv) {
    if (kind == SeriesKind::kRma) rma_series(bars_, s.series.p1, s.value.get());
    if (kind == SeriesKind::kVwap) vwap_series(bars_, s.value.get());
    if (kind == SeriesKind::kObv) obv_series(bars_, s.value.get());
    // With all bars marked known, later reads of this slot do not come back to `fill`.
    std::fill(s.known.begin(), s.known.end(), std::uint8_t{1});
    return;
  }
  constexpr std::size_t kFirstRun = 16;
  std::size_t end = i + 1;
  // A known previous bar is taken as a sign of sequential reading. Reading bar 100 alone computes
  // one value; bar 101 then computes 101 to 116, and bar 117 computes 117 to 148.
  if (i > 0 && s.known[i - 1] != 0) {
    s.run = s.run == 0 ? kFirstRun : 2 * s.run;
    // Limits the run to the bars that remain, so it cannot pass the end of the arrays.
    end = i + std::min(s.run, n - i);
  }
  // Bar `i` is unknown when `fill` is called, so the scan starts after it. Stopping at the first
  // known bar avoids computing stored values again.
  std::size_t stop = i + 1;
  while (stop < end && s.known[stop] == 0) ++stop;
  compute(s, i, stop - i, s.value.get() + i);
  // Flags are set only after the values are written, so a flag does not announce a value that is
  // not there.
  std::fill(s.known.begin() + static_cast<std::ptrdiff_t>(i),
            s.known.begin() + static_cast<std::ptrdiff_t>(stop), std::uint8_t{1});
}

CompiledList::CompiledList(std::span<const std::string> lines, SeriesCache& cache) {
  for (const std::string& line : lines) {
    for (const ConditionAtom& atom : condition_atoms(line)) {
      const std::string lowered = text::to_lower_ascii(leading_connector(atom.text).second);
      Atom compiled;
      compiled.connector = atom.connector;
      if (!has(lowered, "external(")) {
        // Bar 0 differs only where a crossing of two averages decided the
        // later bars: every other row reads the same on every bar.
        const Rule later = resolve_atom(lowered, true);
        // Compares the resolved kind, not the text, so an atom that mentions a crossing but was
        // decided by another row shares one rule for all bars.
        const bool two_average_cross =
            later.kind == RuleKind::kCrossAbove || later.kind == RuleKind::kCrossBelow;
        compiled.later_bars = compile_rule(later, cache);
        compiled.first_bar = two_average_cross ? compile_rule(resolve_atom(lowered, false), cache)
                                               : compiled.later_bars;
      }
      // An external atom is stored too, with its default kFalse rules. Dropping it would let the
      // rest of its and-group hold without it.
      atoms_.push_back(compiled);
    }
  }
}

bool CompiledList::holds(SeriesCache& cache, std::size_t i) const {
  if (atoms_.empty()) return false;
  // Evaluation is pure, so atoms that cannot change the result are skipped:
  // an and-group that is already false, and everything once an or-group held.
  auto eval = [&](const Atom& atom) {
    return apply_compiled(i == 0 ? atom.first_bar : atom.later_bars, cache, i);
  };
  bool current = false;
  bool any = false;
  for (std::size_t k = 0; k < atoms_.size(); ++k) {
    const Atom& atom = atoms_[k];
    // As in `should_enter`, the first atom's connector is ignored.
    if (k > 0) {
      if (atom.connector == ConditionConnector::kAnd) {
        // The group stays false until the next "or", so its remaining atoms cost no indicator
        // reads.
        if (!current) continue;  // current && v is false whatever v is
      } else {
        any = any || current;
        // One and-group that held settles the list, whatever follows.
        if (any) return true;
      }
    }
    // Plain assignment serves both connectors: an "and" gets here only while `current` is true,
    // where `current && v` equals `v`, and an "or" starts a new group.
    current = eval(atom);
  }
  // The last group has no "or" after it to fold it into `any`.
  return any || current;
}

CompiledSignalExit::CompiledSignalExit(std::span<const std::string> lines, SeriesCache& cache) {
  for (const std::string& line : lines) {
    const auto pair = signal_exit_pair(signal_exit_text(line));
    // Lines that cannot signal are dropped here, so `holds` loops only over real pairs and is
    // false when there are none.
    if (pair) {
      const std::uint32_t fast = cache.intern(pair->first);
      const std::uint32_t slow = cache.intern(pair->second);
      pairs_.push_back(Pair{cache.ref(fast), cache.ref(slow)});
    }
  }
}

// Makes the same test as `should_exit_on_signal`, reading from the memo: the previous values of
// one bar are the current values of the bar before, so sequential calls reuse them.
bool CompiledSignalExit::holds(SeriesCache& cache, std::size_t i) const {
  if (i == 0) return false;
  for (const Pair& p : pairs_) {
    auto fast = [&](std::size_t k) { return cache.at(p.fast, k); };
    auto slow = [&](std::size_t k) { return cache.at(p.slow, k); };
    // The comparison is negated as in the text path, so that NaN values give the same answer in
    // both.
    if (!(fast(i - 1) >= slow(i - 1))) continue;
    if (fast(i) < slow(i)) return true;
  }
  return false;
}

}  // namespace detail
}  // namespace lorvic
