// What `lorvic run` does before and after its sweep, at the size of the
// pinned 10,000 x 100,000 run:
//
// - ReadCsvBars/W: read_bars_file of 100,000 generated CSV bars (the shape
//   bench/make_bars.py writes) from a temporary file, W workers (0: every
//   processor).
// - ReadCsvBarsForRun/W: the same as `lorvic run` reads it: bars without
//   timestamp strings, their fingerprint taken beside the reading.
// - CandidateRange/W: the pinned contract's 10,000-candidate universe, W
//   workers (0: every processor).
// - RunDocument/W: the sealed JSON document of 10,000 candidates, W workers
//   (0: every processor).
//
// The `bars` and `bytes` counters show every iteration did the whole work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lorvic_author/run_document.h"
#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/parser.h"
#include "lorvic_cuda_engine/sweep.h"

namespace {

constexpr std::size_t kBars = 100'000;
constexpr std::size_t kCandidates = 10'000;

// Ten-minute bars of a random walk from a fixed SplitMix64 stream, written
// as bench/make_bars.py writes them (its bytes need not match).
std::string csv_bars(std::size_t count) {
  std::uint64_t state = 20260101;
  auto next = [&state] {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / 9007199254740992.0;
  };
  std::string out = "timestamp,open,high,low,close,volume\n";
  double close = 100.0;
  const std::time_t start = 1767225600;  // 2026-01-01T00:00:00Z
  char line[160];
  for (std::size_t i = 0; i < count; ++i) {
    const double open = close;
    const double drift = (i / 2000) % 2 == 0 ? 0.0004 : -0.0004;
    close = std::max(1.0, open * (1.0 + drift + (next() - 0.5) * 0.008));
    const double high = std::max(open, close) * (1.0 + next() * 0.002);
    const double low = std::min(open, close) * (1.0 - next() * 0.002);
    const double volume = 500.0 + next() * 1500.0;
    const std::time_t t = start + static_cast<std::time_t>(600 * i);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const int n = std::snprintf(line, sizeof line, "%s,%.4f,%.4f,%.4f,%.4f,%.2f\n", stamp, open,
                                high, low, close, volume);
    out.append(line, static_cast<std::size_t>(n));
  }
  return out;
}

// The bars file, written once per process and removed at exit.
const std::string& bars_path() {
  static const std::string path = [] {
    char name[] = "/tmp/lorvic_input_bench_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    const std::string text = csv_bars(kBars);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
    std::atexit([] { std::remove(bars_path().c_str()); });
    return std::string(name);
  }();
  return path;
}

lorvic::LorvicPlan pinned_plan() {
  std::ifstream file(PINNED_SOURCE_DIR "/contract.lorvic", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto plan = lorvic::parse_lorvic_plan(text);
  if (!plan) std::abort();
  return std::move(*plan);
}

// Workers of a benchmark argument, 0 meaning every processor.
std::size_t workers_of(std::int64_t arg) {
  if (arg > 0) return static_cast<std::size_t>(arg);
  return std::max(1u, std::thread::hardware_concurrency());
}

void BM_ReadCsvBars(benchmark::State& state) {
  const std::string& path = bars_path();
  const lorvic::BarsOptions options{.workers = workers_of(state.range(0))};
  std::size_t bars = 0;
  for (auto _ : state) {
    auto read = lorvic::read_bars_file(path, options);
    if (!read) {
      state.SkipWithError(read.error().c_str());
      return;
    }
    bars = read->size();
    benchmark::DoNotOptimize(read->data());
  }
  state.counters["bars"] = static_cast<double>(bars);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bars));
}
BENCHMARK(BM_ReadCsvBars)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same file as `lorvic run` reads it: the bars without timestamp
// strings, their fingerprint taken from the text beside the reading.
void BM_ReadCsvBarsForRun(benchmark::State& state) {
  const std::string& path = bars_path();
  std::size_t bars = 0;
  for (auto _ : state) {
    auto text = lorvic::read_text_file(path, lorvic::kBarsFileBound);
    std::vector<std::string_view> stamps;
    std::string fingerprint;
    auto read = lorvic::bars_from_file_text(
        path, *text,
        {.workers = workers_of(state.range(0)), .stamps = &stamps, .fingerprint = &fingerprint});
    if (!read) {
      state.SkipWithError(read.error().c_str());
      return;
    }
    bars = read->size();
    benchmark::DoNotOptimize(fingerprint.data());
  }
  state.counters["bars"] = static_cast<double>(bars);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bars));
}
BENCHMARK(BM_ReadCsvBarsForRun)
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CandidateRange(benchmark::State& state) {
  const lorvic::LorvicPlan plan = pinned_plan();
  for (auto _ : state) {
    auto candidates = lorvic::build_param_sweep_candidate_range(plan, kCandidates, 0, kCandidates,
                                                                workers_of(state.range(0)));
    if (!candidates) {
      state.SkipWithError(candidates.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(candidates->data());
  }
}
BENCHMARK(BM_CandidateRange)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunDocument(benchmark::State& state) {
  const lorvic::LorvicPlan plan = pinned_plan();
  auto candidates = lorvic::build_param_sweep_candidate_range(plan, kCandidates, 0, kCandidates);
  if (!candidates) std::abort();
  std::vector<lorvic_author::RunRecord> records;
  std::uint64_t seed = 7;
  auto next = [&seed] {  // xorshift64, a spread of doubles and counts
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (lorvic::SweepCandidate& c : *candidates) {
    lorvic_author::CandidateSummary summary;
    summary.quality_score = static_cast<double>(next() % 100'000) / 1000.0;
    lorvic::BacktestMetrics& s = summary.metrics;
    s.equity_final = 10'000.0 * (0.5 + static_cast<double>(next() >> 11) / 9007199254740992.0);
    s.pnl_pct = s.equity_final / 100.0 - 100.0;
    s.max_drawdown_pct = static_cast<double>(next() >> 11) / 9007199254740992.0 * 40.0;
    s.trades = next() % 2000;
    s.win_rate_pct = static_cast<double>(next() >> 11) / 9007199254740992.0 * 100.0;
    s.bars_processed = kBars;
    records.push_back({c.index, std::move(c.params), summary});
  }
  const lorvic_author::RunInputs inputs{
      std::string(64, 'a'), std::string(64, 'b'), 10.0, kCandidates, 0, kCandidates};
  const std::optional<std::size_t> best = lorvic_author::select_best(records);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = lorvic_author::run_document_text(inputs, 1.25, records, best, {},
                                                              workers_of(state.range(0)));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RunDocument)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
