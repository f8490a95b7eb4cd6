// Result formats (CSV, top N, table) and the swept names of declared
// parameters, in process. Expected texts are written out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "lorvic_author/output.h"
#include "lorvic_author/params_check.h"
#include "lorvic_author/results_format.h"
#include "lorvic_author/run_document.h"
#include "lorvic_cuda_engine/parser.h"
#include "lorvic_cuda_engine/sweep.h"

namespace {

using lorvic_author::ResultRow;

// Checks how result rows become text and how a plan's declared parameter names map to the swept
// ones. sample_rows hands a fresh set of four rows to the tests of select_top, results_csv and
// results_table, so a test may change its rows freely. The naming tests parse a small script and
// pass the plan to swept_params, whose result either renames the rows before they are written or
// is compared with the engine's own dimensions. The last part builds a run document twice, as JSON
// values and through run_document_text, and wants identical bytes.
TEST(PlainNumber, IntegralValuesWithoutFraction) {
  // Comparing text lets NaN be checked, which never equals itself as a double. Whole numbers lose
  // their fraction, yet 1e16 is expected in exponent form while -10000 is written out.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"},       {-10000.0, "-10000"}, {0.0, "0"},   {2.5, "2.5"},        {0.1, "0.1"},
      {8.101, "8.101"}, {1e16, "1e+16"},      {NAN, "nan"}, {-INFINITY, "-inf"}, {-0.25, "-0.25"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(lorvic_author::plain_number(v), text) << text;
  // Trailing zeros go after rounding, so 4.0 gives 4 and not 4.00.
  EXPECT_EQ(lorvic_author::two_decimals(8.089999999999996), "8.09");
  EXPECT_EQ(lorvic_author::two_decimals(-2.185), "-2.19");  // half away from zero of the double
  EXPECT_EQ(lorvic_author::two_decimals(4.0), "4");
}

// The values are positional: index, parameters, score, return, drawdown, closed trades, win rate,
// final equity, bars, best flag. Reordering the fields of ResultRow would shift them.
std::vector<ResultRow> sample_rows() {
  ResultRow a{0,     {{"fast", 3}, {"rsiLength", 7}, {"takeProfitPct", 2.5}},
              0.371, 0.85,
              1.78,  5,
              60,    10085.28,
              120,   false};
  ResultRow b{1,     {{"fast", 4}, {"rsiLength", 17}, {"takeProfitPct", 2}},
              8.101, 5.3,
              1.78,  6,
              83.33, 10529.97,
              120,   true};
  // The NaN score is what puts this row last in the ranking, although its index is lower than that
  // of the next row.
  ResultRow c{
      2,    {{"fast", 5}, {"rsiLength", 12}, {"takeProfitPct", 6}}, NAN, 0, 0, 0, 0, 10000, 120,
      false};
  // Ties with row 0 at 0.371 despite its negative return, so only the tie rule can order the two.
  ResultRow d{
      3,    {{"fast", 6}, {"rsiLength", 9}, {"takeProfitPct", 3}}, 0.371, -1.5, 3, 2, 50, 9850, 120,
      false};
  return {a, b, c, d};
}

TEST(SelectTop, HighestFirstTiesInOrderNanLast) {
  const auto rows = sample_rows();
  std::vector<std::size_t> order;
  // Asking for 10 of 4 rows must give all four: 8.101 first, then the two 0.371 rows as 0 and 3,
  // then NaN.
  for (const ResultRow& r : lorvic_author::select_top(rows, 10)) order.push_back(r.index);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 0, 3, 2}));
  const auto top2 = lorvic_author::select_top(rows, 2);
  ASSERT_EQ(top2.size(), 2u);
  EXPECT_EQ(top2[0].index, 1u);
  EXPECT_EQ(top2[1].index, 0u);
  EXPECT_TRUE(lorvic_author::select_top(rows, 0).empty());
}

TEST(ResultsCsv, ARowPerCandidateUnderTheDeclaredNames) {
  // The rows carry rsiLength and takeProfitPct, while this script declares rsi_period and "tp, %".
  // The comma in the second name makes the header cell need quotes.
  auto plan = lorvic::parse_lorvic_plan(
      "params:\nfast: min=3 max=8 type=int\nrsi_period: min=7 max=21 type=int\n"
      "tp, %: min=2 max=6\nentry:\ncondition: sma(fast) crosses above sma(20) and "
      "rsi(rsi_period) < 70\n");
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  auto rows = sample_rows();
  rows.resize(2);
  // Renames the rows in place, so it has to run before results_csv for the header to show the
  // declared names.
  lorvic_author::use_declared_names(rows, lorvic_author::swept_params(*plan));
  EXPECT_EQ(lorvic_author::results_csv(rows),
            "index,best,qualityScore,fast,rsi_period,\"tp, %\",totalReturnPct,maxDrawdownPct,"
            "closedTrades,winRatePct,equityFinal,barsProcessed\n"
            "0,false,0.371,3,7,2.5,0.85,1.78,5,60,10085.28,120\n"
            "1,true,8.101,4,17,2,5.3,1.78,6,83.33,10529.97,120\n");
  // A row lacking a parameter leaves its cell empty.
  rows[1].params.pop_back();
  // The newline at the start of the expected text pins the beginning of the last row. The two
  // commas after 17 show that later cells keep their columns.
  EXPECT_TRUE(
      lorvic_author::results_csv(rows).ends_with("\n1,true,8.101,4,17,,5.3,1.78,6,83.33,"
                                                 "10529.97,120\n"));
}

TEST(ResultsTable, BenchmarkToTwoDecimalsAndIntegerParameters) {
  const auto rows = sample_rows();
  const auto top = lorvic_author::select_top(rows, 2);
  // The total of 4 is passed in because top holds only two rows. No renaming was done here, so the
  // parameters appear under their swept names.
  EXPECT_EQ(lorvic_author::results_table(top, 8.089999999999996, 4),
            "benchmark return 8.09 %, 4 candidates (top 2 shown), best candidate 1 (*)\n"
            "   index  score  return %  max dd %  trades  win %    equity  params\n"
            "*      1  8.101       5.3      1.78       6  83.33  10529.97  fast=4 rsiLength=17 "
            "takeProfitPct=2\n"
            "       0  0.371      0.85      1.78       5   60.0  10085.28  fast=3 rsiLength=7 "
            "takeProfitPct=2.5\n");
}

// The expected names come from build_sweep_dimensions instead of fixed text, so a change to the
// engine's order or aliases shows up here as a mismatch.
TEST(SweptParams, FollowTheEnginesDimensions) {
  const char* scripts[] = {
      // Canonical names out of declaration order, an alias, a bound name, an unused one.
      "params:\nrsi_period: min=7 max=21 type=int\nfast: min=3 max=8 type=int\n"
      "tp: min=2 max=6\nlevel: min=20 max=40\nunused: min=1 max=2\nentry:\n"
      "condition: sma(fast) crosses above sma(20) and rsi(rsi_period) < level\n",
      // Two declarations resolving to one canonical name: the first wins.
      "params:\nFast_MA: min=3 max=5 type=int\nfast: min=6 max=8 type=int\nentry:\n"
      "condition: sma(4) crosses above sma(20)\n",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto plan = lorvic::parse_lorvic_plan(script);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    auto dims = lorvic::build_sweep_dimensions(*plan);
    ASSERT_TRUE(dims.has_value());
    const auto swept = lorvic_author::swept_params(*plan);
    // Asserted before the loop because k indexes both lists.
    ASSERT_EQ(swept.size(), dims->size());
    for (std::size_t k = 0; k < swept.size(); ++k) EXPECT_EQ(swept[k].swept, (*dims)[k].name);
  }
  // Of the five declarations, unused is left out and fast moves ahead of rsi_period. The swept
  // name is added only where it differs from the declared one.
  auto plan = lorvic::parse_lorvic_plan(scripts[0]);
  EXPECT_EQ(lorvic_author::valid_param_names(lorvic_author::swept_params(*plan)),
            "fast, rsi_period (swept as rsiLength), tp (swept as takeProfitPct), level");
}

}  // namespace

namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

// The run document built as JSON values, the way its text is defined: the
// text written straight must be this one's canonical text and seal.
std::string document_from_values(const lorvic_author::RunInputs& inputs, double benchmark,
                                 const std::vector<lorvic_author::RunRecord>& records,
                                 std::optional<std::size_t> best) {
  Array candidates;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const lorvic_author::RunRecord& r = records[k];
    Object metrics;
    metrics["equityFinal"] = Value::number(r.summary.metrics.equity_final);
    metrics["totalReturnPct"] = Value::number(r.summary.metrics.pnl_pct);
    metrics["maxDrawdownPct"] = Value::number(r.summary.metrics.max_drawdown_pct);
    metrics["closedTrades"] = Value::unsigned_int(r.summary.metrics.trades);
    metrics["winRatePct"] = Value::number(r.summary.metrics.win_rate_pct);
    metrics["barsProcessed"] = Value::unsigned_int(r.summary.metrics.bars_processed);
    Object o;
    // best is a position in records, not a candidate index. An empty optional equals no k, so
    // without a best every candidate gets false.
    o["best"] = best == k;
    o["index"] = Value::unsigned_int(r.index);
    o["params"] = lorvic_author::assignment_to_json(r.params);
    o["qualityScore"] = Value::number(r.summary.quality_score);
    o["metrics"] = std::move(metrics);
    candidates.emplace_back(std::move(o));
  }
  Object doc;
  doc["benchmarkReturnPct"] = Value::number(benchmark);
  // Turns the position into the record's own index: in the test below, position 2499 gives 3499.
  doc["bestIndex"] = best ? Value::unsigned_int(records[*best].index) : Value();
  doc["candidates"] = std::move(candidates);
  doc["inputs"] = lorvic_author::inputs_to_json(inputs);
  // The seal has to be taken before its own field is added, since it covers the rest of the
  // document. doc is copied here because it is still extended afterwards.
  const std::string seal = lorvic_author::result_seal(Value(doc));
  doc["resultFingerprintSha256"] = seal;
  return canonical_json::to_text(Value(std::move(doc))) + "\n";
}

// Many records are written in parts side by side: the bytes must not depend
// on the number of parts, wherever the best one is, with numbers that are
// not finite and names that need escapes.
TEST(RunDocument, TextOfTheValuesForAnyNumberOfWorkers) {
  const lorvic_author::RunInputs inputs{
      std::string(64, 'a'), std::string(64, 'b'), 2.5, 9000, 1000, 6000};
  std::vector<lorvic_author::RunRecord> records;
  const double odd[] = {0.1, -0.0, 1e300, 5e-324, std::nan(""), INFINITY, 123456.789, 7.0};
  for (std::uint64_t k = 0; k < 5000; ++k) {
    lorvic_author::RunRecord r;
    // Index and position differ by 1000, so writing one in place of the other changes the text.
    r.index = 1000 + k;
    r.params = {{"fast", static_cast<double>(k % 17)}, {"we\"ird\n", odd[k % 8]}};
    // Every third record, from the first on, has no parameters, which covers the empty object too.
    if (k % 3 == 0) r.params.clear();
    // Each field reads odd at its own offset, so one record mixes different values: for k = 0 the
    // score is -0.0, the equity 1e300 and the win rate infinite.
    r.summary.quality_score = odd[(k + 1) % 8];
    r.summary.metrics.equity_final = odd[(k + 2) % 8];
    r.summary.metrics.pnl_pct = odd[(k + 3) % 8];
    r.summary.metrics.max_drawdown_pct = odd[(k + 4) % 8];
    r.summary.metrics.trades = k;
    r.summary.metrics.win_rate_pct = odd[(k + 5) % 8];
    r.summary.metrics.bars_processed = 100 * k;
    records.push_back(std::move(r));
  }
  for (const std::optional<std::size_t> best :
       {std::optional<std::size_t>(), std::optional<std::size_t>(0),
        std::optional<std::size_t>(2499), std::optional<std::size_t>(4999)}) {
    SCOPED_TRACE(best ? std::to_string(*best) : "none");
    const std::string expected = document_from_values(inputs, -3.25, records, best);
    // 5000 records do not divide evenly by 3, so parts of unequal size are covered as well.
    for (const std::size_t workers : {1, 2, 3, 8}) {
      SCOPED_TRACE(workers);
      EXPECT_EQ(lorvic_author::run_document_text(inputs, -3.25, records, best, {}, workers),
                expected);
    }
  }
}

}  // namespace
