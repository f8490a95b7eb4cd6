// Candidate evaluation on small plans and bars built here, where every
// candidate's outcome can be worked out by hand.
#include "slice_runner/evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "lorvic_cuda_engine/cpu.h"
#include "lorvic_cuda_engine/metrics_json.h"

namespace slice_runner {
namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

lorvic::Bar flat_bar(double close) {
  lorvic::Bar bar;
  bar.open = close;  // open = close: a doji, and never an engulfing candle
  bar.high = close + 1.0;
  bar.low = close - 1.0;
  bar.close = close;
  bar.volume = 1000.0;
  return bar;
}

Value request_with_fee(Value fee) {
  return Object{{"workload", Object{{"executionContract", Object{{"feeBps", std::move(fee)}}}}}};
}

lorvic::LorvicPlan plan_of(std::string_view script) {
  auto plan = parse_contract(script);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return plan.value_or(lorvic::LorvicPlan{});
}

// Candidate k holds stopLossPct k + 1 (one integer parameter, 100 values:
// the universe is the whole grid in order). Every bar is a doji, so a long
// opens at bar 55 and reopens right after each exit. With closes 100 (to
// bar 55), 98, 96, 110, 110 and no fee:
//   stop 1 or 2: stopped at 98 and at 96, then held to 110: 3 trades, 1 win;
//   stop 3 or 4: stopped at 96 (-4 %), then held:             2 trades, 1 win;
//   stop 5+:     held to 110:                                1 trade,  1 win.
// All end at 11000 with a 4 % drawdown, so the score grows with the win rate
// and shrinks with the activity bonus: 0.417 < 0.917 < 3.083.
constexpr std::string_view kStopLadder =
    "strategy \"stop ladder\"\n"
    "params:\n"
    "stopLossPct: min=1 max=100 type=int\n"
    "entry:\n"
    "condition: candle_doji\n"
    "exit:\n"
    "take_profit: 1000%\n";

std::vector<lorvic::Bar> stop_ladder_bars() {
  std::vector<lorvic::Bar> bars(56, flat_bar(100.0));
  for (double close : {98.0, 96.0, 110.0, 110.0}) bars.push_back(flat_bar(close));
  return bars;
}

// Candidate k holds timeoutBars k + 1. The only entry is an engulfing candle
// on bar 55; the last close (bar 59) is NaN and the first close is 0, so the
// benchmark is 0. Timeouts 1 to 3 exit at 101.5 before the NaN bar (one flat
// trade, score -11.917 each); timeouts of 4 or more close on the NaN bar, so
// equity, return and score are NaN.
constexpr std::string_view kTimeoutIntoNaN =
    "strategy \"timeout into nan\"\n"
    "params:\n"
    "timeoutBars: min=1 max=100 type=int\n"
    "entry:\n"
    "condition: candle_engulfing\n"
    "exit:\n"
    "take_profit: 1000%\n"
    "stop_loss: 1000%\n";

std::vector<lorvic::Bar> timeout_bars() {
  std::vector<lorvic::Bar> bars(54, flat_bar(100.0));
  bars[0] = flat_bar(0.0);
  lorvic::Bar bearish = flat_bar(100.0);
  bearish.open = 101.0;
  lorvic::Bar engulfing = flat_bar(101.5);
  engulfing.open = 99.5;
  bars.push_back(bearish);
  bars.push_back(engulfing);
  for (int i = 0; i < 3; ++i) bars.push_back(flat_bar(101.5));
  bars.push_back(flat_bar(kNaN));
  return bars;
}

double score_of(const Value& record) { return record.find("qualityScore")->as_double(); }

// The records as values; each text must be the canonical text of its value.
std::vector<Value> records_of(const EvaluationResult& result) {
  std::vector<Value> records;
  for (const std::string& text : result.candidate_records) {
    auto value = canonical_json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    if (!value) return {};
    EXPECT_EQ(canonical_json::to_text(*value), text);
    EXPECT_EQ(value->as_object().size(), 5u) << text;
    records.push_back(std::move(*value));
  }
  return records;
}

TEST(EvaluateCandidates, BestIsTheFirstOfTheHighestScores) {
  const lorvic::LorvicPlan plan = plan_of(kStopLadder);
  const std::vector<lorvic::Bar> bars = stop_ladder_bars();
  struct Case {
    std::uint64_t start, end, best;
  };
  const Case cases[] = {
      {0, 2, 0},  // stops 1 and 2 tie: the earlier stays
      {2, 4, 2},  // stops 3 and 4 tie
      {0, 4, 2},  // a greater score replaces, an equal one does not
      {0, 5, 4},  // the last candidate wins when it is strictly greater
      {1, 5, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.start << ", " << c.end << ")");
    const auto result =
        evaluate_candidates(plan, c.start, c.end, bars, request_with_fee(Value::unsigned_int(0)));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->best.global_index, c.best);
    EXPECT_EQ(result->candidate_count, c.end - c.start);
    const std::vector<Value> records = records_of(*result);
    ASSERT_EQ(records.size(), c.end - c.start);
    EXPECT_EQ(result->best.record, c.best - c.start);
    const Value& best_record = records[c.best - c.start];
    EXPECT_EQ(result->best.fingerprint,
              best_record.find("candidateFingerprintSha256")->as_string());
    EXPECT_EQ(result->best.quality_score, score_of(best_record));
  }

  const auto all = evaluate_candidates(plan, 0, 5, bars, request_with_fee(Value::unsigned_int(0)));
  ASSERT_TRUE(all.has_value());
  const std::vector<Value> records = records_of(*all);
  ASSERT_EQ(records.size(), 5u);
  for (std::size_t k = 0; k < records.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(canonical_json::to_text(*records[k].find("params")),
              "[[\"stopLossPct\"," + std::to_string(k + 1) + ".0]]");
    EXPECT_EQ(records[k].find("globalIndex")->as_unsigned(), k);
  }
  EXPECT_EQ(score_of(records[0]), score_of(records[1]));
  EXPECT_LT(score_of(records[1]), score_of(records[2]));
  EXPECT_EQ(score_of(records[2]), score_of(records[3]));
  EXPECT_LT(score_of(records[3]), score_of(records[4]));
  const std::uint64_t trades[] = {3, 3, 2, 2, 1};
  for (std::size_t k = 0; k < 5; ++k) {
    const Value& metrics = *records[k].find("trainingMetrics");
    EXPECT_EQ(metrics.find("closedTrades")->as_unsigned(), trades[k]);
    EXPECT_EQ(metrics.find("equityFinal")->as_double(), 11000.0);
    EXPECT_EQ(metrics.find("maxDrawdownPct")->as_double(), 4.0);
  }
}

TEST(EvaluateCandidates, NotANumberScoreNeverReplacesTheBest) {
  const lorvic::LorvicPlan plan = plan_of(kTimeoutIntoNaN);
  const std::vector<lorvic::Bar> bars = timeout_bars();
  const Value fee = request_with_fee(Value::unsigned_int(0));

  // Timeouts 2 and 3 tie on a finite score; 4 and 5 are NaN.
  const auto mixed = evaluate_candidates(plan, 1, 5, bars, fee);
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(mixed->best.global_index, 1u);
  EXPECT_EQ(mixed->best.quality_score, -11.917);
  EXPECT_TRUE(records_of(*mixed).at(3).find("qualityScore")->is_null());

  // Only NaN scores: no comparison with the first is true, so it stays.
  const auto nan_only = evaluate_candidates(plan, 3, 6, bars, fee);
  ASSERT_TRUE(nan_only.has_value()) << nan_only.error();
  EXPECT_EQ(nan_only->best.global_index, 3u);
  EXPECT_TRUE(std::isnan(nan_only->best.quality_score));
  EXPECT_EQ(nan_only->best.metrics.trades, 1u);
  EXPECT_TRUE(std::isnan(nan_only->replay_metrics.equity_final));
}

TEST(EvaluateCandidates, NotANumberFirstCloseMakesTheBenchmarkNotANumber) {
  // The benchmark's guard only refuses a first close at or below 0, so a NaN
  // one reaches the division and every trading candidate scores NaN.
  std::vector<lorvic::Bar> bars = stop_ladder_bars();
  bars[0] = flat_bar(kNaN);
  const auto result = evaluate_candidates(plan_of(kStopLadder), 0, 3, bars,
                                          request_with_fee(Value::unsigned_int(0)));
  ASSERT_TRUE(result.has_value()) << result.error();
  for (const Value& record : records_of(*result)) {
    EXPECT_TRUE(record.find("qualityScore")->is_null());
  }
  EXPECT_EQ(result->best.global_index, 0u);
}

TEST(EvaluateCandidates, NonFiniteValuesAreNullAndFingerprintedAsNull) {
  const lorvic::LorvicPlan plan = plan_of(kTimeoutIntoNaN);
  const auto result =
      evaluate_candidates(plan, 3, 4, timeout_bars(), request_with_fee(Value::unsigned_int(0)));
  ASSERT_TRUE(result.has_value()) << result.error();
  // Written by hand: the four members the fingerprint covers, in canonical
  // form, with null for the NaN score, equity and return.
  const std::string fingerprinted =
      R"({"globalIndex":3,"params":[["timeoutBars",4.0]],"qualityScore":null,)"
      R"("trainingMetrics":{"barsProcessed":60,"closedTrades":1,"equityFinal":null,)"
      R"("maxDrawdownPct":0.0,"totalReturnPct":null,"winRatePct":0.0}})";
  const std::string digest = canonical_json::sha256_bytes(fingerprinted);
  ASSERT_EQ(result->candidate_records.size(), 1u);
  EXPECT_EQ(result->candidate_records[0],
            R"({"candidateFingerprintSha256":")" + digest + "\"," + fingerprinted.substr(1));
  EXPECT_EQ(result->best.fingerprint, digest);
}

TEST(EvaluateCandidates, ReadsTheFeeAsANumberOfAnyKind) {
  const lorvic::LorvicPlan plan = plan_of(kStopLadder);
  const std::vector<lorvic::Bar> bars = stop_ladder_bars();
  const auto as_integer =
      evaluate_candidates(plan, 0, 5, bars, request_with_fee(Value::unsigned_int(10)));
  const auto as_double =
      evaluate_candidates(plan, 0, 5, bars, request_with_fee(Value::number(10.0)));
  const auto free = evaluate_candidates(plan, 0, 5, bars, request_with_fee(Value::unsigned_int(0)));
  const auto rebate =
      evaluate_candidates(plan, 0, 5, bars, request_with_fee(Value::signed_int(-5)));
  ASSERT_TRUE(as_integer.has_value() && as_double.has_value() && free.has_value() &&
              rebate.has_value());
  EXPECT_EQ(as_integer->candidate_records, as_double->candidate_records);
  EXPECT_EQ(as_integer->metrics_fingerprint, as_double->metrics_fingerprint);
  // The fee reaches the backtest: 10 bp per side cost money, -5 bp earn it.
  EXPECT_LT(as_integer->replay_metrics.equity_final, free->replay_metrics.equity_final);
  EXPECT_GT(rebate->replay_metrics.equity_final, free->replay_metrics.equity_final);

  const Value missing[] = {
      request_with_fee("10"),
      request_with_fee(Value()),
      request_with_fee(true),
      Object{{"workload", Object{{"executionContract", Object{}}}}},
      Object{},
  };
  for (const Value& request : missing) {
    SCOPED_TRACE(canonical_json::to_text(request));
    const auto result = evaluate_candidates(plan, 0, 5, bars, request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "execution fee is missing");
  }
}

TEST(EvaluateCandidates, ReportsFailuresWithTheirStageMessages) {
  const Value fee = request_with_fee(Value::unsigned_int(0));
  std::vector<lorvic::Bar> short_bars = stop_ladder_bars();
  short_bars.pop_back();

  struct Case {
    const char* name;
    std::string script;
    std::uint64_t start, end;
    std::vector<lorvic::Bar> bars;
    std::string message;
  };
  const Case cases[] = {
      {"failing backtest named by its global index", std::string(kStopLadder), 7, 9, short_bars,
       "candidate 7 failed: not enough bars: need at least 60, got 59"},
      {"no sweep parameter", "entry:\ncondition: candle_doji\n", 0, 34, stop_ladder_bars(),
       "candidate range materialization failed: Lorvic parse error: candidate range requires at "
       "least one sweep parameter"},
      {"too few combinations",
       "params:\nstopLossPct: min=1 max=50 type=int\nentry:\ncondition: candle_doji\n", 0, 34,
       stop_ladder_bars(),
       "candidate range materialization failed: Lorvic parse error: candidate universe "
       "materialized 50 of 100 declared candidates"},
      {"range past the universe", std::string(kStopLadder), 90, 101, stop_ladder_bars(),
       "candidate range materialization failed: Lorvic parse error: candidate range is outside "
       "the declared sweep universe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = evaluate_candidates(plan_of(c.script), c.start, c.end, c.bars, fee);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(EvaluateCandidates, ReplaysTheBestAndFingerprintsItsFullMetrics) {
  const lorvic::LorvicPlan plan = plan_of(kStopLadder);
  const std::vector<lorvic::Bar> bars = stop_ladder_bars();
  const auto result =
      evaluate_candidates(plan, 0, 5, bars, request_with_fee(Value::unsigned_int(3)));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(lorvic::to_json(result->replay_metrics), lorvic::to_json(result->best.metrics));
  EXPECT_EQ(result->metrics_fingerprint,
            canonical_json::sha256_value(lorvic::to_json(result->replay_metrics)));
  EXPECT_EQ(result->replay_metrics.trade_log.size(), 1u);
  EXPECT_EQ(result->replay_metrics.strategy_name, "stop ladder");

  // The rate divides by the whole milliseconds of the loop, 0 counting as 1.
  const double divisor = result->elapsed_ms == 0 ? 1.0 : static_cast<double>(result->elapsed_ms);
  EXPECT_EQ(result->candidates_per_second, 5 * 1000.0 / divisor);
  if (result->elapsed_ms == 0) {
    EXPECT_EQ(result->candidates_per_second, 5000.0);
  }
}

// A copy over an earlier copy must leave nothing of it behind: timestamps
// that were absent, empty, longer or shorter, and every bit of the numbers.
TEST(CopyBars, RewritesEveryFieldOverAnyEarlierCopy) {
  auto bar = [](std::optional<std::string> timestamp, double value) {
    lorvic::Bar b = flat_bar(value);
    b.timestamp = std::move(timestamp);
    b.volume = -value;
    return b;
  };
  const std::vector<lorvic::Bar> from = {bar("2026-06-22T00:00:00Z", 1.5), bar(std::nullopt, -0.0),
                                         bar("", kNaN), bar("2026-06-22T00:10:00Z", 1e300)};
  const std::vector<std::vector<lorvic::Bar>> earlier = {
      {},
      {bar("2026-06-22T00:50:00Z", 9.0), bar("2026-06-22T01:00:00Z", 9.0), bar("x", 9.0),
       bar(std::nullopt, 9.0)},
      {bar(std::nullopt, 0.0), bar("", 0.0), bar("longer than twenty bytes", 0.0),
       bar("2026", 0.0)},
      {bar("a", 1.0), bar("b", 2.0)},
      {bar("a", 1.0), bar("b", 2.0), bar("c", 3.0), bar("d", 4.0), bar("e", 5.0)},
  };
  auto same_bits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (std::size_t k = 0; k < earlier.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<lorvic::Bar> to = earlier[k];
    copy_bars(from, to);
    ASSERT_EQ(to.size(), from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(to[i].timestamp, from[i].timestamp);
      EXPECT_TRUE(same_bits(to[i].open, from[i].open));
      EXPECT_TRUE(same_bits(to[i].high, from[i].high));
      EXPECT_TRUE(same_bits(to[i].low, from[i].low));
      EXPECT_TRUE(same_bits(to[i].close, from[i].close));
      EXPECT_TRUE(same_bits(to[i].volume, from[i].volume));
    }
  }
}

// The record is written as text directly; it must be the canonical text of
// the same record built as a value: the four fingerprinted members, with
// the fingerprint of their text merged in.
TEST(CandidateRecord, IsTheCanonicalTextOfTheRecordValue) {
  auto metrics_of = [](double equity, double pnl, double drawdown, double win,
                       std::uint64_t trades) {
    lorvic::BacktestMetrics m;
    m.equity_final = equity;
    m.pnl_pct = pnl;
    m.max_drawdown_pct = drawdown;
    m.win_rate_pct = win;
    m.trades = trades;
    m.bars_processed = 800;
    return m;
  };
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint64_t index;
    lorvic::ParamAssignment params;
    double score;
    lorvic::BacktestMetrics metrics;
  };
  const Case cases[] = {
      {14,
       {{"fast", 8.0}, {"slow", 26.0}, {"takeProfitPct", 1.5}},
       3.208,
       metrics_of(10320.5, 3.21, 1.07, 66.67, 6)},
      {0, {}, kNaN, metrics_of(kNaN, -inf, 0.0, 0.0, 0)},
      {18446744073709551615u,
       {{"a\"b", -0.0}, {"x", kNaN}, {"y", 1e21}},
       -0.0,
       metrics_of(1e-7, 100.0, inf, 12.5, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    Array pairs;
    for (const auto& [name, value] : c.params) {
      Array pair;
      pair.emplace_back(name);
      pair.push_back(Value::number(value));
      pairs.emplace_back(std::move(pair));
    }
    Object body;
    body.emplace("globalIndex", Value::unsigned_int(c.index));
    body.emplace("params", Value(std::move(pairs)));
    body.emplace("qualityScore", Value::number(c.score));
    body.emplace("trainingMetrics", metric_summary(c.metrics));
    const std::string fingerprint = canonical_json::sha256_value(Value(body));
    auto expected = canonical_json::merge_object(
        Value(std::move(body)), Object{{"candidateFingerprintSha256", fingerprint}});
    ASSERT_TRUE(expected.has_value());
    const CandidateRecord record = candidate_record(c.index, c.params, c.score, c.metrics);
    EXPECT_EQ(record.fingerprint, fingerprint);
    EXPECT_EQ(record.text, canonical_json::to_text(*expected));
  }
}

TEST(MetricSummary, KeepsKindsAndWritesNonFiniteAsNull) {
  lorvic::BacktestMetrics metrics;
  metrics.equity_final = 10000.0;
  metrics.pnl_pct = 0.0;
  metrics.max_drawdown_pct = kNaN;
  metrics.trades = 3;
  metrics.win_rate_pct = std::numeric_limits<double>::infinity();
  metrics.bars_processed = 800;
  metrics.strategy_name = "not in the summary";
  EXPECT_EQ(canonical_json::to_text(metric_summary(metrics)),
            R"({"barsProcessed":800,"closedTrades":3,"equityFinal":10000.0,)"
            R"("maxDrawdownPct":null,"totalReturnPct":0.0,"winRatePct":null})");
  metrics.max_drawdown_pct = 12.5;
  metrics.win_rate_pct = 66.67;
  EXPECT_EQ(canonical_json::to_text(metric_summary(metrics)),
            R"({"barsProcessed":800,"closedTrades":3,"equityFinal":10000.0,)"
            R"("maxDrawdownPct":12.5,"totalReturnPct":0.0,"winRatePct":66.67})");
}

TEST(ParseContract, WrapsTheEngineError) {
  const auto plan = parse_contract("entry:\ncondition: candle_doji\n");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->entry_conditions, std::vector<std::string>{"candle_doji"});
  const auto failed = parse_contract("exit:\ncondition: price > ema(20)\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "Lorvic contract failed to parse: Lorvic parse error: entry or short_entry section "
            "must contain at least one condition");
}

}  // namespace
}  // namespace slice_runner
