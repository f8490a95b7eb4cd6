// The Lorvic script parser: line rules, value readers, failures, and one
// realistic script parsed and backtested end to end.
#include "lorvic_cuda_engine/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lorvic_cuda_engine/cpu.h"

namespace lorvic {
namespace {

// The expected timeout when the written number is too large for 64 bits: 1e30 is held at this
// maximum.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Parses a script that must be valid.
LorvicPlan parse_ok(const std::string& script) {
  // A failed parse is recorded and a default plan returned, so the caller's own checks still run.
  // The error may be read only when there is no plan, which is why the message is chosen by a
  // condition.
  auto plan = parse_lorvic_plan(script);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().to_string());
  return plan ? *plan : LorvicPlan{};
}

// A script with one entry condition, so that `body` alone decides the test.
std::string with_entry(const std::string& body) {
  // The body starts on its own line but still inside the entry section: a size line in it belongs
  // to entry, while exit keys need their own header first.
  return "entry:\ncondition: close > open\n" + body;
}

// The size assertion guards the indexing below. Defaults compare with ==, so a NaN default would
// not match even itself and has to be checked apart.
void expect_params_eq(const std::vector<ParamSpec>& got, const std::vector<ParamSpec>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(want[k].name);
    EXPECT_EQ(got[k].name, want[k].name);
    EXPECT_EQ(got[k].min, want[k].min);
    EXPECT_EQ(got[k].max, want[k].max);
    EXPECT_EQ(got[k].default_value, want[k].default_value);
    EXPECT_EQ(got[k].integer, want[k].integer);
  }
}

// Every field of two plans.
void expect_plan_eq(const LorvicPlan& got, const LorvicPlan& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.asset, want.asset);
  EXPECT_EQ(got.timeframe, want.timeframe);
  EXPECT_EQ(got.capital, want.capital);
  EXPECT_EQ(got.entry_conditions, want.entry_conditions);
  EXPECT_EQ(got.short_entry_conditions, want.short_entry_conditions);
  EXPECT_EQ(got.position_size, want.position_size);
  EXPECT_EQ(got.take_profit_pct, want.take_profit_pct);
  EXPECT_EQ(got.stop_loss_pct, want.stop_loss_pct);
  EXPECT_EQ(got.timeout_bars, want.timeout_bars);
  EXPECT_EQ(got.trailing_stop_pct, want.trailing_stop_pct);
  EXPECT_EQ(got.cooldown_bars, want.cooldown_bars);
  EXPECT_EQ(got.signal_exit_on_entry_failure, want.signal_exit_on_entry_failure);
  EXPECT_EQ(got.stop_loss_atr_multiple, want.stop_loss_atr_multiple);
  EXPECT_EQ(got.stop_loss_atr_period, want.stop_loss_atr_period);
  EXPECT_EQ(got.take_profit_atr_multiple, want.take_profit_atr_multiple);
  EXPECT_EQ(got.take_profit_atr_period, want.take_profit_atr_period);
  EXPECT_EQ(got.exit_rules.exit_conditions, want.exit_rules.exit_conditions);
  EXPECT_EQ(got.exit_rules.short_exit_conditions, want.exit_rules.short_exit_conditions);
  EXPECT_EQ(got.exit_rules.signal_exit, want.exit_rules.signal_exit);
  expect_params_eq(got.params, want.params);
  // Presence must agree before either side is dereferenced. When both are absent there is nothing
  // left to compare and the function returns.
  ASSERT_EQ(got.source_bindings.has_value(), want.source_bindings.has_value());
  if (!want.source_bindings) return;
  const SourceBindings& g = *got.source_bindings;
  const SourceBindings& w = *want.source_bindings;
  // A failed assertion leaves only this helper; the calling test carries on.
  ASSERT_EQ(g.grouped_sections.size(), w.grouped_sections.size());
  for (std::size_t k = 0; k < w.grouped_sections.size(); ++k) {
    EXPECT_EQ(g.grouped_sections[k].section, w.grouped_sections[k].section);
    EXPECT_EQ(g.grouped_sections[k].expression, w.grouped_sections[k].expression);
    EXPECT_EQ(g.grouped_sections[k].flattened, w.grouped_sections[k].flattened);
  }
  EXPECT_EQ(g.bound_params, w.bound_params);
  EXPECT_EQ(g.entry_sources, w.entry_sources);
  EXPECT_EQ(g.short_entry_sources, w.short_entry_sources);
  EXPECT_EQ(g.exit_sources, w.exit_sources);
  EXPECT_EQ(g.short_exit_sources, w.short_exit_sources);
}

// Besides the wording, the table fixes which failure is reported when a script has several,
// because parsing stops at the first.
TEST(ParseLorvicPlan, ReportsEachFailureWithItsMessage) {
  struct Case {
    std::string script;
    std::string message;
  };
  // The messages quote the value after trimming: size drops one percent sign, so 1_000% is quoted
  // as 1_000, while stop_loss drops them all, so 1.5.%% is quoted as 1.5. with its last dot. A
  // timeout is quoted up to its first space. A parameter's min is looked for before its max, so a
  // line with neither reports min. A continuation without a condition before it is refused in exit
  // and short_exit, though entry accepts one.
  const Case cases[] = {
      {"signal_exit: on\nentry:\ncondition: close > open", "signal_exit requires the exit section"},
      {with_entry("signal_exit: on"), "signal_exit requires the exit section"},
      {with_entry("short_exit:\nsignal_exit: off"), "signal_exit requires the exit section"},
      {with_entry("exit:\nsignal_exit: on\nsignal_exit: on"),
       "signal_exit may be declared only once"},
      {with_entry("exit:\nsignal_exit: on_entry_failure\nsignal_exit: off"),
       "signal_exit may be declared only once"},
      {with_entry("exit:\nsignal_exit: ON"), "signal_exit accepts on, off or on_entry_failure"},
      // Without a value it is still a signal_exit line, not a section header.
      {with_entry("exit:\nsignal_exit:"), "signal_exit accepts on, off or on_entry_failure"},
      {with_entry("capital: 25000 USDT"), "invalid capital: 25000 USDT"},
      {with_entry("capital: 5,5"), "invalid capital: 5,5"},
      {with_entry("size: abc"), "invalid size: abc"},
      {with_entry("size: 1_000%"), "invalid size: 1_000"},
      {with_entry("short_entry:\nsize: 0x10"), "invalid size: 0x10"},
      {with_entry("exit:\ntake_profit: abc%"), "invalid take_profit: abc"},
      // The percent value is read from the original text, not the ATR form.
      {with_entry("exit:\nstop_loss: x%"), "invalid stop_loss: x"},
      {with_entry("exit:\nstop_loss: 1.5.%%"), "invalid stop_loss: 1.5."},
      {with_entry("exit:\ntrailing_stop: two%"), "invalid trailing_stop: two"},
      {with_entry("exit:\ntimeout: abc"), "invalid timeout: abc"},
      {with_entry("exit:\ntimeout: abc 12"), "invalid timeout: abc"},
      {with_entry("exit:\ncooldown: abc"), "invalid cooldown: abc"},
      {with_entry("exit:\nor close > open"),
       "exit continuation `or close > open` needs a preceding condition: line"},
      {with_entry("short_exit:\nand close > open"),
       "short_exit continuation `and close > open` needs a preceding condition: line"},
      {with_entry("params:\nfast: max=20"), "param fast missing min"},
      {with_entry("params:\nfast: min=5"), "param fast missing max"},
      {with_entry("params:\nfast: twenty"), "param fast missing min"},
      {with_entry("params:\nfast: min=abc max=3"), "invalid fast: abc"},
      {with_entry("params:\nfast: min=1 max=3 default="), "invalid fast: "},
      {with_entry("params:\nfast : min=1"), "param fast missing max"},
      {"entry:\ncondition: rsi(len) < 30",
       "unknown parameter 'len' in condition 'rsi(len) < 30': the script declares no params: "
       "section. Declare it (params: then len: min=5 max=80 type=int default=20) or write a "
       "number."},
      {"params:\nfast: min=1 max=5\nslow: min=5 max=9\nentry:\ncondition: sma(fst) > 1",
       "unknown parameter 'fst' in condition 'sma(fst) > 1': declared parameters are fast, "
       "slow. Use one of them or declare fst under params:."},
      {"entry:\ncondition: (A or B",
       "entry: boolean grouping could not be read in '(A or B': "
       "use balanced parentheses around and/or connectors, e.g. "
       "(A or B) and C"},
      {"", "entry or short_entry section must contain at least one condition"},
      {"exit:\ncondition: close > open",
       "entry or short_entry section must contain at least one condition"},
      // Binding runs before the missing-entry test.
      {"exit:\ncondition: rsi(q) > 1",
       "unknown parameter 'q' in condition 'rsi(q) > 1': the script declares no params: "
       "section. Declare it (params: then q: min=5 max=80 type=int default=20) or write a "
       "number."},
      {with_entry("exit:\nsignal_exit: on_entry_failure\ncondition: close < open"),
       "signal_exit: on_entry_failure cannot be combined with an explicit exit condition; use "
       "signal_exit: on or off"},
      {with_entry("exit:\nsignal_exit: on_entry_failure\nshort_exit:\ncondition: x"),
       "signal_exit: on_entry_failure cannot be combined with an explicit exit condition; use "
       "signal_exit: on or off"},
      // The first failure ends the parse.
      {with_entry("capital: x\nsize: y"), "invalid capital: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto got = parse_lorvic_plan(c.script);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), EngineError::Kind::kParse);
    // text() is the bare message and to_string() adds the prefix of the kind, so the two are
    // checked separately.
    EXPECT_EQ(got.error().text(), c.message);
    EXPECT_EQ(got.error().to_string(), "Lorvic parse error: " + c.message);
  }
}

// Comparing the whole plan shows that one condition changes nothing else. The source bindings stay
// absent too, as the script declares and uses no parameter.
TEST(ParseLorvicPlan, MinimalScriptKeepsTheDefaults) {
  LorvicPlan want;
  want.entry_conditions = {"close > open"};
  expect_plan_eq(parse_ok("entry:\ncondition: close > open"), want);
}

TEST(ParseLorvicPlan, ReadsLinesCaseSensitivelyAndSkipsWhatItDoesNotKnow) {
  // The ENTRY: header opens the entry section despite its capitals, as the condition under it is
  // kept; the keys Condition and Timeframe and the connector AND are skipped for theirs. A #
  // starts a comment only at the beginning of a line, so "# oversold" stays part of the condition.
  // The header x: leaves the entry section, and the condition after it is dropped. short: works
  // like short_entry:, a key needs no space after its colon, and capital is read there as well.
  const LorvicPlan plan = parse_ok(
      "# entry:\n"
      "   # an indented comment\n"
      "ENTRY:\n"
      "Condition: skipped\n"
      "condition: rsi(14) < 30 # oversold\n"
      "AND skipped too\n"
      "and close > open\n"
      "or\n"
      "x:\n"
      "condition: in an unknown section\n"
      "Timeframe: 1d\n"
      "short:\n"
      "condition:price > ema(20)\n"
      "capital: 2.5e4\n");
  // The connector stays at the front of a stored continuation, so a list of conditions keeps how
  // its members are joined.
  EXPECT_EQ(plan.entry_conditions,
            (std::vector<std::string>{"rsi(14) < 30 # oversold", "and close > open"}));
  EXPECT_EQ(plan.short_entry_conditions, (std::vector<std::string>{"price > ema(20)"}));
  EXPECT_EQ(plan.timeframe, "10m");
  EXPECT_EQ(plan.capital, 25000.0);
}

// The carriage returns must not end up in the stored condition or the size. An exit section would
// refuse the same leading "or" line.
TEST(ParseLorvicPlan, AcceptsAContinuationFirstInEntryAndCrlfLineEnds) {
  const LorvicPlan plan = parse_ok("entry:\r\nor close > open\r\nsize: 25%\r\n\r\n");
  EXPECT_EQ(plan.entry_conditions, (std::vector<std::string>{"or close > open"}));
  EXPECT_EQ(plan.position_size, 0.25);
}

TEST(ParseLorvicPlan, ReadsStrategyNames) {
  struct Case {
    std::string line;
    std::string name;
  };
  // The name is the text between the first two quotes, and may be empty. Lines with one quote or
  // none, a capital S, or a colon straight after the keyword leave the default name in place.
  const Case cases[] = {
      {"strategy \"Trend Pullback\" v2", "Trend Pullback"},
      {"strategy \"\"", ""},
      {"strategy  \"two spaces\"", "two spaces"},
      {"strategy \"a\" \"b\"", "a"},
      // Two quotes make a name line even when it ends with a colon.
      {"strategy \"x\":", "x"},
      {"strategy \"half", "Lorvic Strategy"},
      {"strategy plain", "Lorvic Strategy"},
      {"Strategy \"upper\"", "Lorvic Strategy"},
      {"strategy:\"tab\"", "Lorvic Strategy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_ok(c.line + "\nentry:\ncondition: close > open").name, c.name);
  }
  // A strategy line without quotes that ends in a colon is a section header.
  EXPECT_TRUE(parse_ok("entry:\nstrategy x:\ncondition: close > open\nentry:\ncondition: a")
                  .entry_conditions == std::vector<std::string>{"a"});
}

TEST(ParseLorvicPlan, NormalisesTheAsset) {
  struct Case {
    std::string line;
    std::string asset;
  };
  // btc/usdt becomes BTC/ once USDT is removed, then BTC once the slash is. USDT is removed in a
  // single pass: in uusdtsdt the middle goes and the outer letters close up to a new USDT that
  // stays. A value with a colon is kept as written, including its case and its USDT.
  const Case cases[] = {
      {"asset: btc/usdt", "BTC"},
      {"asset: eth-usdt", "ETH"},
      {"asset: SOLUSDC", "SOLUSDC"},
      {"asset: EXCH:BTCUSDT", "EXCH:BTCUSDT"},
      {"symbol: EXCH:ETHUSDT", "EXCH:ETHUSDT"},
      {"symbol: exch:eth-usdt", "exch:eth-usdt"},
      {"symbol: Ada", "ADA"},
      // USDT goes before "/" and "-", so a split USDT survives.
      {"asset: us-dt", "USDT"},
      {"asset: usdtusdt", ""},
      {"asset: uusdtsdt", "USDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_ok(with_entry(c.line)).asset, c.asset);
  }
  // The capital A makes this an unknown key, so the default asset remains. Unlike the asset, a
  // timeframe keeps the case it was written in.
  EXPECT_EQ(parse_ok(with_entry("Asset: eth")).asset, "BTC");
  EXPECT_EQ(parse_ok(with_entry("timeframe: 4H")).timeframe, "4H");
}

TEST(ParseLorvicPlan, ReadsSizesPerSection) {
  struct Case {
    std::string script;
    double size;
  };
  // A size under entry wins over one under short_entry, whichever comes first in the script. The
  // short size counts when entry has none, the last size line within a section wins, and a size
  // under exit is ignored, leaving 1.0.
  const Case cases[] = {
      {"entry:\ncondition: a\nsize: 50\nshort_entry:\ncondition: b\nsize: 0.2", 0.5},
      {"short_entry:\ncondition: b\nsize: 0.2\nentry:\ncondition: a\nsize: 50", 0.5},
      {"entry:\ncondition: a\nshort_entry:\nsize: 0.2\nsize: 30%", 0.3},
      {"entry:\ncondition: a\nshort:\nsize: 80", 0.8},
      {"entry:\ncondition: a\nsize: 1\nsize: 0", 0.0},
      {"entry:\ncondition: a\nexit:\nsize: 0.1", 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(parse_ok(c.script).position_size, c.size);
  }
}

TEST(ParseF64, ReadsDecimalFloatingPointTextOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string value;
    double number;
  };
  // Surrounding white space is dropped, including the three-byte Unicode em space. A 1 followed by
  // 400 zeros becomes infinity and a 1 after 400 decimal zeros becomes 0, so neither overflow nor
  // underflow is an error here.
  const Case cases[] = {{"1e3", 1000.0},
                        {".5", 0.5},
                        {"5.", 5.0},
                        {" \t7.25\xE2\x80\x83", 7.25},
                        {"-0.5E-1", -0.05},
                        {"+3", 3.0},
                        {"inf", inf},
                        {"-Infinity", -inf},
                        // Beyond the double range by digits alone, not by exponent.
                        {"1" + std::string(400, '0'), inf},
                        {"0." + std::string(400, '0') + "1", 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = parse_f64("x", c.value);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.number);
  }
  // NaN is not equal to itself and so cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(*parse_f64("x", "NaN")));
  for (const std::string bad : {"5,5", "1_000", "0x10", "", "1e", "e5", "--1", "nan(1)"}) {
    SCOPED_TRACE(bad);
    // The first argument only labels the message, and the refused value is quoted after it. An
    // empty value therefore leaves the message ending in a space.
    EXPECT_EQ(parse_f64("capital", bad).error(), "invalid capital: " + bad);
  }
}

TEST(ValueAfter, ReturnsTheTrimmedRestAfterACaseSensitiveKey) {
  EXPECT_EQ(value_after("take_profit:  5% ", "take_profit:"),
            std::optional<std::string_view>("5%"));
  // A key without a value gives an empty string, not an absent result. Callers can thus tell a
  // bare key from a line that is about something else.
  EXPECT_EQ(value_after("take_profit:", "take_profit:"), std::optional<std::string_view>(""));
  EXPECT_EQ(value_after("Take_profit: 5%", "take_profit:"), std::nullopt);
  EXPECT_EQ(value_after("take_profit 5%", "take_profit:"), std::nullopt);
}

TEST(ParsePositionSize, ReadsFractionsAndPercentages) {
  struct Case {
    std::string value;
    double size;
  };
  // A percent sign divides by 100. Without one, a number larger than 1 in size is also taken as a
  // percentage: 50 gives 0.5, 1.5 gives 0.015 and -5 gives -0.05, whereas 1 means the whole. Just
  // above 1 the result therefore drops sharply. Negative sizes are passed on, not refused.
  const Case cases[] = {{"25%", 0.25}, {"0.5", 0.5},    {"1", 1.0},     {"50", 0.5},
                        {"0", 0.0},    {"-5", -0.05},   {"1.5", 0.015}, {" 25 % ", 0.25},
                        {"100%", 1.0}, {"0.5%", 0.005}, {"1e-1", 0.1},  {".5", 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = parse_position_size(c.value);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.size);
  }
  // Only one percent sign is removed: "%" leaves an empty value and "25%%" leaves "25%", and
  // neither reads as a number.
  EXPECT_EQ(parse_position_size("%").error(), "invalid size: ");
  EXPECT_EQ(parse_position_size("25%%").error(), "invalid size: 25%");
}

TEST(ParseAtrMultiple, ReadsMultipleAndPeriod) {
  struct Case {
    std::string value;
    std::optional<std::pair<double, std::uint64_t>> atr;
  };
  // The multiple is the number just before x, X, * or the multiplication sign, and must be finite
  // and above zero. Without digits the period is 14, and a period of 0 is raised to 1. Taking
  // three digits turns 1000 into 100, while the separate digits of (1, 2, 3, 4) join to 123.
  // Anything else gives an absent result, so the caller can try another reading of the line.
  const Case cases[] = {
      {"2 x atr(20)", std::pair{2.0, std::uint64_t{20}}},
      {"1.5*ATR", std::pair{1.5, std::uint64_t{14}}},
      {"3 \xC3\x97 atr 7", std::pair{3.0, std::uint64_t{7}}},
      {"2x atr(1000)", std::pair{2.0, std::uint64_t{100}}},
      {"2 X ATR(0)", std::pair{2.0, std::uint64_t{1}}},
      // Digits are read only up to the next "atr", and only the first three.
      {"2 * atr(9) atr(5)", std::pair{2.0, std::uint64_t{9}}},
      {"2 * atr(1, 2, 3, 4)", std::pair{2.0, std::uint64_t{123}}},
      {"take 2.5 * atr", std::pair{2.5, std::uint64_t{14}}},
      {"0 x atr", std::nullopt},
      {"atr x 2", std::nullopt},
      {"-1 x atr", std::nullopt},
      {"inf x atr", std::nullopt},
      {"nan x atr", std::nullopt},
      {"* atr", std::nullopt},
      {"5%", std::nullopt},
      {"2 x sma(14)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_atr_multiple(c.value), c.atr);
  }
}

TEST(ParseLorvicPlan, ReadsExitKeys) {
  struct Case {
    std::string exit_line;
    // The defaults of this struct are those of a plan, so a row that gives only its line states
    // that the line changes nothing.
    std::optional<double> tp = 5.0;
    std::optional<double> sl = 3.0;
    std::optional<double> tp_atr = {};
    std::optional<std::uint64_t> tp_period = {};
    std::optional<double> sl_atr = {};
    std::optional<std::uint64_t> sl_period = {};
    std::optional<double> trailing = {};
    std::optional<std::uint64_t> timeout = {};
    std::optional<std::uint64_t> cooldown = {};
  };
  // An ATR exit is stored beside the percentage, which keeps its default of 5 or 3. A negative ATR
  // multiple is ignored, but a negative percentage is taken as written. Bar counts read the first
  // word as a number and drop the fraction, so 12.9 gives 12; negative numbers and NaN give 0. A
  // trailing stop has no ATR form, and without a percent sign it is ignored like a bare take
  // profit.
  const Case cases[] = {
      {"take_profit: 7"},  // a bare number is not a take profit
      {"take_profit: 7%", 7.0},
      {"take_profit: 2.5 %%", 2.5},
      {"take_profit: 2 x atr", 5.0, 3.0, 2.0, 14},
      {"stop_loss: 1.5*ATR(10)", 5.0, 3.0, {}, {}, 1.5, 10},
      {"stop_loss: -1 x atr"},
      {"stop_loss: -1%", 5.0, -1.0},
      {"trailing_stop: 1.5%", 5.0, 3.0, {}, {}, {}, {}, 1.5},
      {"trailing_stop: 2 x atr"},
      {"trailing_stop: 1.5"},
      {"timeout: 12.9", 5.0, 3.0, {}, {}, {}, {}, {}, 12},
      {"timeout: -3", 5.0, 3.0, {}, {}, {}, {}, {}, 0},
      {"timeout: 12 bars", 5.0, 3.0, {}, {}, {}, {}, {}, 12},
      {"timeout: nan", 5.0, 3.0, {}, {}, {}, {}, {}, 0},
      {"timeout: 1e30", 5.0, 3.0, {}, {}, {}, {}, {}, kU64Max},
      {"cooldown: 3 bars", 5.0, 3.0, {}, {}, {}, {}, {}, {}, 3},
      {"cooldown: 0.99", 5.0, 3.0, {}, {}, {}, {}, {}, {}, 0},
      {"Take_profit: 9%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_line);
    const LorvicPlan plan = parse_ok(with_entry("exit:\n" + c.exit_line));
    EXPECT_EQ(plan.take_profit_pct, c.tp);
    EXPECT_EQ(plan.stop_loss_pct, c.sl);
    EXPECT_EQ(plan.take_profit_atr_multiple, c.tp_atr);
    EXPECT_EQ(plan.take_profit_atr_period, c.tp_period);
    EXPECT_EQ(plan.stop_loss_atr_multiple, c.sl_atr);
    EXPECT_EQ(plan.stop_loss_atr_period, c.sl_period);
    EXPECT_EQ(plan.trailing_stop_pct, c.trailing);
    EXPECT_EQ(plan.timeout_bars, c.timeout);
    EXPECT_EQ(plan.cooldown_bars, c.cooldown);
  }
}

// The same keys are placed in entry, in short_exit and after a header that closes exit, and none
// of them may reach the plan. Unlike signal_exit, a bare "timeout:" is no error: it opens an
// unknown section, which swallows the cooldown line too.
TEST(ParseLorvicPlan, ExitKeysBelongToTheExitSectionOnly) {
  const LorvicPlan plan =
      parse_ok(with_entry("take_profit: 9%\n"
                          "short_exit:\n"
                          "condition: price > ema(20)\n"
                          "or price > sma(50)\n"
                          "stop_loss: 1%\n"
                          "timeout: 4\n"
                          "exit:\n"
                          "timeout:\n"  // a header: the next lines belong to section "timeout"
                          "condition: skipped\n"
                          "cooldown: 5\n"));
  EXPECT_EQ(plan.take_profit_pct, 5.0);
  EXPECT_EQ(plan.stop_loss_pct, 3.0);
  EXPECT_FALSE(plan.timeout_bars.has_value());
  EXPECT_FALSE(plan.cooldown_bars.has_value());
  EXPECT_TRUE(plan.exit_rules.exit_conditions.empty());
  // The short_exit section is still read for its conditions, with the "or" kept at the front of
  // the continuation.
  EXPECT_EQ(plan.exit_rules.short_exit_conditions,
            (std::vector<std::string>{"price > ema(20)", "or price > sma(50)"}));
}

// The setting has more than two states: absent, on and off live in the optional, while
// on_entry_failure sets a separate flag and leaves the optional empty. Code that reads only the
// optional would miss the last case.
TEST(ParseLorvicPlan, ReadsSignalExitValues) {
  const LorvicPlan on = parse_ok(with_entry("exit:\nsignal_exit: on"));
  EXPECT_EQ(on.exit_rules.signal_exit, std::optional<bool>(true));
  EXPECT_FALSE(on.signal_exit_on_entry_failure);
  const LorvicPlan off = parse_ok(with_entry("exit:\nsignal_exit:off"));
  EXPECT_EQ(off.exit_rules.signal_exit, std::optional<bool>(false));
  const LorvicPlan failure = parse_ok(with_entry("exit:\nsignal_exit: on_entry_failure"));
  EXPECT_FALSE(failure.exit_rules.signal_exit.has_value());
  EXPECT_TRUE(failure.signal_exit_on_entry_failure);
}

TEST(ParseLorvicPlan, ReadsParameterLines) {
  // Without a default the midpoint is used, even for an integer parameter: (5 + 20) / 2 = 12.5.
  // When a key is repeated the last one wins, so p has a min of 2 and a midpoint of 3, and the
  // second fast is not an integer. A repeated name adds another entry instead of replacing the
  // first. "depth:" opens an unknown section, so gone is lost until params: is opened again, and
  // the line without a colon is skipped.
  const LorvicPlan plan = parse_ok(
      "params:\n"
      "fast: min=5 max=20 type=INT\n"
      "slow: type=float default=2.5 max=3 min=1 and words\n"
      "p: min=1 min=2 max=4 xyz=1 def=9\n"
      "fast: min=-1 max=1 type=int type=real\n"
      "fast min=5 max=6\n"
      "depth:\n"
      "gone: min=1 max=2\n"
      "params:\n"
      "last : min=0 max=1 default=nan\n"
      "entry:\n"
      "condition: close > open\n");
  // Stops the test before the iterator range and the index below could go past the end.
  ASSERT_EQ(plan.params.size(), 5u);
  // The fifth parameter is left out because its default is NaN, which no == comparison can match;
  // it is checked on its own afterwards.
  expect_params_eq({plan.params.begin(), plan.params.begin() + 4}, {{"fast", 5, 20, 12.5, true},
                                                                    {"slow", 1, 3, 2.5, false},
                                                                    {"p", 2, 4, 3, false},
                                                                    {"fast", -1, 1, 0, false}});
  EXPECT_EQ(plan.params[4].name, "last");
  EXPECT_TRUE(std::isnan(plan.params[4].default_value));
}

// A strategy with every section, parameters used by name, and a generated
// series whose trades are worked out by hand below.
constexpr char kTrendScript[] =
    "# Trend pullback: follow the short average while the long one agrees.\n"
    "strategy \"Trend Pullback\" v1\n"
    "asset: eth/usdt\n"
    "timeframe: 1h\n"
    "capital: 5000\n"
    "\n"
    "params:\n"
    "fast: min=3 max=10 type=int default=5\n"
    "slow: min=10 max=30 type=int\n"
    "stop_mult: min=1 max=3 default=2\n"
    "\n"
    "entry:\n"
    "condition: price > sma(fast)\n"
    "and price > sma(slow)\n"
    "size: 50%\n"
    "\n"
    "short_entry:\n"
    "condition: price < sma(fast)\n"
    "and price < sma(slow)\n"
    "size: 0.25\n"
    "\n"
    "exit:\n"
    "take_profit: 4%\n"
    "stop_loss: 2 x atr(10)\n"
    "trailing_stop: 1.5%\n"
    "timeout: 8 bars\n"
    "cooldown: 2\n"
    "condition: price < sma(slow)\n";

TEST(ParseLorvicPlan, ParsesARealisticScriptIntoTheFullPlan) {
  LorvicPlan want;
  want.name = "Trend Pullback";
  want.asset = "ETH";
  want.timeframe = "1h";
  want.capital = 5000.0;
  // The conditions hold each parameter's default in place of its name: fast is 5, and slow,
  // declared without a default, is the midpoint (10 + 30) / 2 = 20.
  want.entry_conditions = {"price > sma(5)", "and price > sma(20)"};
  want.short_entry_conditions = {"price < sma(5)", "and price < sma(20)"};
  // The 50% under entry is used, not the 0.25 under short_entry.
  want.position_size = 0.5;
  want.take_profit_pct = 4.0;
  // The script gives the stop only as an ATR multiple, so the default percentage is still present
  // beside it.
  want.stop_loss_pct = 3.0;
  want.timeout_bars = 8;
  want.trailing_stop_pct = 1.5;
  want.cooldown_bars = 2;
  want.stop_loss_atr_multiple = 2.0;
  want.stop_loss_atr_period = 10;
  want.exit_rules.exit_conditions = {"price < sma(20)"};
  want.params = {
      {"fast", 3, 10, 5, true}, {"slow", 10, 30, 20, true}, {"stop_mult", 1, 3, 2, false}};
  SourceBindings b;
  // Only parameters used in a condition are listed. stop_mult is declared but appears in none, so
  // it is in params and not here. The source lists below keep the conditions as written, before
  // the values were put in.
  b.bound_params = {"fast", "slow"};
  b.entry_sources = {"price > sma(fast)", "and price > sma(slow)"};
  b.short_entry_sources = {"price < sma(fast)", "and price < sma(slow)"};
  b.exit_sources = {"price < sma(slow)"};
  want.source_bindings = b;
  expect_plan_eq(parse_ok(kTrendScript), want);
}

// Flat at 100 for the 55 warm-up bars, then a slow rise, a faster rise, a
// drop, a slide and a flat tail (80 bars). Every bar has open = high = low =
// close, so the true range is the close-to-close move.
std::vector<Bar> trend_bars() {
  // While the closes are flat the price equals its averages, and the strict comparisons of the
  // script hold for neither side. The first rise, at bar 55, is therefore the first possible
  // entry.
  std::vector<double> closes(55, 100.0);
  for (int k = 0; k <= 8; ++k) closes.push_back(101.0 + 0.2 * k);  // bars 55..63
  for (int k = 1; k <= 4; ++k) closes.push_back(102.6 + 0.5 * k);  // bars 64..67
  for (double c : {102.9, 102.0, 101.0}) closes.push_back(c);      // bars 68..70
  for (int k = 0; k <= 5; ++k) closes.push_back(100.0 - k);        // bars 71..76
  for (int k = 0; k < 3; ++k) closes.push_back(95.0);              // bars 77..79
  std::vector<Bar> bars;
  // With no range inside a bar, the result cannot depend on whether an exit is tested against the
  // high, the low or the close.
  for (double c : closes) bars.push_back(Bar{std::nullopt, c, c, c, c, 1000.0});
  return bars;
}

TEST(ParseLorvicPlan, BacktestsTheRealisticScriptEndToEnd) {
  const auto plan = parse_lorvic_plan(kTrendScript);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const std::vector<Bar> bars = trend_bars();
  ASSERT_EQ(bars.size(), 80u);
  const auto metrics = run_cpu_reference(BacktestRequest{*plan, bars, 10.0, false});
  ASSERT_TRUE(metrics.has_value()) << metrics.error().to_string();

  // Worked by hand from the closes (fee 10 bp, half the cash per entry):
  // 1. long at bar 55 (101 above sma5 100.2 and sma20 100.05); the rise of
  //    0.2 per bar never reaches 4 %, so the 8-bar timeout closes it at 63;
  // 2. still above both averages at 63, so a new long opens on the exit bar;
  //    104.6 -> 102.9 at bar 68 is a 1.63 % fall from the high while the
  //    move is still positive: trailing stop;
  // 3. the short conditions hold at bar 70 (101 below sma5 102.92 and sma20
  //    101.875), but the cooldown of 2 bars after bar 68 keeps it flat until
  //    bar 71 (close 100); the slide of 1 per bar reaches the 4 % take profit
  //    at bar 76 (95: move 4.9 %, 96 gave 3.9 %);
  // 4. a short opens again on bar 76 and is still open at the last bar.
  struct Expected {
    const char* side;
    std::uint64_t entry;
    std::uint64_t exit;
    double entry_close;
    double exit_close;
    const char* reason;
  };
  // Trades may share a bar: the exit at 63 is also the next entry, and so is the one at 76. The
  // only gap, from 68 to 71, comes from the cooldown after the trailing stop.
  const Expected expected[] = {{"long", 55, 63, 101.0, 102.6, "timeout"},
                               {"long", 63, 68, 102.6, 102.9, "trailing_stop"},
                               {"short", 71, 76, 100.0, 95.0, "take_profit"},
                               {"short", 76, 79, 95.0, 95.0, "final_close"}};
  const double fee = 10.0 / 10000.0;
  double cash = 5000.0;
  int wins = 0;
  ASSERT_EQ(metrics->trade_log.size(), std::size(expected));
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    const Expected& e = expected[k];
    const Trade& t = metrics->trade_log[k];
    SCOPED_TRACE(k);
    // Checks the table against the generated series first, so a changed series fails here and not
    // in the trade values.
    EXPECT_DOUBLE_EQ(bars[e.entry].close, e.entry_close);
    EXPECT_DOUBLE_EQ(bars[e.exit].close, e.exit_close);
    // Converted to a string because comparing two character pointers would compare addresses, not
    // text.
    const bool is_long = std::string(e.side) == "long";
    // Half of the cash at that moment, so each result feeds the next size. The first long puts in
    // 2500, buys at 101.101 and sells at 102.4974, which returns about 2534.53. Cash is then about
    // 5034.53, and the next trade puts in about 2517.26.
    const double alloc = 0.5 * cash;
    // A short adds its sale proceeds to the cash at entry. Its units are negative, so the closing
    // line further down subtracts the cost of buying back.
    cash = is_long ? cash - alloc : cash + alloc;
    // The fee worsens both prices. A long buys above the close and sells below it; a short sells
    // 100 at 99.9 and buys back 95 at 95.095.
    const double entry_price = (is_long ? 1 + fee : 1 - fee) * bars[e.entry].close;
    const double units = is_long ? alloc / entry_price : -alloc / entry_price;
    const double exit_price = (is_long ? 1 - fee : 1 + fee) * bars[e.exit].close;
    const double pnl = is_long ? (exit_price - entry_price) / entry_price * 100
                               : (entry_price - exit_price) / entry_price * 100;
    cash = cash + units * exit_price;
    if (pnl > 0) ++wins;

    EXPECT_EQ(t.side, e.side);
    EXPECT_EQ(t.entry_index, e.entry);
    EXPECT_EQ(t.exit_index, e.exit);
    // The double comparison allows a few units in the last place, as the engine may do the same
    // arithmetic in another order.
    EXPECT_DOUBLE_EQ(t.entry_price, entry_price);
    EXPECT_DOUBLE_EQ(t.exit_price, exit_price);
    EXPECT_DOUBLE_EQ(t.pnl_pct, pnl);
    EXPECT_EQ(t.reason, e.reason);
  }
  // The last short enters and exits at a close of 95, so the fee alone makes it a loss; the other
  // three gain, which gives the 75 % below.
  EXPECT_EQ(wins, 3);
  EXPECT_EQ(metrics->trades, 4u);
  EXPECT_EQ(metrics->win_rate_pct, 75.0);
  EXPECT_EQ(metrics->bars_processed, 80u);
  EXPECT_DOUBLE_EQ(metrics->equity_final, std::round(cash * 100) / 100);
  // The first factor of 100 turns the ratio into a percentage; the second one and the division
  // keep two decimals. The rounding comes last, from the unrounded cash.
  EXPECT_DOUBLE_EQ(metrics->pnl_pct, std::round((cash - 5000.0) / 5000.0 * 100 * 100) / 100);
  EXPECT_EQ(metrics->strategy_name, "Trend Pullback");
  EXPECT_EQ(metrics->asset, "ETH");
}

// Random scripts mixing real keywords, values and junk never crash the
// parser: each gives a plan or a parse error.
TEST(ParseLorvicPlan, SurvivesGeneratedScripts) {
  // A line is a head followed by a few tails; now and then a raw byte.
  const std::vector<std::string> heads = {"entry:",
                                          "entry:",
                                          "short_entry:",
                                          "short:",
                                          "exit:",
                                          "short_exit:",
                                          "params:",
                                          "EXIT:",
                                          "condition: ",
                                          "condition: ",
                                          "condition: ",
                                          "and ",
                                          "or ",
                                          "size: ",
                                          "take_profit: ",
                                          "stop_loss: ",
                                          "trailing_stop: ",
                                          "timeout: ",
                                          "cooldown: ",
                                          "signal_exit: ",
                                          "asset: ",
                                          "symbol: ",
                                          "capital: ",
                                          "timeframe: ",
                                          "strategy \"",
                                          "len: min=1 max=",
                                          "x: ",
                                          "#",
                                          "",
                                          " "};
  // Some tails are broken on purpose: a lone 0xFF, the first byte of a two-byte character, an
  // unclosed call and a number beyond the double range. Others are valid pieces that make sense
  // only after certain heads.
  const std::vector<std::string> tails = {"rsi(len)",
                                          "sma(",
                                          "(",
                                          ")",
                                          " < ",
                                          " > ",
                                          "30",
                                          "-5",
                                          "1e400",
                                          "nan",
                                          "%",
                                          " x atr(",
                                          "\xC3\x97",
                                          ":",
                                          "\"",
                                          "\r",
                                          " ",
                                          "\t",
                                          "\xE2\x80\x83",
                                          "\xFF",
                                          "\xC3",
                                          "on",
                                          "off",
                                          "on_entry_failure",
                                          "price",
                                          "close",
                                          "A",
                                          "B",
                                          " or ",
                                          " and ",
                                          "crosses above",
                                          ",",
                                          "..",
                                          "usdt",
                                          "/",
                                          "-",
                                          "0",
                                          "1000",
                                          " default=",
                                          " type=int",
                                          "bars"};
  // The seed is fixed, and the values are reduced with % rather than a library distribution, whose
  // results may differ between standard libraries. The same scripts are thus produced wherever the
  // test runs.
  std::mt19937_64 rng(20260622);
  int plans = 0;
  int errors = 0;
  for (int script_no = 0; script_no < 3000; ++script_no) {
    std::string script;
    const std::size_t lines = rng() % 12;
    for (std::size_t line = 0; line < lines; ++line) {
      // "condition: " is listed three times and "entry:" twice among the heads, which raises the
      // share of scripts that hold an entry condition and so can become a plan.
      script += heads[rng() % heads.size()];
      const std::size_t tail_count = rng() % 4;
      for (std::size_t k = 0; k < tail_count; ++k) {
        // About one tail in twelve is a single byte of any value, including zero and bytes that
        // are not valid UTF-8.
        if (rng() % 12 == 0) {
          script += static_cast<char>(rng() % 256);
        } else {
          script += tails[rng() % tails.size()];
        }
      }
      script += rng() % 8 == 0 ? "\r\n" : "\n";
    }
    SCOPED_TRACE(script);
    const auto got = parse_lorvic_plan(script);
    if (got) {
      ++plans;
      // A plan without a long or a short entry condition must not be returned, whatever else the
      // script contained.
      EXPECT_FALSE(got->entry_conditions.empty() && got->short_entry_conditions.empty());
    } else {
      ++errors;
      // Every failure has to be a parse error; another kind here would mean that a different error
      // got through the parser.
      EXPECT_EQ(got.error().kind(), EngineError::Kind::kParse);
      EXPECT_TRUE(got.error().to_string().starts_with("Lorvic parse error: "));
    }
  }
  // Both outcomes occur, so the scripts reach past the first line rules.
  EXPECT_GT(plans, 50);
  // Both limits are lower bounds against a generator that has drifted to one outcome, not exact
  // counts, so changes to the word lists need not disturb them.
  EXPECT_GT(errors, 100);
}

}  // namespace
}  // namespace lorvic
