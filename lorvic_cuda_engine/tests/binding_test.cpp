// Named parameter binding: substituting declared parameters in condition
// text, normalising a plan, and re-rendering it for sweep candidates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lorvic_cuda_engine/named_binding.h"

namespace lorvic {
namespace {

// Brace order is name, lower bound, upper bound, default, integer flag. The 1 to 100 range does
// not limit what binding writes: defaults up to 3001 are passed in further down and are expected
// to come out as given.
ParamSpec int_param(std::string name, double def) { return {std::move(name), 1, 100, def, true}; }
ParamSpec real_param(std::string name, double def) { return {std::move(name), 0, 100, def, false}; }

// bind_condition hands the callback the declaration it matched and formats the number that comes
// back, so this one binds a name to its declared default.
const ParamValueLookup kDefaults = [](const ParamSpec& p) { return p.default_value; };

TEST(BindCondition, SubstitutesDeclaredNamesAndRefusesUndeclaredIndicatorArguments) {
  // len is declared twice and the expected texts show 14, not 99, so the first declaration wins.
  // close is declared with 7, yet "close > 1" must not turn into "7 > 1".
  const std::vector<ParamSpec> params = {int_param("len", 14), real_param("level", 30),
                                         real_param("mult", 2.25), real_param("close", 7),
                                         int_param("len", 99)};
  struct Case {
    std::string condition;
    std::string bound;  // empty when binding must fail
    // One entry per substitution in text order, repeats kept: sma(len) > sma(len) lists len twice.
    std::vector<std::string> used;
    std::string undeclared;
  };
  // Whether an unknown word is refused depends on the call still open around it. In "foo(sma(3),
  // x)" the sma call has closed before x, leaving foo, which is no indicator, so x stays. In
  // "sma(3, x)" sma is still open and x is refused. In "sma(3, (x))" the bare parenthesis stands
  // between them and x stays again. Declared names need no enclosing call, as level in "rsi(len) <
  // level" shows.
  const Case cases[] = {
      {"rsi(len) < level", "rsi(14) < 30", {"len", "level"}, ""},
      {"bb_upper(20, mult)", "bb_upper(20, 2.25)", {"mult"}, ""},
      {"rsi(length) < 30", "", {}, "length"},
      // Outside an indicator's argument list an unknown word is left alone.
      {"price > limit", "price > limit", {}, ""},
      // Call names are compared in lower case, parameter names exactly.
      {"RSI(len) < 30", "RSI(14) < 30", {"len"}, ""},
      {"rsi(Len) < 30", "", {}, "Len"},
      // A reserved word is never a parameter, whatever its case.
      {"close > 1", "close > 1", {}, ""},
      {"CLOSE > sma(Close, len)", "CLOSE > sma(Close, 14)", {"len"}, ""},
      {"rsi(len)<level", "rsi(14)<30", {"len", "level"}, ""},
      // The space breaks the call: len has no enclosing call there.
      {"rsi (len) < 30", "rsi (14) < 30", {"len"}, ""},
      {"rsi (foo) < 30", "rsi (foo) < 30", {}, ""},
      // Numbers are literals as a whole, letters included.
      {"sma(14d) > 1e5len", "sma(14d) > 1e5len", {}, ""},
      {"sma(.5len)", "sma(.5len)", {}, ""},
      // An identifier used as a call name is copied even when declared.
      {"len(3) > level", "len(3) > 30", {"level"}, ""},
      // Only the innermost call counts, and "(" after a non-call pushes none.
      {"foo(sma(3), x)", "foo(sma(3), x)", {}, ""},
      {"sma(3, (x))", "sma(3, (x))", {}, ""},
      {"sma(3, x)", "", {}, "x"},
      {"ema(len2) > 1", "", {}, "len2"},
      {"macd_signal(len, _tmp)", "", {}, "_tmp"},
      {"rsi(len) \xE2\x89\xA5 level", "rsi(14) \xE2\x89\xA5 30", {"len", "level"}, ""},
      {"sma(len) > sma(len)", "sma(14) > sma(14)", {"len", "len"}, ""},
      // Deep nesting: the innermost call still decides, and closing every
      // level returns to the outer calls.
      {std::string(20, '(') + "rsi(x" + std::string(21, ')'), "", {}, "x"},
      {"sma(" + std::string(20, '(') + "x" + std::string(20, ')') + ")",
       "sma(" + std::string(20, '(') + "x" + std::string(20, ')') + ")",
       {},
       ""},
      {"foo(" + std::string(20, '(') + "1" + std::string(20, ')') + ", sma(y))", "", {}, "y"},
      {"sma(" + std::string(20, '(') + "1" + std::string(20, ')') + ", z)", "", {}, "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    const auto got = bind_condition(c.condition, params, kDefaults);
    if (c.bound.empty()) {
      // The streamed text is evaluated only when the assertion fails, which is just when got holds
      // a value. Passing it guarantees that error() can be read on the next line.
      ASSERT_FALSE(got.has_value()) << got->text;
      EXPECT_EQ(got.error(), c.undeclared);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->text, c.bound);
      EXPECT_EQ(got->used_names, c.used);
    }
  }
}

TEST(BindCondition, FormatsIntegerAndRealValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    bool integer;
    double value;
    std::string text;
  };
  // Integers round half away from zero, so 12.5 gives 13 and -2.5 gives -3; NaN becomes 0 and
  // values beyond 64 bits stop at the limits. Reals drop trailing zeros. 2.0625 is exact in binary
  // and so a true tie: times 1000 it is 2062.5, where rounding to even would give 2.062 instead of
  // 2.063. -0.0004 must lose its sign along with its digits.
  const Case cases[] = {
      {true, 14, "14"},
      {true, 12.5, "13"},
      {true, -2.5, "-3"},
      {true, 14.4999, "14"},
      {true, nan, "0"},
      {true, 1e30, "9223372036854775807"},
      {true, -1e30, "-9223372036854775808"},
      // Reals keep three decimals, rounded half away from zero.
      {false, 0.0005, "0.001"},
      {false, 1.0, "1"},
      {false, 30, "30"},
      {false, 2.25, "2.25"},
      {false, 0.025, "0.025"},
      {false, 0.1, "0.1"},
      {false, -1.5, "-1.5"},
      {false, 2.0625, "2.063"},
      {false, -2.0625, "-2.063"},
      {false, 0.0004, "0"},
      {false, -0.0004, "0"},
      {false, 1234567.891, "1234567.891"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The range stays 0 to 1 while the values run to 1e30, so these cases also pin that binding
    // does not clamp to the declared range.
    const std::vector<ParamSpec> params = {{"p", 0, 1, c.value, c.integer}};
    const auto got = bind_condition("sma(p)", params, kDefaults);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, "sma(" + c.text + ")");
  }
}

TEST(BindCondition, UsesTheLookupRatherThanTheDefault) {
  const std::vector<ParamSpec> params = {int_param("len", 14)};
  const auto got = bind_condition("rsi(len) < 30", params, [](const ParamSpec&) { return 21.0; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "rsi(21) < 30");
}

// Fills just the entry lines and the parameters; tests that need the short or exit sections set
// them afterwards. Both arguments are taken by value, so a vector passed by name stays usable in
// the caller.
LorvicPlan plan_with(std::vector<std::string> entry, std::vector<ParamSpec> params = {}) {
  LorvicPlan plan;
  plan.entry_conditions = std::move(entry);
  plan.params = std::move(params);
  return plan;
}

TEST(NormalizePlan, ReportsUnknownParametersWithTheDeclaredOnes) {
  LorvicPlan none = plan_with({"rsi(len) < 30"});
  // The suggested declaration uses the same sample numbers, 5, 80 and 20, whatever the parameter
  // is called, as the x case further down shows.
  EXPECT_EQ(normalize_plan(none).error(),
            "unknown parameter 'len' in condition 'rsi(len) < 30': the script declares no "
            "params: section. Declare it (params: then len: min=5 max=80 type=int default=20) "
            "or write a number.");

  // The entry line is valid, so the error can only come from the exit section, which proves that
  // section is bound too.
  LorvicPlan declared = plan_with({"close > open"}, {int_param("fast", 5), int_param("slow", 20)});
  declared.exit_rules.exit_conditions = {"sma(fst) > 1"};
  EXPECT_EQ(normalize_plan(declared).error(),
            "unknown parameter 'fst' in condition 'sma(fst) > 1': declared parameters are "
            "fast, slow. Use one of them or declare fst under params:.");

  // A grouped section is bound as its flat text.
  LorvicPlan grouped = plan_with({"(rsi(x) < 30 or close < open)"});
  EXPECT_EQ(normalize_plan(grouped).error(),
            "unknown parameter 'x' in condition 'rsi(x) < 30 or close < open': the script "
            "declares no params: section. Declare it (params: then x: min=5 max=80 type=int "
            "default=20) or write a number.");
}

TEST(NormalizePlan, PrefixesGroupingErrorsWithTheSection) {
  LorvicPlan plan = plan_with({"close > open"});
  plan.exit_rules.short_exit_conditions = {"(A or B"};
  EXPECT_EQ(normalize_plan(plan).error(),
            "short_exit: boolean grouping could not be read in '(A or B': use balanced "
            "parentheses around and/or connectors, e.g. (A or B) and C");
}

TEST(NormalizePlan, LeavesPlainPlansWithoutSourceBindings) {
  // "or (close > open)" has parentheses but no connector inside them, so it does not count as
  // grouping and keeps them. With no group and no parameter used there is nothing to remember, and
  // source_bindings stays unset although a parameter is declared.
  LorvicPlan plan = plan_with({"rsi(14) < 30", "or (close > open)"}, {int_param("unused", 3)});
  ASSERT_TRUE(normalize_plan(plan).has_value());
  EXPECT_EQ(plan.entry_conditions, (std::vector<std::string>{"rsi(14) < 30", "or (close > open)"}));
  EXPECT_FALSE(plan.source_bindings.has_value());

  // Bindings a plan already carries are left as they were.
  SourceBindings earlier;
  earlier.bound_params = {"unused"};
  earlier.entry_sources = {"rsi(unused) < 30"};
  plan.source_bindings = earlier;
  // This run finds neither a group nor a parameter, so the existing bindings survive.
  // RecordsGroupingWithoutParameters shows the other side: once a group is found, old bindings are
  // replaced.
  ASSERT_TRUE(normalize_plan(plan).has_value());
  ASSERT_TRUE(plan.source_bindings.has_value());
  EXPECT_EQ(plan.source_bindings->entry_sources, earlier.entry_sources);
}

TEST(NormalizePlan, KeepsSourcesAndBoundParametersInDeclarationOrder) {
  // The group opens in the first line and closes in the second, so the section has to be joined
  // with a space and read as one expression. That is why two entry lines end up as one.
  LorvicPlan plan = plan_with({"(rsi(len) < lvl", "or close < sma(slow))"},
                              {real_param("lvl", 30), int_param("unused", 3), int_param("len", 14),
                               int_param("slow", 50), real_param("lvl", 40)});
  plan.short_entry_conditions = {"rsi(len) > 70"};
  plan.exit_rules.exit_conditions = {"price > sma(slow)", "and close > open"};
  ASSERT_TRUE(normalize_plan(plan).has_value());

  EXPECT_EQ(plan.entry_conditions, (std::vector<std::string>{"rsi(14) < 30 or close < sma(50)"}));
  EXPECT_EQ(plan.short_entry_conditions, (std::vector<std::string>{"rsi(14) > 70"}));
  // The parentheses in sma(slow) belong to a call, not to a group, so these two lines stay
  // separate.
  EXPECT_EQ(plan.exit_rules.exit_conditions,
            (std::vector<std::string>{"price > sma(50)", "and close > open"}));
  ASSERT_TRUE(plan.source_bindings.has_value());
  const SourceBindings& b = *plan.source_bindings;
  ASSERT_EQ(b.grouped_sections.size(), 1u);
  EXPECT_EQ(b.grouped_sections[0].section, "entry");
  EXPECT_EQ(b.grouped_sections[0].expression, "(rsi(len) < lvl or close < sma(slow))");
  EXPECT_EQ(b.grouped_sections[0].flattened, "rsi(len) < lvl or close < sma(slow)");
  // A name declared twice is listed twice; an unused one not at all.
  EXPECT_EQ(b.bound_params, (std::vector<std::string>{"lvl", "len", "slow", "lvl"}));
  // Sources are stored after flattening but before substitution, so each lines up with the bound
  // line of the same index.
  EXPECT_EQ(b.entry_sources, (std::vector<std::string>{"rsi(len) < lvl or close < sma(slow)"}));
  EXPECT_EQ(b.short_entry_sources, (std::vector<std::string>{"rsi(len) > 70"}));
  EXPECT_EQ(b.exit_sources, (std::vector<std::string>{"price > sma(slow)", "and close > open"}));
  EXPECT_TRUE(b.short_exit_sources.empty());
}

TEST(NormalizePlan, ThousandsOfParametersBindByTheirFirstDeclaration) {
  // Few parameters are looked up one by one, many through an index: both
  // take the first declaration of a name, list every declared name used in
  // declaration order (twice when declared twice) and refuse an undeclared one.
  for (const int n : {6, 3000}) {
    SCOPED_TRACE(n);
    std::vector<ParamSpec> params;
    for (int k = 0; k < n; ++k) params.push_back(int_param("p" + std::to_string(k), k + 2));
    params.push_back(int_param("p0", 99));  // a second p0: never substituted
    std::vector<std::string> entry;
    std::vector<std::string> expected;
    std::vector<std::string> bound;
    // For n = 6 this uses p5, p3, p1, and "close > sma(p5) and p0 > 1" must become "close > sma(7)
    // and 2 > 1". The order of use is the reverse of the declarations, which bound_params must
    // still follow.
    for (int k = n - 1; k >= 1; k -= 2) {  // the odd ones, backwards
      entry.push_back("close > sma(p" + std::to_string(k) + ") and p0 > 1");
      expected.push_back("close > sma(" + std::to_string(k + 2) + ") and 2 > 1");
    }
    // For n = 6 the list is p0, p1, p3, p5, p0, the last entry standing for the second declaration
    // at the end of params.
    bound.push_back("p0");
    for (int k = 1; k < n; k += 2) bound.push_back("p" + std::to_string(k));
    bound.push_back("p0");
    LorvicPlan plan = plan_with(entry, params);
    ASSERT_TRUE(normalize_plan(plan).has_value());
    EXPECT_EQ(plan.entry_conditions, expected);
    ASSERT_TRUE(plan.source_bindings.has_value());
    EXPECT_EQ(plan.source_bindings->bound_params, bound);
    EXPECT_EQ(plan.source_bindings->entry_sources, entry);

    LorvicPlan unknown = plan_with({"rsi(p" + std::to_string(n) + ") < 30"}, params);
    const auto failed = normalize_plan(unknown);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("unknown parameter 'p" + std::to_string(n) + "'"))
        << failed.error();
  }
}

TEST(NormalizePlan, RecordsGroupingWithoutParameters) {
  LorvicPlan plan = plan_with({"close > open"});
  plan.exit_rules.exit_conditions = {"(A or B) and C"};
  SourceBindings stale;
  stale.bound_params = {"old"};
  plan.source_bindings = stale;
  ASSERT_TRUE(normalize_plan(plan).has_value());
  // The group is multiplied out because condition lines give parentheses no structure and bind
  // "and" before "or".
  EXPECT_EQ(plan.exit_rules.exit_conditions, (std::vector<std::string>{"A and C or B and C"}));
  ASSERT_TRUE(plan.source_bindings.has_value());
  const SourceBindings& b = *plan.source_bindings;
  ASSERT_EQ(b.grouped_sections.size(), 1u);
  EXPECT_EQ(b.grouped_sections[0].section, "exit");
  EXPECT_EQ(b.grouped_sections[0].expression, "(A or B) and C");
  EXPECT_TRUE(b.bound_params.empty());
  EXPECT_TRUE(b.entry_sources.empty());
  EXPECT_TRUE(b.exit_sources.empty());

  // Nothing bound: nothing to render, and the plan stays as it is.
  const LorvicPlan before = plan;
  // The result is false although source_bindings is set: a grouping record alone gives nothing to
  // render.
  EXPECT_FALSE(apply_named_values(plan, [](std::string_view) { return 5.0; }));
  EXPECT_EQ(plan.entry_conditions, before.entry_conditions);
  EXPECT_EQ(plan.exit_rules.exit_conditions, before.exit_rules.exit_conditions);
}

TEST(ApplyNamedValues, RendersCandidatesFromTheSourcesAndFallsBackToDefaults) {
  LorvicPlan plan = plan_with({"rsi(len) < lvl"}, {int_param("len", 14), real_param("lvl", 30)});
  plan.exit_rules.short_exit_conditions = {"price > sma(len)"};
  ASSERT_TRUE(normalize_plan(plan).has_value());

  std::map<std::string, double, std::less<>> values = {{"len", 21.6}};
  // Captures values by reference, so refilling the map below changes what the same lookup returns.
  // nullopt sends a parameter to its default.
  const NameValueLookup lookup = [&values](std::string_view name) -> std::optional<double> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  ASSERT_TRUE(apply_named_values(plan, lookup));
  // 21.6 rounds to 22 because len is an integer; lvl has no value here and takes its default 30.
  EXPECT_EQ(plan.entry_conditions, (std::vector<std::string>{"rsi(22) < 30"}));
  EXPECT_EQ(plan.exit_rules.short_exit_conditions, (std::vector<std::string>{"price > sma(22)"}));

  // The sources survive rendering, so a second candidate starts from them.
  values = {{"lvl", 27.125}};
  ASSERT_TRUE(apply_named_values(plan, lookup));
  EXPECT_EQ(plan.entry_conditions, (std::vector<std::string>{"rsi(14) < 27.125"}));
  EXPECT_EQ(plan.exit_rules.short_exit_conditions, (std::vector<std::string>{"price > sma(14)"}));
  EXPECT_EQ(plan.source_bindings->entry_sources, (std::vector<std::string>{"rsi(len) < lvl"}));
}

TEST(ApplyNamedValues, TakesValuesLookedUpPerDeclaredParameter) {
  LorvicPlan plan = plan_with(
      {"ema(fast) crosses above ema(slow)", "and rsi(len) > lvl"},
      {int_param("fast", 8), int_param("slow", 26), int_param("len", 14), real_param("lvl", 50)});
  ASSERT_TRUE(normalize_plan(plan).has_value());
  // Rendered over lines of other lengths, longer and shorter.
  plan.entry_conditions = {"x", "a much longer line than any rendered one"};
  // Matched to plan.params by position: fast is 12, slow has no value and falls back to 26, len
  // rounds 7.4 to 7, and lvl keeps 45.5.
  const std::vector<std::optional<double>> values = {12.0, std::nullopt, 7.4, 45.5};
  ASSERT_TRUE(apply_named_values(plan, values));
  EXPECT_EQ(plan.entry_conditions,
            (std::vector<std::string>{"ema(12) crosses above ema(26)", "and rsi(7) > 45.5"}));
}

TEST(ApplyNamedValues, KeepsASourceThatNoLongerBinds) {
  LorvicPlan plan = plan_with({"stale"}, {int_param("len", 14)});
  plan.exit_rules.exit_conditions = {"stale exit"};
  // Built by hand because normalize_plan would have refused the undeclared gone.
  SourceBindings b;
  b.bound_params = {"len"};
  b.entry_sources = {"rsi(len) < 30", "and sma(gone) > 1"};
  plan.source_bindings = b;
  // The call succeeds even though the second source cannot be bound; that line is copied with its
  // names unreplaced.
  ASSERT_TRUE(apply_named_values(plan, [](std::string_view) { return 9.0; }));
  EXPECT_EQ(plan.entry_conditions, (std::vector<std::string>{"rsi(9) < 30", "and sma(gone) > 1"}));
  EXPECT_TRUE(plan.short_entry_conditions.empty());
  // A section with no sources is overwritten with an empty list, so "stale exit" disappears.
  EXPECT_TRUE(plan.exit_rules.exit_conditions.empty());

  LorvicPlan unbound = plan_with({"rsi(14) < 30"});
  EXPECT_FALSE(apply_named_values(unbound, [](std::string_view) { return 9.0; }));
  EXPECT_EQ(unbound.entry_conditions, (std::vector<std::string>{"rsi(14) < 30"}));
}

}  // namespace
}  // namespace lorvic
