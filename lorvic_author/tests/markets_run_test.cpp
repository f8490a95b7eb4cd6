// The run over several markets with bars in memory: the bytes of the run
// over files of the same bars and symbols, and the same refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "lorvic_author/markets.h"
#include "lorvic_author/run_engine.h"
#include "lorvic_cuda_engine/bars_file.h"

namespace {

using lorvic_author::BarsInMemory;
using lorvic_author::MarketsArgs;
using lorvic_author::MarketSource;

// The bars of a file as a program would hold them: records without their
// times, and the times as texts beside them.
BarsInMemory in_memory(const std::string& path) {
  auto bars = lorvic::read_bars_file(path);
  EXPECT_TRUE(bars.has_value()) << bars.error();
  BarsInMemory out;
  out.name = "unused";
  for (lorvic::Bar& bar : *bars) {
    // The time is copied out before the record is reset and moved. A bar without a time adds an
    // empty text, so stamps and bars keep the same length and index.
    out.stamps.push_back(bar.timestamp.value_or(""));
    bar.timestamp.reset();
    out.bars.push_back(std::move(bar));
  }
  return out;
}

// The file is read only when the run calls the function. The path is captured by value, so the
// source can outlive the arguments it was made from.
MarketSource from_memory(const std::string& symbol, const std::string& path) {
  return {symbol, "", [path] { return std::expected<BarsInMemory, std::string>(in_memory(path)); }};
}

// Each market runs 16 candidates. The options left unset here are filled in by the tests that need
// them.
MarketsArgs markets_args(const std::vector<std::string>& bars) {
  MarketsArgs a;
  a.run.script_path = "testdata/sma_rsi.lvc";
  a.run.universe = "16";
  a.bars = bars;
  return a;
}

// An empty field leaves that option unset in the arguments.
struct Case {
  std::optional<std::string> objective;
  std::optional<std::string> holdout;
  std::optional<std::string> pbo;
  std::optional<std::string> across;
};

class MarketsOnBars : public testing::TestWithParam<Case> {};

TEST_P(MarketsOnBars, AreTheBytesOfTheRunOverTheFiles) {
  MarketsArgs args = markets_args({"up=testdata/bars.csv", "js=testdata/bars.json"});
  args.run.objective = GetParam().objective;
  args.run.holdout = GetParam().holdout;
  args.run.pbo = GetParam().pbo;
  args.across = GetParam().across;
  const auto files = lorvic_author::run_markets_command(args, {});
  ASSERT_TRUE(files.has_value()) << files.error();
  std::size_t told = 0;
  // One market comes from memory and the other by path, so a single run covers both kinds of
  // source.
  const auto memory = lorvic_author::run_markets_on_bars(
      args, {from_memory("up", "testdata/bars.csv"), {"js", "testdata/bars.json", {}}},
      [&](std::size_t done, std::size_t total) {
        // Two markets of 16 candidates each make 32, counted over the whole run and not per
        // market.
        EXPECT_EQ(total, 32U);
        told = done;
      },
      nullptr);
  ASSERT_TRUE(memory.has_value()) << memory.error();
  EXPECT_EQ(*memory, *files);
  // The last call must report the full total; a run that stopped telling early would leave a
  // smaller number here.
  EXPECT_EQ(told, 32U);
}

INSTANTIATE_TEST_SUITE_P(Options, MarketsOnBars,
                         testing::Values(Case{}, Case{"sharpe", "30", std::nullopt, "min"},
                                         Case{"return", std::nullopt, "4", "mean"}));

TEST(MarketsOnBarsRefusals, NameTheMarketAndStopWhenCancelled) {
  const MarketsArgs args = markets_args({});
  // The refusal opens with the path of the second source, while the first, which has no path, is
  // named by its symbol.
  const auto twice = lorvic_author::run_markets_on_bars(
      args, {from_memory("A", "testdata/bars.csv"), {"A", "testdata/bars.json", {}}}, {}, nullptr);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(),
            "testdata/bars.json: symbol `A` is already the symbol of A (symbols must be unique; "
            "--bars NAME=PATH names one)");

  MarketSource bad = from_memory("B", "testdata/bars.csv");
  bad.bars = [] {
    BarsInMemory b = in_memory("testdata/bars.csv");
    // Half the low puts the high below it, which no valid bar has. The message counts bars from 0,
    // so index 2 is "bar 2".
    b.bars[2].high = b.bars[2].low / 2;
    return std::expected<BarsInMemory, std::string>(std::move(b));
  };
  const auto faulty = lorvic_author::run_markets_on_bars(
      args, {from_memory("A", "testdata/bars.csv"), bad}, {}, nullptr);
  ASSERT_FALSE(faulty.has_value());
  EXPECT_TRUE(faulty.error().starts_with("B: bar 2: high ")) << faulty.error();

  // The flag is set before the run starts, so the outcome doesn't depend on timing.
  const std::atomic<bool> cancel{true};
  const auto stopped = lorvic_author::run_markets_on_bars(
      args, {from_memory("A", "testdata/bars.csv")}, {}, &cancel);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), lorvic_author::kCancelled);
}

}  // namespace
