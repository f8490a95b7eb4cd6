// Applying a candidate to a plan: the positional rewrite table, the text
// primitives, the number forms, the exit fields and the named path.

#include "sweep_apply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lorvic_cuda_engine/parser.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic {
namespace {

// Exercises the writing of sweep parameter values into a plan, from edits of one condition string
// up to plans parsed from a script. String tables pin the rewriting calls character by character,
// and another table checks the exit fields, which live outside the condition text. The plan-level
// tests show two paths: conditions with parameters bound by name are rendered again from their
// source text, others are rewritten by position. The closing test parses a script, builds
// candidates from the plan and applies one of them, in that order. Tests share no mutable state;
// plans come from small builders or a script.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The comparison is on the exact string, so spacing is part of the contract. Replacing a lone
// period drops the padding inside its brackets, as in "SMA( 10 )" to "SMA(5)", and replacing one
// of several arguments rejoins the list without spaces, as in "macd(12,26,7)". A line that does
// not match must come back byte for byte.
TEST(ConditionRewrite, Table) {
  struct Case {
    const char* line;
    ParamAssignment params;
    const char* expected;
  };
  // For averages, fast sets the first call of a function and slow the second, counted per function
  // name: FAST=5 turns "sma(10) > ema(20)" into "sma(5) > ema(5)". A specific smaLength beats
  // fast. Threshold names with Lower act on '<' and with Upper on '>', while the plain name acts
  // on both; "<=" matches neither. Thresholds need the whole indicator name, so "xrsi" is left
  // alone, yet lengths also reach "xrsi(14)". The number must end cleanly: "3e1" is replaced
  // whole, while "30x" and "1-2" are refused.
  const Case cases[] = {
      // Moving-average periods.
      {"sma(10) crosses above sma(30)",
       {{"fast", 5}, {"slow", 20}},
       "sma(5) crosses above sma(20)"},
      {"sma(10) crosses above sma(30)", {{"slow", 20}}, "sma(10) crosses above sma(20)"},
      {"sma(10) crosses above sma(30)",
       {{"fast", 5}, {"smaLength", 7}},
       "sma(7) crosses above sma(30)"},
      {"sma(close, 10) > sma(30)", {{"fast", 5}}, "sma(close, 10) > sma(5)"},
      {"sma(10) > ema(20)", {{"FAST", 5}}, "sma(5) > ema(5)"},
      {"SMA( 10 ) > Sma(30)", {{"fast", 5}}, "SMA(5) > Sma(30)"},
      {"sma(10) > 1", {{"slow", 20}}, "sma(10) > 1"},
      {"sma(10) > 1", {{"fast", -3}}, "sma(0) > 1"},
      {"sma(10) > 1", {{"fast", 7.5}}, "sma(8) > 1"},
      {"sma(10 > 1", {{"fast", 5}}, "sma(10 > 1"},
      {"sma(10) > 1", {{"fastX", 5}}, "sma(10) > 1"},
      {"vwma(10) > vwma(30)", {{"wmaLength", 12}}, "vwma(12) > vwma(30)"},
      {"vwma(10) > vwma(30)", {{"slow", 20}}, "vwma(10) > vwma(20)"},
      // Oscillator periods and thresholds.
      {"rsi(14) < 30", {{"rsiThreshold", 25.5}}, "rsi(14) < 25.5"},
      {"rsi(14) < 30", {{"rsiUpperThreshold", 70}}, "rsi(14) < 30"},
      {"rsi(14) <= 30", {{"rsiThreshold", 25}}, "rsi(14) <= 30"},
      {"xrsi(14) < 30", {{"rsiThreshold", 25}}, "xrsi(14) < 30"},
      {"xrsi(14) < 30", {{"rsiLength", 10}}, "xrsi(10) < 30"},
      {"rsi(14) < 30 and rsi(7) > 70", {{"rsiThreshold", 50}}, "rsi(14) < 50 and rsi(7) > 50"},
      {"rsi(14) < 30 and rsi(7) > 70",
       {{"rsiLowerThreshold", 20}, {"rsiUpperThreshold", 80}},
       "rsi(14) < 20 and rsi(7) > 80"},
      {"RSI(14)<30", {{"rsiLowerThreshold", 25}}, "RSI(14)<25"},
      {"(rsi(14) < 30)", {{"rsiLowerThreshold", 25}}, "(rsi(14) < 25)"},
      {"rsi(14) < 3e1 or x", {{"rsiLowerThreshold", 25}}, "rsi(14) < 25 or x"},
      {"rsi(14) < 30x", {{"rsiLowerThreshold", 25}}, "rsi(14) < 30x"},
      {"rsi(14) < 1-2", {{"rsiLowerThreshold", 25}}, "rsi(14) < 1-2"},
      {"my_rsi(14) < 30", {{"rsiLowerThreshold", 25}}, "my_rsi(14) < 30"},
      {"rsi(14) > 70", {{"rsiLowerThreshold", 25}}, "rsi(14) > 70"},
      {"cci(20) < -100", {{"cciLowerThreshold", -150}}, "cci(20) < -150"},
      {"wpr(14) < -80", {{"williamsThreshold", -90}, {"williamsLength", 21}}, "wpr(21) < -90"},
      {"stoch(14) > 80 and mfi(14) < 20",
       {{"stochLength", 9}, {"mfiThreshold", 15}},
       "stoch(9) > 80 and mfi(14) < 15"},
      {"obv(1) > 1000", {{"obvUpperThreshold", 2500.5}}, "obv(1) > 2500.5"},
      // Positional arguments.
      {"macd(12, 26, 9) > signal", {{"macdSignal", 7}}, "macd(12,26,7) > signal"},
      {"macd(12) > 0", {{"macdSignal", 7}}, "macd(12) > 0"},
      {"MACD(12, 26, 9) > 0", {{"macdFast", 10}}, "MACD(10,26,9) > 0"},
      {"adx(14, 14) > 25 and dmi_plus(14, 14) > dmi_minus(14, 14)",
       {{"adxLength", 10}, {"adxThreshold", 30}},
       "adx(10,14) > 30 and dmi_plus(10,14) > dmi_minus(10,14)"},
      {"price > bb_upper(20, 2)", {{"bbMultiplier", 2.25}}, "price > bb_upper(20,2.25)"},
      {"price < kc_lower(20, 1.5) or price > kc_upper(20, 1.5)",
       {{"keltnerLength", 30}, {"keltnerMultiplier", 2}},
       "price < kc_lower(30,2) or price > kc_upper(30,2)"},
      {"price > psar(0.02, 0.02, 0.2)",
       {{"sarMax", 0.25}, {"sarStart", 0.01}},
       "price > psar(0.01,0.02,0.25)"},
      {"price > linreg(20, 0)", {{"linregOffset", 2}}, "price > linreg(20,2)"},
      {"price > donchian_high(20) or price < donchian_low(20)",
       {{"channelLength", 55}},
       "price > donchian_high(55) or price < donchian_low(55)"},
      // ATR multiplier and volume average.
      {"price > prev_close + atr(14) * 1.5",
       {{"atrMultiplier", 2}},
       "price > prev_close + atr(14) * 2"},
      {"price > prev_close + atr(14) * 1.5",
       {{"atrLength", 10}},
       "price > prev_close + atr(10) * 1.5"},
      {"price > atr(14) * 1.5 and x * 2",
       {{"atrMultiplier", 1.23456}},
       "price > atr(14) * 1.5 and x * 1.235"},
      {"price > atr(14)*1.5", {{"atrMultiplier", 2}}, "price > atr(14)*1.5"},
      {"price > atr(14) * abc", {{"atrMultiplier", 2}}, "price > atr(14) * abc"},
      {"price > atr(14) * 1.2.3", {{"atrMultiplier", 2}}, "price > atr(14) * 2"},
      {"volume > sma(volume, 20)", {{"volumeLength", 30}}, "volume > sma(volume,30)"},
      {"volume > SMA(Volume, 20)", {{"volumeLength", 30}}, "volume > SMA(Volume,30)"},
      {"volume > sma(volume, 20", {{"volumeLength", 30}}, "volume > sma(volume, 20"},
      // Exit parameters never touch text.
      {"rsi(14) < 30", {{"takeProfitPct", 4}, {"stopLossPct", 2}}, "rsi(14) < 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A non-fatal check lets the remaining rows run after a mismatch, so one run shows how far a
    // change to the rewrite rules reaches.
    EXPECT_EQ(apply_condition_params(c.line, c.params), c.expected);
  }
}

TEST(NumberForms, ThreeDecimalArgument) {
  struct Case {
    double v;
    const char* text;
  };
  // Values are rounded to three decimals, then trailing fractional zeros and a bare point are
  // dropped: 0.0004 becomes 0.000 and then "0". A negative that rounds to zero loses its sign, so
  // -0.0004 is also "0". Zeros of the whole part stay and no exponent appears, hence "1000000" for
  // 1e6.
  const Case cases[] = {
      {2, "2"},          {2.5, "2.5"},       {1.23456, "1.235"}, {0.0004, "0"},    {-1.5, "-1.5"},
      {0.0005, "0.001"}, {0.1 + 0.2, "0.3"}, {-0.0004, "0"},     {1e6, "1000000"}, {2.0004, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Argument positions count from zero, so 1 selects the 2 in "bb_upper(20, 2)". The expected
    // text has no space after the comma because the argument list is rejoined.
    EXPECT_EQ(replace_indicator_arg_float("bb_upper(20, 2)", "bb_upper", 1, c.v),
              std::string("bb_upper(20,") + c.text + ")");
  }
}

TEST(NumberForms, FourDecimalThreshold) {
  struct Case {
    double v;
    const char* text;
  };
  // Thresholds keep four decimals, one more than arguments. The tie rows use 1/32 and 3/32, which
  // a double holds exactly, so they test the tie rule itself and not a representation error.
  // 30.00001 rounds to 30.0000 and is trimmed to "30".
  const Case cases[] = {
      {30, "30"},           {30.5, "30.5"},
      {-100.25, "-100.25"}, {0.12345, "0.1235"},  // the double lies just above the tie
      {30.00001, "30"},     {0.03125, "0.0312"},  // exact tie, to the even digit
      {0.09375, "0.0938"},                        // exact tie, to the even digit
      {1e-5 + 1e-9, "0"},   {12.3, "12.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Unlike an argument edit, a threshold edit replaces just the number and keeps the spaces
    // around the operator.
    EXPECT_EQ(replace_indicator_rhs_number("rsi(14) < 30", "rsi", '<', c.v),
              std::string("rsi(14) < ") + c.text);
  }
}

TEST(Primitives, SelectorsAndMisses) {
  // The name matches in any case, and the occurrence number counts from zero over calls with a
  // single numeric argument. "ema(a, 9)" is passed over, so occurrence 1 is "ema(20)".
  EXPECT_EQ(replace_indicator_period("ema(5) > ema(a, 9) > ema(20)", "EMA", 1, 42),
            "ema(5) > ema(a, 9) > ema(42)");
  // Occurrence 2 would be a third matching call; with two present the text is returned unchanged.
  EXPECT_EQ(replace_indicator_period("ema(5) > ema(20)", "ema", 2, 42), "ema(5) > ema(20)");
  // Position 3 lies past the last of the three arguments. The list is neither extended nor
  // reformatted, as the surviving spaces show.
  EXPECT_EQ(replace_indicator_arg("macd(12, 26, 9)", "macd", 3, 1), "macd(12, 26, 9)");
  // The edit stops after the first call of that name; the second call keeps even its original
  // spacing.
  EXPECT_EQ(replace_indicator_arg("macd(12, 26, 9) > macd(1, 2, 3)", "macd", 0, 8),
            "macd(8,26,9) > macd(1, 2, 3)");
  // Without a closing bracket the end of the argument list is unknown, so the text is left as it
  // was.
  EXPECT_EQ(replace_indicator_arg("macd(12, 26", "macd", 0, 8), "macd(12, 26");
  // Empty brackets count as one empty argument, which makes position 0 writable.
  EXPECT_EQ(replace_indicator_arg("macd()", "macd", 0, 8), "macd(8)");
  // In contrast to the argument edit, a threshold edit reaches both matching comparisons in the
  // line.
  EXPECT_EQ(replace_indicator_rhs_number("rsi(14) < 30 or rsi(7) < 20", "rsi", '<', 1.5),
            "rsi(14) < 1.5 or rsi(7) < 1.5");
  // The operator is there but no number follows it, so there is nothing to replace and nothing is
  // appended.
  EXPECT_EQ(replace_indicator_rhs_number("rsi(14) < ", "rsi", '<', 1.5), "rsi(14) < ");
  EXPECT_EQ(replace_indicator_rhs_number("rsi(14 < 30", "rsi", '<', 1.5), "rsi(14 < 30");
}

TEST(FieldParams, Table) {
  struct Case {
    const char* what;
    ParamAssignment params;
    // A callable per row lets one table check fields of different types: plain doubles, rounded
    // bar counts and optional values.
    std::function<void(const LorvicPlan&)> check;
  };
  // Percentages that are negative or NaN become 0. Bar counts are rounded, 12.5 to 13, and stop at
  // 0 from below. ATR multiples have a floor of 0.1, which NaN also falls to, so a bad value still
  // yields a usable multiple. Names compare without regard to case, and the earlier of two equal
  // names wins.
  const Case cases[] = {
      {"negative take profit",
       {{"takeProfitPct", -1}},
       [](const LorvicPlan& p) { EXPECT_EQ(p.take_profit_pct, 0.0); }},
      {"NaN stop loss",
       {{"STOPLOSSPCT", kNaN}},
       [](const LorvicPlan& p) { EXPECT_EQ(p.stop_loss_pct, 0.0); }},
      {"positive trailing stop",
       {{"trailingStopPct", 1.5}},
       [](const LorvicPlan& p) { EXPECT_EQ(p.trailing_stop_pct, 1.5); }},
      {"timeout rounded",
       {{"timeoutBars", 12.5}},
       [](const LorvicPlan& p) { EXPECT_EQ(p.timeout_bars, 13u); }},
      {"negative cooldown",
       {{"cooldownBars", -4}},
       [](const LorvicPlan& p) { EXPECT_EQ(p.cooldown_bars, 0u); }},
      {"atr stop floor",
       {{"ATR_STOP", 0.05}},
       [](const LorvicPlan& p) { EXPECT_EQ(p.stop_loss_atr_multiple, 0.1); }},
      {"atr take NaN",
       {{"atr_take", kNaN}},
       [](const LorvicPlan& p) { EXPECT_EQ(p.take_profit_atr_multiple, 0.1); }},
      {"atr take kept",
       {{"atr_take", 2.5}},
       [](const LorvicPlan& p) { EXPECT_EQ(p.take_profit_atr_multiple, 2.5); }},
      {"first pair wins",
       {{"takeProfitPct", 4}, {"takeprofitpct", 9}},
       [](const LorvicPlan& p) { EXPECT_EQ(p.take_profit_pct, 4.0); }},
      {"aliases are not resolved here",
       {{"tp", 4}, {"atrStop", 2}},
       [](const LorvicPlan& p) {
         // "tp" is not a recognised field name at this level, so the take profit keeps the 5.0 of
         // a default plan.
         EXPECT_EQ(p.take_profit_pct, 5.0);
         // "atrStop" lacks the underscore that the accepted "ATR_STOP" has; case is ignored but
         // punctuation is not.
         EXPECT_FALSE(p.stop_loss_atr_multiple.has_value());
       }},
      {"untouched fields",
       {{"rsiLength", 4}},
       [](const LorvicPlan& p) {
         EXPECT_EQ(p.take_profit_pct, 5.0);
         EXPECT_EQ(p.stop_loss_pct, 3.0);
         // An optional field that no pair names stays empty, which differs from being set to 0.
         EXPECT_FALSE(p.timeout_bars.has_value());
         EXPECT_FALSE(p.trailing_stop_pct.has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new plan per row keeps one row's fields from leaking into the next, and gives the rows
    // their defaults of 5.0 and 3.0 percent.
    LorvicPlan plan;
    // This call changes the plan it is given, unlike the plan-level calls below, which return a
    // new one.
    apply_sweep_field_params(plan, c.params);
    c.check(plan);
  }
}

// The plan has no source bindings, so its conditions can be changed by position alone. All four
// condition lists are filled to show that none is skipped.
LorvicPlan positional_plan() {
  LorvicPlan plan;
  plan.name = "x";
  plan.entry_conditions = {"rsi(14) < 30", "sma(10) > sma(30)"};
  plan.short_entry_conditions = {"rsi(14) > 70"};
  plan.exit_rules.exit_conditions = {"rsi(14) > 50"};
  plan.exit_rules.short_exit_conditions = {"sma(10) < 1"};
  // The fields are name, minimum, maximum, default and an integer flag. "rsi_period" and "Fast MA"
  // are alternative spellings that must resolve to rsiLength and fast; "zeta" resolves to neither.
  plan.params = {
      {"rsi_period", 5, 20, 14, true}, {"Fast MA", 5, 20, 10, true}, {"zeta", 0, 1, 0.5, false}};
  return plan;
}

TEST(ApplyParams, PositionalRewriteOfACopy) {
  const LorvicPlan plan = positional_plan();
  const ParamAssignment params = {{"rsiLength", 10},
                                  {"fast", 7},
                                  {"rsiThreshold", 40},
                                  {"takeProfitPct", 2.5},
                                  {"timeoutBars", 30}};
  const LorvicPlan out = apply_sweep_params_to_plan(plan, params);
  EXPECT_EQ(out.entry_conditions, (std::vector<std::string>{"rsi(10) < 40", "sma(7) > sma(30)"}));
  // The plain rsiThreshold has no direction, so the short side's '>' limit becomes 40 just as the
  // long side's '<' limit does.
  EXPECT_EQ(out.short_entry_conditions, std::vector<std::string>{"rsi(10) > 40"});
  EXPECT_EQ(out.exit_rules.exit_conditions, std::vector<std::string>{"rsi(10) > 40"});
  EXPECT_EQ(out.exit_rules.short_exit_conditions, std::vector<std::string>{"sma(7) < 1"});
  // Defaults follow the canonical name of each declared parameter.
  EXPECT_EQ(out.params[0].default_value, 10);
  // "Fast MA" receives the value of "fast" through its canonical name, although the two spellings
  // differ.
  EXPECT_EQ(out.params[1].default_value, 7);
  EXPECT_EQ(out.params[2].default_value, 0.5);
  // Applying a candidate moves the default value; the declared bounds stay.
  EXPECT_EQ(out.params[0].min, 5);
  EXPECT_EQ(out.take_profit_pct, 2.5);
  EXPECT_EQ(out.timeout_bars, 30u);
  EXPECT_EQ(out.name, "x");
  // The input plan is untouched.
  EXPECT_EQ(plan.entry_conditions[0], "rsi(14) < 30");
  EXPECT_EQ(plan.params[0].default_value, 14);
  EXPECT_EQ(plan.take_profit_pct, 5.0);
}

// Conditions are held twice: as text with the defaults 14 and 30 filled in, and as source text
// with the names "len" and "level". Both have to describe the same conditions, index by index.
LorvicPlan named_plan() {
  LorvicPlan plan;
  plan.params = {{"len", 5, 30, 14, true}, {"level", 20, 40, 30, false}};
  plan.entry_conditions = {"rsi(14) < 30"};
  plan.exit_rules.exit_conditions = {"rsi(14) > 70"};
  SourceBindings bindings;
  bindings.bound_params = {"len", "level"};
  bindings.entry_sources = {"rsi(len) < level"};
  bindings.exit_sources = {"rsi(len) > 70"};
  plan.source_bindings = bindings;
  return plan;
}

TEST(ApplyParams, NamedPlansAreRenderedInsteadOfRewritten) {
  const LorvicPlan plan = named_plan();
  // rsiThreshold would rewrite both thresholds positionally; the named path
  // must not apply it.
  const ParamAssignment params = {{"len", 9.6}, {"LEVEL", 25.25}, {"rsiThreshold", 50}};
  // Rendering honours the integer flag: "len" is 9.6 but appears as 10, while "level" is not an
  // integer and keeps 25.25. "LEVEL" still finds "level" because case is ignored.
  const LorvicPlan out = apply_params(plan, params);
  EXPECT_EQ(out.entry_conditions, std::vector<std::string>{"rsi(10) < 25.25"});
  EXPECT_EQ(out.exit_rules.exit_conditions, std::vector<std::string>{"rsi(10) > 70"});
  // The stored default keeps the unrounded 9.6; the rounding affects the condition text alone.
  EXPECT_EQ(out.params[0].default_value, 9.6);
  EXPECT_EQ(out.params[1].default_value, 25.25);
  // The source text survives, so the result could be rendered again with other values.
  EXPECT_EQ(out.source_bindings->entry_sources, plan.source_bindings->entry_sources);

  // A parameter without a value keeps its default in the rendering.
  const LorvicPlan partial = apply_params(plan, {{"level", 22}});
  // The 14 comes from the original plan, which the previous call left unchanged.
  EXPECT_EQ(partial.entry_conditions, std::vector<std::string>{"rsi(14) < 22"});
}

TEST(ApplyParams, LongAssignmentsMatchNamesIgnoringCaseFirstPairFirst) {
  // Short assignments are scanned, long ones indexed: both match names
  // ignoring ASCII case and take the first pair of a name.
  for (const int n : {5, 40}) {
    SCOPED_TRACE(n);
    std::string script = "params:\n";
    for (int k = 0; k < n; ++k) script += "q" + std::to_string(k) + ": min=1 max=9 type=int\n";
    script += "entry:\ncondition: close > sma(q0)\n";
    for (int k = 1; k < n; ++k) script += "and close > sma(q" + std::to_string(k) + ")\n";
    const auto plan = parse_lorvic_plan(script);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();

    ParamAssignment params;
    // Pairs are added in reverse order and in upper case, so neither position nor exact spelling
    // can find them. The values start above the declared maximum of 9, q1 being 11, which also
    // shows that applying does not clamp to the range.
    for (int k = n - 1; k >= 1; --k) params.push_back({"Q" + std::to_string(k), 10.0 + k});
    params.push_back({"q1", 99});  // a later pair of the same name: ignored
    const LorvicPlan out = apply_params(*plan, params);
    // A fatal check, because the loop below indexes the conditions up to n - 1.
    ASSERT_EQ(out.entry_conditions.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(out.entry_conditions[0], "close > sma(5)");  // q0 has no pair: its default
    for (int k = 1; k < n; ++k) {
      EXPECT_EQ(out.entry_conditions[k], "and close > sma(" + std::to_string(10 + k) + ")");
      EXPECT_EQ(out.params[k].default_value, 10.0 + k);
    }
    // The script gives no default for q0; the parsed plan holds 5, midway between 1 and 9.
    EXPECT_EQ(out.params[0].default_value, 5);
  }
}

TEST(ApplyParams, GroupedPlanWithoutBoundNamesIsRewrittenPositionally) {
  LorvicPlan plan = positional_plan();
  // Bindings that exist but list no bound parameter must not select the named path, or rsiLength
  // would have nothing to act on.
  plan.source_bindings = SourceBindings{};
  plan.source_bindings->grouped_sections = {{"entry", "a or b", "a or b"}};
  const LorvicPlan out = apply_params(plan, {{"rsiLength", 10}});
  EXPECT_EQ(out.entry_conditions[0], "rsi(10) < 30");
}

// The pinned workload's script: five parameters, three of them bound by name.
constexpr const char* kTrendScript =
    "strategy \"Torvo EMA Trend 10m\"\n"
    "params:\n"
    "fast: min=4 max=20 type=int default=8\n"
    "slow: min=12 max=60 type=int default=26\n"
    "rsiLength: min=7 max=21 type=int default=14\n"
    "takeProfitPct: min=0.5 max=4 default=1.5\n"
    "stopLossPct: min=0.5 max=3 default=1\n"
    "entry:\n"
    "condition: ema(fast) crosses above ema(slow)\n"
    "and rsi(rsiLength) > 50\n"
    "exit:\n"
    "take_profit: 1.5%\n"
    "stop_loss: 1%\n";

TEST(ParsedPlan, UniverseAndAppliedCandidate) {
  const auto plan = parse_lorvic_plan(kTrendScript);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const auto range = build_param_sweep_candidate_range(*plan, 100, 0, 100);
  ASSERT_TRUE(range.has_value()) << range.error().to_string();
  ASSERT_EQ(range->size(), 100u);

  // Radices 17, 49, 15, 6 (0.5 1 1.5 2 3 4) and 4 (0.5 1 2 3): T = 299880.
  // Target k is floor((k * 299879 + 49) / 99); each of these is valid as it is.
  struct Case {
    std::size_t index;
    ParamAssignment params;
  };
  // The last dimension turns fastest, so an ordinal is decoded from the right. For 3029: 3029 =
  // 757 * 4 + 1 gives stop loss 1, 757 = 126 * 6 + 1 gives take profit 1, 126 = 8 * 15 + 6 gives
  // rsiLength 7 + 6 = 13, and 8 gives slow 12 + 8 = 20 with fast at 4.
  const Case cases[] = {
      {0,
       {{"fast", 4}, {"slow", 12}, {"rsiLength", 7}, {"takeProfitPct", 0.5}, {"stopLossPct", 0.5}}},
      // ordinal 3029
      {1, {{"fast", 4}, {"slow", 20}, {"rsiLength", 13}, {"takeProfitPct", 1}, {"stopLossPct", 1}}},
      // ordinal 151454
      {50,
       {{"fast", 12}, {"slow", 40}, {"rsiLength", 17}, {"takeProfitPct", 2}, {"stopLossPct", 2}}},
      {99,
       {{"fast", 20}, {"slow", 60}, {"rsiLength", 21}, {"takeProfitPct", 4}, {"stopLossPct", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ((*range)[c.index].index, c.index);
    EXPECT_EQ((*range)[c.index].params, c.params);
  }

  // The three slices are pieces of the same universe.
  std::vector<SweepCandidate> joined;
  // Ends are exclusive, so the slices hold 34, 33 and 33 candidates and meet without gap or
  // overlap.
  for (auto [start, end] : {std::pair{0, 34}, std::pair{34, 67}, std::pair{67, 100}}) {
    auto slice = build_param_sweep_candidate_range(*plan, 100, start, end);
    ASSERT_TRUE(slice.has_value());
    joined.insert(joined.end(), slice->begin(), slice->end());
  }
  for (std::size_t i = 0; i < joined.size(); ++i) EXPECT_EQ(joined[i].params, (*range)[i].params);

  const LorvicPlan applied = apply_sweep_params_to_plan(*plan, (*range)[1].params);
  ASSERT_EQ(applied.entry_conditions.size(), plan->entry_conditions.size());
  // Searching for a fragment leaves room for other words the parser may keep in the line, such as
  // a leading "and".
  EXPECT_NE(applied.entry_conditions[0].find("ema(4) crosses above ema(20)"), std::string::npos);
  EXPECT_NE(applied.entry_conditions.back().find("rsi(13) > 50"), std::string::npos);
  // The candidate's 1 replaces the 1.5% that the script's exit section set.
  EXPECT_EQ(applied.take_profit_pct, 1.0);
  EXPECT_EQ(applied.stop_loss_pct, 1.0);
  EXPECT_EQ(applied.params[2].default_value, 13);
}

}  // namespace
}  // namespace lorvic
