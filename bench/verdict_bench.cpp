// The holdout verdict's cost once a process has re-made the pinned round
// (the first call, which re-executes the three slices, is not timed):
// accepting the round result and backtesting its best on the holdout, and
// reading a verdict with and without re-executing its backtest.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "torvo_round/verdict.h"

namespace {

std::string read(const char* name) {
  std::ifstream in(std::string(GOLDEN_ROUND_DIR) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void BM_BuildVerdict(benchmark::State& state) {
  const std::string round = read("round-result.json");
  if (!torvo_round::build_verdict(round)) state.SkipWithError("the golden round is refused");
  for (auto _ : state) benchmark::DoNotOptimize(torvo_round::build_verdict(round));
}
BENCHMARK(BM_BuildVerdict)->Unit(benchmark::kMicrosecond);

void BM_VerifyVerdict(benchmark::State& state) {
  const std::string verdict = read("verdict.json");
  const bool replay = state.range(0) != 0;
  if (!torvo_round::verify_verdict(verdict, nullptr, replay).ok())
    state.SkipWithError("the golden verdict is refused");
  for (auto _ : state)
    benchmark::DoNotOptimize(torvo_round::verify_verdict(verdict, nullptr, replay));
}
BENCHMARK(BM_VerifyVerdict)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
