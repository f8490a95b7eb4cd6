// The rules that give a condition atom its meaning, as one table read in
// order: the first row that applies to an atom decides it, an atom no row
// applies to is false on every bar. Each family of rows has one small reader.

#include "cpu_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cpu_readers.h"
#include "lorvic_cuda_engine/atom_reading.h"
#include "lorvic_cuda_engine/conditions.h"
#include "text_util.h"

namespace lorvic::detail {

// How a row is read once its texts are found.
enum class Family : std::uint8_t {
  // The indicator crosses a fixed level (the last number written, else the
  // default): upwards when "crosses above" is written, else downwards.
  kLevelCross,
  // Two periods of one average cross, the way the row's outcome names. Needs
  // a previous bar and two periods written, else the row does not apply.
  kAverageCross,
  // The close crosses an average, the way the row's outcome names. Needs
  // "price crosses" and one period written, else the row does not apply.
  kPriceCross,
  // Two series compared on this bar: "<" when written, else ">".
  kPair,
  // An indicator against a fixed level (the last number written, else the
  // default): ">" when written, else "<".
  kLevel,
  // The MACD line against a fixed level (the last number written, else the
  // default): "<" when written, else ">".
  kMacdLevel,
  // The close against a line, written "price > NAME" or "price < NAME":
  // "<" when written anywhere, else ">".
  kPriceVsLine,
  // The volume against its average, written "volume > NAME" or
  // "volume < NAME": "<" when written anywhere, else ">".
  kVolumeVsAverage,
  // The close beyond the previous close by a multiple of the ATR (the word
  // after the last "*", else the default), written "price >" or "price <":
  // downwards when "price <" is written, else upwards.
  kAtrBreakout,
  // A candle pattern, the row's outcome, no indicator.
  kPattern,
  // The close beyond a channel line in the one direction of the row's outcome.
  kChannelBreak,
};

// How a row reads its indicator's arguments from the text.
enum class Reader : std::uint8_t {
  kNone,        // the indicator takes none
  kPeriodOr,    // the first `name(` holding one whole number, else the default
  kPeriod,      // the same, but without one the row does not apply
  kTwoPeriods,  // the first two such periods, fast then slow; with fewer the
                // row does not apply
  kArgList,     // the whole numbers of every `name(`: the first (else the
                // default) and the second (else the first)
  kMacd,        // the whole numbers of every "macd(": fast, slow and signal,
                // each else its default
  kBand,        // (period, width) of the first `name(`, else both defaults
  kPsar,        // (start, increment, maximum) of the first "psar(", else the
                // defaults
  kLinreg,      // (period, offset) of the first "linreg(", else the defaults
  kVolumeSma,   // the period of the first "sma(volume,", else the default
};

namespace {

// Texts most rows test, looked for once per atom.
enum Fact : std::uint8_t {
  kCrossesAbove = 1 << 0,
  kCrossesBelow = 1 << 1,
  kLessSign = 1 << 2,
  kGreaterSign = 1 << 3,
  kNamesVwma = 1 << 4,
  kPriceCrosses = 1 << 5,
  kPriceCompared = 1 << 6,  // "price > " or "price < "
};

// Needs met by either of two texts.
constexpr std::string_view kCrossing = "crosses above or crosses below";
constexpr std::string_view kComparison = "< or >";

constexpr std::uint8_t fact_of(std::string_view text) {
  if (text == "crosses above") return kCrossesAbove;
  if (text == "crosses below") return kCrossesBelow;
  if (text == "<") return kLessSign;
  if (text == ">") return kGreaterSign;
  if (text == "vwma") return kNamesVwma;
  if (text == kCrossing) return kCrossesAbove | kCrossesBelow;
  if (text == kComparison) return kLessSign | kGreaterSign;
  return 0;
}

// The fact a family needs besides its row's texts (implied by them, tested
// first because it is already known).
constexpr std::uint8_t family_fact(Family family) {
  if (family == Family::kPriceCross) return kPriceCrosses;
  if (family == Family::kPriceVsLine) return kPriceCompared;
  return 0;
}

std::uint8_t facts_of(std::string_view t) {
  std::uint8_t f = 0;
  if (has(t, "crosses above")) f |= kCrossesAbove;
  if (has(t, "crosses below")) f |= kCrossesBelow;
  if (has(t, "<")) f |= kLessSign;
  if (has(t, ">")) f |= kGreaterSign;
  if (has(t, "vwma")) f |= kNamesVwma;
  if (has(t, "price crosses")) f |= kPriceCrosses;
  if (has(t, "price > ") || has(t, "price < ")) f |= kPriceCompared;
  return f;
}

// One rule as written in the table. A need is a text the atom contains, or
// kCrossing / kComparison for either of their two texts.
struct RowText {
  std::string_view rule;                     // stable short name
  Family family;                             // how the row is read
  std::array<std::string_view, 3> needs{};   // texts the atom must contain
  std::array<std::string_view, 2> absent{};  // texts it must not contain
  std::string_view name{};                   // the indicator whose arguments are read
  Reader reader = Reader::kNone;             // how the arguments are read
  SeriesKind kind = SeriesKind::kSma;        // the series read
  std::optional<SeriesKind> other{};         // the second series of a pair, else kind
  RuleKind outcome = RuleKind::kFalse;       // the fixed outcome of a crossing or pattern row
  std::array<std::uint64_t, 3> periods{};    // default periods
  std::array<double, 3> numbers{};           // default level, width, multiple or SAR factors
};

}  // namespace

// A row with its needs turned into the facts tested once per atom.
struct RuleRow {
  RowText text;
  std::uint8_t all_facts = 0;               // facts that must all be present
  std::array<std::uint8_t, 3> any_facts{};  // per need: one of these facts (0: a text search)
  std::uint8_t no_facts = 0;                // facts that must be absent
  std::array<std::string_view, 2> absent_texts{};  // absent texts that are not facts
};

namespace {

constexpr RuleRow row(RowText t) {
  RuleRow r{t};
  r.all_facts = family_fact(t.family);
  for (std::size_t k = 0; k < t.needs.size(); ++k) r.any_facts[k] = fact_of(t.needs[k]);
  std::size_t texts = 0;
  for (std::string_view a : t.absent) {
    r.no_facts |= fact_of(a);
    if (!a.empty() && fact_of(a) == 0) r.absent_texts[texts++] = a;
  }
  return r;
}

using F = Family;
using R = Reader;
using K = SeriesKind;
using O = RuleKind;

// clang-format off
constexpr RuleRow kRules[] = {
    // "rsi(14) crosses above 30": rsi (period 14 when not written) crosses a
    // fixed level (35 when not written).
    row({.rule = "rsi_crosses_level", .family = F::kLevelCross, .needs = {"rsi", kCrossing},
         .name = "rsi", .reader = R::kPeriodOr, .kind = K::kRsi, .periods = {14}, .numbers = {35.0}}),
    // "sma(9) crosses above sma(21)" and the like: the fast average crosses
    // the slow one. sma, ema and rma come first, each upwards then downwards.
    row({.rule = "ma_crosses_above", .family = F::kAverageCross, .needs = {"sma", "crosses above"},
         .name = "sma", .reader = R::kTwoPeriods, .kind = K::kSma, .outcome = O::kCrossAbove}),
    row({.rule = "ma_crosses_below", .family = F::kAverageCross, .needs = {"sma", "crosses below"},
         .name = "sma", .reader = R::kTwoPeriods, .kind = K::kSma, .outcome = O::kCrossBelow}),
    row({.rule = "ma_crosses_above", .family = F::kAverageCross, .needs = {"ema", "crosses above"},
         .name = "ema", .reader = R::kTwoPeriods, .kind = K::kEma, .outcome = O::kCrossAbove}),
    row({.rule = "ma_crosses_below", .family = F::kAverageCross, .needs = {"ema", "crosses below"},
         .name = "ema", .reader = R::kTwoPeriods, .kind = K::kEma, .outcome = O::kCrossBelow}),
    row({.rule = "ma_crosses_above", .family = F::kAverageCross, .needs = {"rma", "crosses above"},
         .name = "rma", .reader = R::kTwoPeriods, .kind = K::kRma, .outcome = O::kCrossAbove}),
    row({.rule = "ma_crosses_below", .family = F::kAverageCross, .needs = {"rma", "crosses below"},
         .name = "rma", .reader = R::kTwoPeriods, .kind = K::kRma, .outcome = O::kCrossBelow}),
    // "price crosses above ema(20)": the close crosses the average, for ema,
    // rma and wma (not when vwma is named), each upwards then downwards.
    row({.rule = "price_crosses_above_ma", .family = F::kPriceCross,
         .needs = {"price crosses above ema"}, .name = "ema", .reader = R::kPeriod, .kind = K::kEma,
         .outcome = O::kPriceCrossAbove}),
    row({.rule = "price_crosses_below_ma", .family = F::kPriceCross,
         .needs = {"price crosses below ema"}, .name = "ema", .reader = R::kPeriod, .kind = K::kEma,
         .outcome = O::kPriceCrossBelow}),
    row({.rule = "price_crosses_above_ma", .family = F::kPriceCross,
         .needs = {"price crosses above rma"}, .name = "rma", .reader = R::kPeriod, .kind = K::kRma,
         .outcome = O::kPriceCrossAbove}),
    row({.rule = "price_crosses_below_ma", .family = F::kPriceCross,
         .needs = {"price crosses below rma"}, .name = "rma", .reader = R::kPeriod, .kind = K::kRma,
         .outcome = O::kPriceCrossBelow}),
    row({.rule = "price_crosses_above_ma", .family = F::kPriceCross,
         .needs = {"price crosses above wma"}, .absent = {"vwma"}, .name = "wma",
         .reader = R::kPeriod, .kind = K::kWma, .outcome = O::kPriceCrossAbove}),
    row({.rule = "price_crosses_below_ma", .family = F::kPriceCross,
         .needs = {"price crosses below wma"}, .absent = {"vwma"}, .name = "wma",
         .reader = R::kPeriod, .kind = K::kWma, .outcome = O::kPriceCrossBelow}),
    // wma crossing upwards (not when vwma is named).
    row({.rule = "ma_crosses_above", .family = F::kAverageCross, .needs = {"wma", "crosses above"},
         .absent = {"vwma"}, .name = "wma", .reader = R::kTwoPeriods, .kind = K::kWma,
         .outcome = O::kCrossAbove}),
    // The close crossing sma, then hma, each upwards then downwards.
    row({.rule = "price_crosses_above_ma", .family = F::kPriceCross,
         .needs = {"price crosses above sma"}, .name = "sma", .reader = R::kPeriod, .kind = K::kSma,
         .outcome = O::kPriceCrossAbove}),
    row({.rule = "price_crosses_below_ma", .family = F::kPriceCross,
         .needs = {"price crosses below sma"}, .name = "sma", .reader = R::kPeriod, .kind = K::kSma,
         .outcome = O::kPriceCrossBelow}),
    row({.rule = "price_crosses_above_ma", .family = F::kPriceCross,
         .needs = {"price crosses above hma"}, .name = "hma", .reader = R::kPeriod, .kind = K::kHma,
         .outcome = O::kPriceCrossAbove}),
    row({.rule = "price_crosses_below_ma", .family = F::kPriceCross,
         .needs = {"price crosses below hma"}, .name = "hma", .reader = R::kPeriod, .kind = K::kHma,
         .outcome = O::kPriceCrossBelow}),
    // wma crossing downwards (not when vwma is named).
    row({.rule = "ma_crosses_below", .family = F::kAverageCross, .needs = {"wma", "crosses below"},
         .absent = {"vwma"}, .name = "wma", .reader = R::kTwoPeriods, .kind = K::kWma,
         .outcome = O::kCrossBelow}),
    // hma, then alma crossing, each upwards then downwards.
    row({.rule = "ma_crosses_above", .family = F::kAverageCross, .needs = {"hma", "crosses above"},
         .name = "hma", .reader = R::kTwoPeriods, .kind = K::kHma, .outcome = O::kCrossAbove}),
    row({.rule = "ma_crosses_below", .family = F::kAverageCross, .needs = {"hma", "crosses below"},
         .name = "hma", .reader = R::kTwoPeriods, .kind = K::kHma, .outcome = O::kCrossBelow}),
    row({.rule = "ma_crosses_above", .family = F::kAverageCross, .needs = {"alma", "crosses above"},
         .name = "alma", .reader = R::kTwoPeriods, .kind = K::kAlma, .outcome = O::kCrossAbove}),
    row({.rule = "ma_crosses_below", .family = F::kAverageCross, .needs = {"alma", "crosses below"},
         .name = "alma", .reader = R::kTwoPeriods, .kind = K::kAlma, .outcome = O::kCrossBelow}),
    // The close crossing alma.
    row({.rule = "price_crosses_above_ma", .family = F::kPriceCross,
         .needs = {"price crosses above alma"}, .name = "alma", .reader = R::kPeriod,
         .kind = K::kAlma, .outcome = O::kPriceCrossAbove}),
    row({.rule = "price_crosses_below_ma", .family = F::kPriceCross,
         .needs = {"price crosses below alma"}, .name = "alma", .reader = R::kPeriod,
         .kind = K::kAlma, .outcome = O::kPriceCrossBelow}),
    // vwma crossing.
    row({.rule = "ma_crosses_above", .family = F::kAverageCross, .needs = {"vwma", "crosses above"},
         .name = "vwma", .reader = R::kTwoPeriods, .kind = K::kVwma, .outcome = O::kCrossAbove}),
    row({.rule = "ma_crosses_below", .family = F::kAverageCross, .needs = {"vwma", "crosses below"},
         .name = "vwma", .reader = R::kTwoPeriods, .kind = K::kVwma, .outcome = O::kCrossBelow}),
    // The close crossing vwma.
    row({.rule = "price_crosses_above_ma", .family = F::kPriceCross,
         .needs = {"price crosses above vwma"}, .name = "vwma", .reader = R::kPeriod,
         .kind = K::kVwma, .outcome = O::kPriceCrossAbove}),
    row({.rule = "price_crosses_below_ma", .family = F::kPriceCross,
         .needs = {"price crosses below vwma"}, .name = "vwma", .reader = R::kPeriod,
         .kind = K::kVwma, .outcome = O::kPriceCrossBelow}),
    // "ema(9) > ema(21)": two periods of one average compared. sma not when
    // vwma or "crosses" is written, wma not when vwma is named.
    row({.rule = "ma_compare", .family = F::kPair, .needs = {kComparison, "ema"}, .name = "ema",
         .reader = R::kTwoPeriods, .kind = K::kEma}),
    row({.rule = "ma_compare", .family = F::kPair, .needs = {kComparison, "sma"},
         .absent = {"vwma", "crosses"}, .name = "sma", .reader = R::kTwoPeriods, .kind = K::kSma}),
    row({.rule = "ma_compare", .family = F::kPair, .needs = {kComparison, "rma"}, .name = "rma",
         .reader = R::kTwoPeriods, .kind = K::kRma}),
    row({.rule = "ma_compare", .family = F::kPair, .needs = {kComparison, "wma"}, .absent = {"vwma"},
         .name = "wma", .reader = R::kTwoPeriods, .kind = K::kWma}),
    row({.rule = "ma_compare", .family = F::kPair, .needs = {kComparison, "hma"}, .name = "hma",
         .reader = R::kTwoPeriods, .kind = K::kHma}),
    row({.rule = "ma_compare", .family = F::kPair, .needs = {kComparison, "vwma"}, .name = "vwma",
         .reader = R::kTwoPeriods, .kind = K::kVwma}),
    row({.rule = "ma_compare", .family = F::kPair, .needs = {kComparison, "alma"}, .name = "alma",
         .reader = R::kTwoPeriods, .kind = K::kAlma}),
    // "rsi(14) < 30" and the other oscillators against a level, with their
    // default periods and levels.
    row({.rule = "level_compare", .family = F::kLevel, .needs = {kComparison, "rsi"}, .name = "rsi",
         .reader = R::kPeriodOr, .kind = K::kRsi, .periods = {14}, .numbers = {35.0}}),
    row({.rule = "level_compare", .family = F::kLevel, .needs = {kComparison, "stoch"},
         .name = "stoch", .reader = R::kPeriodOr, .kind = K::kStochasticK, .periods = {14},
         .numbers = {20.0}}),
    row({.rule = "level_compare", .family = F::kLevel, .needs = {kComparison, "cci"}, .name = "cci",
         .reader = R::kPeriodOr, .kind = K::kCci, .periods = {20}, .numbers = {-100.0}}),
    row({.rule = "level_compare", .family = F::kLevel, .needs = {kComparison, "roc"}, .name = "roc",
         .reader = R::kPeriodOr, .kind = K::kRoc, .periods = {12}, .numbers = {0.0}}),
    row({.rule = "level_compare", .family = F::kLevel, .needs = {kComparison, "cmo"}, .name = "cmo",
         .reader = R::kPeriodOr, .kind = K::kCmo, .periods = {14}, .numbers = {0.0}}),
    row({.rule = "level_compare", .family = F::kLevel, .needs = {kComparison, "change"},
         .name = "change", .reader = R::kPeriodOr, .kind = K::kPriceChange, .periods = {1},
         .numbers = {0.0}}),
    row({.rule = "level_compare", .family = F::kLevel, .needs = {kComparison, "mom"}, .name = "mom",
         .reader = R::kPeriodOr, .kind = K::kPriceChange, .periods = {1}, .numbers = {0.0}}),
    row({.rule = "level_compare", .family = F::kLevel, .needs = {kComparison, "wpr"}, .name = "wpr",
         .reader = R::kPeriodOr, .kind = K::kWilliamsR, .periods = {14}, .numbers = {-80.0}}),
    // "dmi_plus(14) > dmi_minus(14)": the +DI line against the -DI line, both
    // with the periods of the first "dmi_plus(" (14, smoothing as the period).
    row({.rule = "di_compare", .family = F::kPair, .needs = {kComparison, "dmi_plus", "dmi_minus"},
         .name = "dmi_plus", .reader = R::kArgList, .kind = K::kPlusDi, .other = K::kMinusDi,
         .periods = {14}}),
    // "adx(14) > 25": period 14, smoothing as the period, level 25.
    row({.rule = "level_compare", .family = F::kLevel, .needs = {kComparison, "adx"}, .name = "adx",
         .reader = R::kArgList, .kind = K::kAdx, .periods = {14}, .numbers = {25.0}}),
    row({.rule = "level_compare", .family = F::kLevel, .needs = {kComparison, "mfi"}, .name = "mfi",
         .reader = R::kPeriodOr, .kind = K::kMfi, .periods = {14}, .numbers = {25.0}}),
    row({.rule = "level_compare", .family = F::kLevel, .needs = {kComparison, "obv"}, .name = "obv",
         .kind = K::kObv, .numbers = {0.0}}),
    // "macd(12,26,9) > signal": the MACD line against its signal line, with or
    // without a comparison sign; then the MACD line against a level (0).
    row({.rule = "macd_signal_compare", .family = F::kPair, .needs = {"macd", "signal"},
         .name = "macd", .reader = R::kMacd, .kind = K::kMacdLine, .other = K::kMacdSignal,
         .periods = {12, 26, 9}}),
    row({.rule = "macd_level", .family = F::kMacdLevel, .needs = {"macd", kComparison},
         .name = "macd", .reader = R::kMacd, .kind = K::kMacdLine, .other = K::kMacdSignal,
         .periods = {12, 26, 9}, .numbers = {0.0}}),
    // "price > ema(50)": the close against an average, period 20 when not
    // written.
    row({.rule = "price_vs_ma", .family = F::kPriceVsLine, .name = "ema", .reader = R::kPeriodOr,
         .kind = K::kEma, .periods = {20}}),
    row({.rule = "price_vs_ma", .family = F::kPriceVsLine, .name = "rma", .reader = R::kPeriodOr,
         .kind = K::kRma, .periods = {20}}),
    row({.rule = "price_vs_ma", .family = F::kPriceVsLine, .name = "sma", .reader = R::kPeriodOr,
         .kind = K::kSma, .periods = {20}}),
    row({.rule = "price_vs_ma", .family = F::kPriceVsLine, .name = "vwma", .reader = R::kPeriodOr,
         .kind = K::kVwma, .periods = {20}}),
    row({.rule = "price_vs_ma", .family = F::kPriceVsLine, .name = "wma", .reader = R::kPeriodOr,
         .kind = K::kWma, .periods = {20}}),
    row({.rule = "price_vs_ma", .family = F::kPriceVsLine, .name = "hma", .reader = R::kPeriodOr,
         .kind = K::kHma, .periods = {20}}),
    row({.rule = "price_vs_ma", .family = F::kPriceVsLine, .name = "alma", .reader = R::kPeriodOr,
         .kind = K::kAlma, .periods = {20}}),
    // "volume > sma(volume, 20)": the volume against its average (period 20).
    row({.rule = "volume_vs_average", .family = F::kVolumeVsAverage, .name = "sma",
         .reader = R::kVolumeSma, .kind = K::kVolumeSma, .periods = {20}}),
    // "price > bb_upper(20, 2)": the close against a band line, with the
    // band's default period and width.
    row({.rule = "price_vs_band", .family = F::kPriceVsLine, .name = "bb_upper", .reader = R::kBand,
         .kind = K::kBollingerUpper, .periods = {20}, .numbers = {2.0}}),
    row({.rule = "price_vs_band", .family = F::kPriceVsLine, .name = "bb_lower", .reader = R::kBand,
         .kind = K::kBollingerLower, .periods = {20}, .numbers = {2.0}}),
    row({.rule = "price_vs_band", .family = F::kPriceVsLine, .name = "kc_upper", .reader = R::kBand,
         .kind = K::kKeltnerUpper, .periods = {20}, .numbers = {1.5}}),
    row({.rule = "price_vs_band", .family = F::kPriceVsLine, .name = "kc_lower", .reader = R::kBand,
         .kind = K::kKeltnerLower, .periods = {20}, .numbers = {1.5}}),
    row({.rule = "price_vs_band", .family = F::kPriceVsLine, .name = "supertrend_upper",
         .reader = R::kBand, .kind = K::kSupertrendUpper, .periods = {10}, .numbers = {3.0}}),
    row({.rule = "price_vs_band", .family = F::kPriceVsLine, .name = "supertrend_lower",
         .reader = R::kBand, .kind = K::kSupertrendLower, .periods = {10}, .numbers = {3.0}}),
    // "price > psar(0.02, 0.02, 0.2)", "price > linreg(34, 0)", "price > vwap".
    row({.rule = "price_vs_psar", .family = F::kPriceVsLine, .name = "psar", .reader = R::kPsar,
         .kind = K::kParabolicSar, .numbers = {0.02, 0.02, 0.2}}),
    row({.rule = "price_vs_linreg", .family = F::kPriceVsLine, .name = "linreg",
         .reader = R::kLinreg, .kind = K::kLinreg, .periods = {34, 0}}),
    row({.rule = "price_vs_vwap", .family = F::kPriceVsLine, .name = "vwap", .kind = K::kVwap}),
    // "price > prev_close + 1.5 * atr(14)": a move beyond the previous close
    // (ATR period 14, multiple 1 when not written).
    row({.rule = "atr_breakout", .family = F::kAtrBreakout, .needs = {"prev_close", "atr("},
         .name = "atr", .reader = R::kPeriodOr, .kind = K::kAtr, .periods = {14},
         .numbers = {1.0}}),
    // Candle patterns, by name.
    row({.rule = "candle_engulfing", .family = F::kPattern, .needs = {"candle_engulfing"},
         .outcome = O::kEngulfing}),
    row({.rule = "candle_hammer", .family = F::kPattern, .needs = {"candle_hammer"},
         .outcome = O::kHammer}),
    row({.rule = "candle_doji", .family = F::kPattern, .needs = {"candle_doji"},
         .outcome = O::kDoji}),
    // "zscore(20) < -2": the close's z-score against a level.
    row({.rule = "level_compare", .family = F::kLevel, .needs = {"zscore", kComparison},
         .name = "zscore", .reader = R::kPeriodOr, .kind = K::kCloseZscore, .periods = {20},
         .numbers = {-2.0}}),
    // "price > donchian_high(20)" and "price < donchian_low(20)" only.
    row({.rule = "donchian_breakout_up", .family = F::kChannelBreak,
         .needs = {"price > donchian_high"}, .name = "donchian_high", .reader = R::kPeriodOr,
         .kind = K::kDonchianHigh, .outcome = O::kCloseAbove, .periods = {20}}),
    row({.rule = "donchian_breakout_down", .family = F::kChannelBreak,
         .needs = {"price < donchian_low"}, .name = "donchian_low", .reader = R::kPeriodOr,
         .kind = K::kDonchianLow, .outcome = O::kCloseBelow, .periods = {20}}),
};
// clang-format on

// has(text, prefix + name), without building the joined text.
bool has_joined(std::string_view text, std::string_view prefix, std::string_view name) {
  for (std::size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    if (text.substr(at + prefix.size()).starts_with(name)) return true;
  }
  return false;
}

// The row's texts are found (and its absent ones are not).
bool texts_match(const RuleRow& r, std::string_view t, std::uint8_t facts) {
  if ((facts & r.all_facts) != r.all_facts || (facts & r.no_facts) != 0) return false;
  for (std::size_t k = 0; k < r.any_facts.size(); ++k)
    if (r.any_facts[k] != 0 && (facts & r.any_facts[k]) == 0) return false;
  for (std::size_t k = 0; k < r.text.needs.size(); ++k) {
    const std::string_view need = r.text.needs[k];
    if (r.any_facts[k] == 0 && !need.empty() && !has(t, need)) return false;
  }
  for (std::string_view absent : r.absent_texts)
    if (!absent.empty() && has(t, absent)) return false;
  return true;
}

SeriesSpec series(SeriesKind kind, std::uint64_t period = 0, std::uint64_t second_period = 0,
                  std::uint64_t third_period = 0) {
  return SeriesSpec{kind, period, second_period, third_period, 0.0, 0.0, 0.0};
}

struct Series2 {
  SeriesSpec a;
  SeriesSpec b;
};

// The series the row's reader reads from the text; nothing when the row
// does not apply for want of arguments.
std::optional<Series2> read_series(const RowText& r, std::string_view t) {
  const SeriesKind other = r.other.value_or(r.kind);
  const auto& d = r.periods;
  switch (r.reader) {
    case Reader::kNone:
      return Series2{series(r.kind), {}};
    case Reader::kPeriodOr:
    case Reader::kPeriod: {
      std::uint64_t period = 0;
      if (leading_periods_in(t, r.name, &period, 1) == 0) {
        if (r.reader == Reader::kPeriod) return std::nullopt;
        period = d[0];
      }
      return Series2{series(r.kind, period), {}};
    }
    case Reader::kTwoPeriods: {
      std::uint64_t periods[2] = {};
      if (leading_periods_in(t, r.name, periods, 2) < 2) return std::nullopt;
      return Series2{series(r.kind, periods[0]), series(other, periods[1])};
    }
    case Reader::kArgList: {
      // Only the first two values are read: the list of every value can be
      // quadratic in the text (nested calls share their tail of values).
      std::uint64_t args[2] = {};
      const std::size_t count = leading_indicator_args_in(t, r.name, args, 2);
      const std::uint64_t first = count == 0 ? d[0] : args[0];
      const std::uint64_t second = count < 2 ? first : args[1];
      return Series2{series(r.kind, first, second), series(other, first, second)};
    }
    case Reader::kMacd: {
      std::uint64_t args[3] = {};
      const std::size_t count = leading_indicator_args_in(t, r.name, args, 3);
      const std::uint64_t fast = count > 0 ? args[0] : d[0];
      const std::uint64_t slow = count > 1 ? args[1] : d[1];
      const std::uint64_t signal = count > 2 ? args[2] : d[2];
      return Series2{series(r.kind, fast, slow), series(other, fast, slow, signal)};
    }
    case Reader::kBand: {
      const auto args = band_args_in(t, r.name);
      return Series2{SeriesSpec{r.kind, args ? args->first : d[0], 0, 0,
                                args ? args->second : r.numbers[0], 0.0, 0.0},
                     {}};
    }
    case Reader::kPsar: {
      const std::array<double, 3> args =
          psar_args_in(t).value_or(std::array<double, 3>{r.numbers[0], r.numbers[1], r.numbers[2]});
      return Series2{SeriesSpec{r.kind, 0, 0, 0, args[0], args[1], args[2]}, {}};
    }
    case Reader::kLinreg: {
      const auto args = linreg_args_in(t).value_or(std::pair{d[0], d[1]});
      return Series2{series(r.kind, args.first, args.second), {}};
    }
    case Reader::kVolumeSma:
      return Series2{series(r.kind, volume_sma_period_in(t).value_or(d[0])), {}};
  }
  return std::nullopt;
}

// The row read by its family, once its texts are found; nothing when it
// does not apply after all.
std::optional<Rule> read_row(const RowText& r, std::string_view t, std::uint8_t facts,
                             bool later_bar) {
  const bool lt = (facts & kLessSign) != 0;
  const bool gt = (facts & kGreaterSign) != 0;
  switch (r.family) {
    case Family::kAverageCross:
      if (!later_bar) return std::nullopt;
      break;
    case Family::kPriceVsLine:
      if (!has_joined(t, "price > ", r.name) && !has_joined(t, "price < ", r.name))
        return std::nullopt;
      break;
    case Family::kVolumeVsAverage:
      if (!has_joined(t, "volume > ", r.name) && !has_joined(t, "volume < ", r.name))
        return std::nullopt;
      break;
    case Family::kAtrBreakout:
      if (!has(t, "price >") && !has(t, "price <")) return std::nullopt;
      break;
    case Family::kPattern:
      return Rule{r.outcome, {}, {}, 0.0};
    default:
      break;
  }
  const std::optional<Series2> s = read_series(r, t);
  if (!s) return std::nullopt;
  const auto level = [&] { return last_number(t).value_or(r.numbers[0]); };
  switch (r.family) {
    case Family::kLevelCross:
      return Rule{
          (facts & kCrossesAbove) != 0 ? RuleKind::kLevelCrossAbove : RuleKind::kLevelCrossBelow,
          s->a,
          {},
          level()};
    case Family::kAverageCross:
      return Rule{r.outcome, s->a, s->b, 0.0};
    case Family::kPriceCross:
    case Family::kChannelBreak:
      return Rule{r.outcome, s->a, {}, 0.0};
    case Family::kPair:
      return Rule{lt ? RuleKind::kPairLess : RuleKind::kPairGreater, s->a, s->b, 0.0};
    case Family::kLevel:
      return Rule{gt ? RuleKind::kGreater : RuleKind::kLess, s->a, {}, level()};
    case Family::kMacdLevel:
      return Rule{lt ? RuleKind::kLess : RuleKind::kGreater, s->a, {}, level()};
    case Family::kPriceVsLine:
      return Rule{lt ? RuleKind::kCloseBelow : RuleKind::kCloseAbove, s->a, {}, 0.0};
    case Family::kVolumeVsAverage:
      return Rule{lt ? RuleKind::kVolumeBelow : RuleKind::kVolumeAbove, s->a, {}, 0.0};
    case Family::kAtrBreakout:
      return Rule{has(t, "price <") ? RuleKind::kBreakDown : RuleKind::kBreakUp,
                  s->a,
                  {},
                  atr_multiplier_in(t).value_or(r.numbers[0])};
    case Family::kPattern:
      break;
  }
  return std::nullopt;
}

}  // namespace

Resolution resolve(std::string_view lowered, bool later_bar) {
  const std::uint8_t facts = facts_of(lowered);
  for (const RuleRow& r : kRules) {
    if (!texts_match(r, lowered, facts)) continue;
    if (const std::optional<Rule> rule = read_row(r.text, lowered, facts, later_bar))
      return Resolution{*rule, &r};
  }
  return Resolution{};
}

Rule resolve_atom(std::string_view lowered, bool later_bar) {
  return resolve(lowered, later_bar).rule;
}

std::string_view rule_name(const RuleRow& row) { return row.text.rule; }

std::string_view family_name(const RuleRow& row) {
  switch (row.text.family) {
    case Family::kLevelCross:
      return "level_cross";
    case Family::kAverageCross:
      return "average_cross";
    case Family::kPriceCross:
      return "price_cross";
    case Family::kPair:
      return "pair";
    case Family::kLevel:
      return "level";
    case Family::kMacdLevel:
      return "macd_level";
    case Family::kPriceVsLine:
      return "price_vs_line";
    case Family::kVolumeVsAverage:
      return "volume_vs_average";
    case Family::kAtrBreakout:
      return "atr_breakout";
    case Family::kPattern:
      return "candle_pattern";
    case Family::kChannelBreak:
      return "channel_break";
  }
  return "";
}

}  // namespace lorvic::detail

// ---- Reading an atom in plain words ------------------------------------------

namespace lorvic {
namespace {

using detail::RuleKind;
using detail::SeriesKind;
using detail::SeriesSpec;

std::string number_text(double v) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

// The series as an indicator call, in the names the atoms use.
IndicatorCallReading call_of(const SeriesSpec& s) {
  const auto periods = [&](std::size_t count) {
    const double all[3] = {static_cast<double>(s.period), static_cast<double>(s.second_period),
                           static_cast<double>(s.third_period)};
    return std::vector<double>(all, all + count);
  };
  switch (s.kind) {
    case SeriesKind::kSma:
      return {"sma", periods(1)};
    case SeriesKind::kEma:
      return {"ema", periods(1)};
    case SeriesKind::kRma:
      return {"rma", periods(1)};
    case SeriesKind::kWma:
      return {"wma", periods(1)};
    case SeriesKind::kHma:
      return {"hma", periods(1)};
    case SeriesKind::kAlma:
      return {"alma", periods(1)};
    case SeriesKind::kVwma:
      return {"vwma", periods(1)};
    case SeriesKind::kVwap:
      return {"vwap", {}};
    case SeriesKind::kVolumeSma:
      return {"volume_sma", periods(1)};
    case SeriesKind::kRsi:
      return {"rsi", periods(1)};
    case SeriesKind::kStochasticK:
      return {"stoch", periods(1)};
    case SeriesKind::kWilliamsR:
      return {"wpr", periods(1)};
    case SeriesKind::kCci:
      return {"cci", periods(1)};
    case SeriesKind::kRoc:
      return {"roc", periods(1)};
    case SeriesKind::kCmo:
      return {"cmo", periods(1)};
    case SeriesKind::kMfi:
      return {"mfi", periods(1)};
    case SeriesKind::kObv:
      return {"obv", {}};
    case SeriesKind::kPriceChange:
      return {"change", periods(1)};
    case SeriesKind::kCloseZscore:
      return {"zscore", periods(1)};
    case SeriesKind::kAtr:
      return {"atr", periods(1)};
    case SeriesKind::kAdx:
      return {"adx", periods(2)};
    case SeriesKind::kPlusDi:
      return {"dmi_plus", periods(2)};
    case SeriesKind::kMinusDi:
      return {"dmi_minus", periods(2)};
    case SeriesKind::kBollingerUpper:
      return {"bb_upper", {static_cast<double>(s.period), s.factor}};
    case SeriesKind::kBollingerLower:
      return {"bb_lower", {static_cast<double>(s.period), s.factor}};
    case SeriesKind::kKeltnerUpper:
      return {"kc_upper", {static_cast<double>(s.period), s.factor}};
    case SeriesKind::kKeltnerLower:
      return {"kc_lower", {static_cast<double>(s.period), s.factor}};
    case SeriesKind::kSupertrendUpper:
      return {"supertrend_upper", {static_cast<double>(s.period), s.factor}};
    case SeriesKind::kSupertrendLower:
      return {"supertrend_lower", {static_cast<double>(s.period), s.factor}};
    case SeriesKind::kDonchianHigh:
      return {"donchian_high", periods(1)};
    case SeriesKind::kDonchianLow:
      return {"donchian_low", periods(1)};
    case SeriesKind::kParabolicSar:
      return {"psar", {s.factor, s.factor_step, s.factor_max}};
    case SeriesKind::kLinreg:
      return {"linreg", periods(2)};
    case SeriesKind::kMacdLine:
      return {"macd", periods(2)};
    case SeriesKind::kMacdSignal:
      return {"macd_signal", periods(3)};
  }
  return {};
}

std::string call_text(const IndicatorCallReading& call) {
  std::string out = call.name;
  if (call.args.empty()) return out;
  out += '(';
  for (std::size_t k = 0; k < call.args.size(); ++k) {
    if (k > 0) out += ", ";
    out += number_text(call.args[k]);
  }
  out += ')';
  return out;
}

bool uses_b(RuleKind kind) {
  return kind == RuleKind::kCrossAbove || kind == RuleKind::kCrossBelow ||
         kind == RuleKind::kPairLess || kind == RuleKind::kPairGreater;
}

std::string_view comparison_of(RuleKind kind) {
  switch (kind) {
    case RuleKind::kLevelCrossAbove:
    case RuleKind::kCrossAbove:
    case RuleKind::kPriceCrossAbove:
      return "crosses above";
    case RuleKind::kLevelCrossBelow:
    case RuleKind::kCrossBelow:
    case RuleKind::kPriceCrossBelow:
      return "crosses below";
    case RuleKind::kPairLess:
    case RuleKind::kLess:
    case RuleKind::kCloseBelow:
    case RuleKind::kVolumeBelow:
    case RuleKind::kBreakDown:
      return "<";
    case RuleKind::kPairGreater:
    case RuleKind::kGreater:
    case RuleKind::kCloseAbove:
    case RuleKind::kVolumeAbove:
    case RuleKind::kBreakUp:
      return ">";
    case RuleKind::kEngulfing:
    case RuleKind::kHammer:
    case RuleKind::kDoji:
      return "pattern";
    case RuleKind::kFalse:
      break;
  }
  return "";
}

std::string sentence(const detail::Rule& r, const std::vector<IndicatorCallReading>& calls) {
  const std::string a = calls.empty() ? std::string() : call_text(calls[0]);
  const std::string b = calls.size() < 2 ? std::string() : call_text(calls[1]);
  const std::string level = number_text(r.level);
  constexpr std::string_view kCrossUp =
      ": at or below it on the previous bar and above it on this bar";
  constexpr std::string_view kCrossDown =
      ": at or above it on the previous bar and below it on this bar";
  switch (r.kind) {
    case RuleKind::kLevelCrossAbove:
      return a + " crosses above " + level + std::string(kCrossUp);
    case RuleKind::kLevelCrossBelow:
      return a + " crosses below " + level + std::string(kCrossDown);
    case RuleKind::kCrossAbove:
      return a + " crosses above " + b + std::string(kCrossUp) + " (never on the first bar)";
    case RuleKind::kCrossBelow:
      return a + " crosses below " + b + std::string(kCrossDown) + " (never on the first bar)";
    case RuleKind::kPriceCrossAbove:
      return "the close crosses above " + a + std::string(kCrossUp);
    case RuleKind::kPriceCrossBelow:
      return "the close crosses below " + a + std::string(kCrossDown);
    case RuleKind::kPairLess:
      return a + " < " + b + " on this bar";
    case RuleKind::kPairGreater:
      return a + " > " + b + " on this bar";
    case RuleKind::kLess:
      return a + " < " + level + " on this bar";
    case RuleKind::kGreater:
      return a + " > " + level + " on this bar";
    case RuleKind::kCloseAbove:
      return "the close > " + a + " on this bar";
    case RuleKind::kCloseBelow:
      return "the close < " + a + " on this bar";
    case RuleKind::kVolumeAbove:
      return "the volume > " + a + " on this bar";
    case RuleKind::kVolumeBelow:
      return "the volume < " + a + " on this bar";
    case RuleKind::kBreakUp:
      return "the close > the previous close + " + level + " * " + a;
    case RuleKind::kBreakDown:
      return "the close < the previous close - " + level + " * " + a;
    case RuleKind::kEngulfing:
      return "a bullish engulfing candle: the previous bar fell, this one rose, and this body "
             "covers the previous one";
    case RuleKind::kHammer:
      return "a hammer candle: a lower wick at least twice the body, an upper wick no longer "
             "than the body";
    case RuleKind::kDoji:
      return "a doji candle: a body at most a tenth of the bar's range";
    case RuleKind::kFalse:
      break;
  }
  return "";
}

// The identifiers of `text` with whether each is written as a call.
template <typename Fn>
void each_identifier(std::string_view text, Fn&& fn) {
  const auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t i = 0; i < text.size();) {
    if (!ident(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && ident(text[j])) ++j;
    if (text[i] < '0' || text[i] > '9')
      fn(text.substr(i, j - i), j < text.size() && text[j] == '(');
    i = j;
  }
}

AtomVocabulary build_vocabulary() {
  AtomVocabulary v;
  const auto add = [](std::vector<std::string_view>& to, std::string_view w) {
    if (!w.empty() && std::find(to.begin(), to.end(), w) == to.end()) to.push_back(w);
  };
  for (const detail::RuleRow& r : detail::kRules) {
    if (r.text.reader != detail::Reader::kNone) add(v.calls, r.text.name);
    for (std::string_view need : r.text.needs) {
      each_identifier(need, [&](std::string_view w, bool call) {
        if (call) add(v.calls, w);
      });
    }
  }
  const auto bare = [&](std::string_view w) {
    if (std::find(v.calls.begin(), v.calls.end(), w) == v.calls.end()) add(v.words, w);
  };
  for (const detail::RuleRow& r : detail::kRules) {
    if (r.text.reader == detail::Reader::kNone) bare(r.text.name);
    for (std::string_view need : r.text.needs) {
      each_identifier(need, [&](std::string_view w, bool call) {
        if (!call) bare(w);
      });
    }
  }
  return v;
}

}  // namespace

const AtomVocabulary& atom_vocabulary() {
  static const AtomVocabulary v = build_vocabulary();
  return v;
}

AtomReading read_atom(std::string_view atom) {
  const std::string lowered = text::to_lower_ascii(leading_connector(atom).second);
  AtomReading out;
  if (detail::has(lowered, "external(")) {
    out.reading = "an external signal: false on every bar of a backtest";
    return out;
  }
  const detail::Resolution resolved = detail::resolve(lowered, true);
  if (resolved.row == nullptr) {
    out.reading = "matches no rule: false on every bar";
    return out;
  }
  const detail::Rule& r = resolved.rule;
  out.matched = true;
  out.rule = std::string(detail::rule_name(*resolved.row));
  out.family = std::string(detail::family_name(*resolved.row));
  out.comparison = std::string(comparison_of(r.kind));
  const bool patterned =
      r.kind == RuleKind::kEngulfing || r.kind == RuleKind::kHammer || r.kind == RuleKind::kDoji;
  if (!patterned) out.calls.push_back(call_of(r.a));
  if (uses_b(r.kind)) out.calls.push_back(call_of(r.b));
  switch (r.kind) {
    case RuleKind::kLevelCrossAbove:
    case RuleKind::kLevelCrossBelow:
    case RuleKind::kLess:
    case RuleKind::kGreater:
    case RuleKind::kBreakUp:
    case RuleKind::kBreakDown:
      out.level = r.level;
      break;
    default:
      break;
  }
  out.reading = sentence(r, out.calls);
  return out;
}

}  // namespace lorvic
