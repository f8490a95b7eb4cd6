// The pinned contract's sweep at scale: its first 10,000 candidates over
// 100,000 deterministic bars, each candidate's plan derived from the parsed
// contract and backtested, as `lorvic run` does.
//
// - PerCandidate: run_cpu_reference per candidate (every candidate computes
//   its own series), one thread.
// - Shared/T: one session per iteration (so its series are computed inside
//   the timing) shared by T threads, each with its own workspace, summaries
//   only.
//
// The `digest` counter folds every candidate's metrics together: equal
// digests across the benchmarks show they computed the same results.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lorvic_cuda_engine/backtest_session.h"
#include "lorvic_cuda_engine/cpu.h"
#include "lorvic_cuda_engine/parallel.h"
#include "lorvic_cuda_engine/parser.h"
#include "lorvic_cuda_engine/sweep.h"
#include "processors.h"
#include "synthetic_bars.h"

namespace {

constexpr std::size_t kCandidates = 10'000;
constexpr std::size_t kBars = 100'000;
constexpr double kFeeBps = 10.0;

struct Sweep {
  lorvic::LorvicPlan contract;
  std::vector<lorvic::SweepCandidate> candidates;
  std::vector<lorvic::Bar> bars;
};

const Sweep& sweep() {
  static const Sweep data = [] {
    Sweep d;
    std::ifstream file(PINNED_SOURCE_DIR "/contract.lorvic", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    auto plan = lorvic::parse_lorvic_plan(text);
    if (!plan) std::abort();
    d.contract = std::move(*plan);
    auto candidates =
        lorvic::build_param_sweep_candidate_range(d.contract, kCandidates, 0, kCandidates);
    if (!candidates) std::abort();
    d.candidates = std::move(*candidates);
    d.bars = bench_bars::random_walk(kBars);
    return d;
  }();
  return data;
}

// The first `count` bars of the sweep's.
const std::vector<lorvic::Bar>& sweep_bars(std::size_t count) {
  static std::vector<lorvic::Bar> bars;
  if (bars.size() != count) bars.assign(sweep().bars.begin(), sweep().bars.begin() + count);
  return bars;
}

using bench_support::processors;

std::uint64_t fold(std::uint64_t digest, const lorvic::BacktestMetrics& m) {
  for (double v : {m.equity_final, m.pnl_pct, m.max_drawdown_pct, m.win_rate_pct})
    digest = (digest ^ std::bit_cast<std::uint64_t>(v)) * 0x100000001B3ull;
  return (digest ^ m.trades) * 0x100000001B3ull;
}

std::uint64_t digest_of(const std::vector<lorvic::BacktestMetrics>& results) {
  std::uint64_t digest = 0xCBF29CE484222325ull;
  for (const lorvic::BacktestMetrics& m : results) digest = fold(digest, m);
  return digest;
}

void report(benchmark::State& state, const std::vector<lorvic::BacktestMetrics>& results,
            std::size_t threads) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCandidates));
  state.counters["threads"] = static_cast<double>(threads);
  // The low 32 bits, exactly representable in a counter.
  state.counters["digest"] = static_cast<double>(digest_of(results) & 0xFFFFFFFFu);
}

void BM_PinnedSweepPerCandidate(benchmark::State& state) {
  const Sweep& d = sweep();
  std::vector<lorvic::BacktestMetrics> results(kCandidates);
  lorvic::BacktestRequest request;
  request.bars = d.bars;
  request.fee_bps = kFeeBps;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kCandidates; ++k) {
      request.plan = lorvic::apply_sweep_params_to_plan(d.contract, d.candidates[k].params);
      auto m = lorvic::run_cpu_reference(request);
      if (!m) std::abort();
      m->trade_log.clear();
      results[k] = std::move(*m);
    }
  }
  report(state, results, 1);
}
BENCHMARK(BM_PinnedSweepPerCandidate)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Threads take candidates one at a time from a shared counter.
void BM_PinnedSweepShared(benchmark::State& state) {
  const Sweep& d = sweep();
  const std::size_t threads = state.range(0) == 0 ? processors() : state.range(0);
  const std::vector<lorvic::Bar>& bars = sweep_bars(static_cast<std::size_t>(state.range(1)));
  std::vector<lorvic::BacktestMetrics> results(kCandidates);
  for (auto _ : state) {
    const lorvic::BacktestSession session(bars);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      lorvic::BacktestWorkspace workspace;
      for (std::size_t k = next++; k < kCandidates; k = next++) {
        const lorvic::LorvicPlan plan =
            lorvic::apply_sweep_params_to_plan(d.contract, d.candidates[k].params);
        auto m = session.run(plan, kFeeBps, workspace, lorvic::TradeLogMode::kSummaryOnly);
        if (!m) std::abort();
        results[k] = std::move(*m);
      }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    state.counters["series"] = static_cast<double>(session.series_count());
  }
  report(state, results, threads);
}
// The same sweep with the candidates spread over the threads: thread t
// starts at the t-th of T equal parts of the range and goes through it in
// order, then helps with the parts of the others. Threads at work at the
// same moment then mostly need different rule answers (neighbouring
// candidates share the most), instead of all waiting for the one thread
// that computes the answers their neighbouring candidates need.
void BM_PinnedSweepSpread(benchmark::State& state) {
  const Sweep& d = sweep();
  const std::size_t threads = state.range(0) == 0 ? processors() : state.range(0);
  const std::vector<lorvic::Bar>& bars = sweep_bars(static_cast<std::size_t>(state.range(1)));
  std::vector<lorvic::BacktestMetrics> results(kCandidates);
  struct alignas(64) Part {
    std::atomic<std::size_t> next{0};
    std::size_t end = 0;
  };
  for (auto _ : state) {
    const lorvic::BacktestSession session(bars);
    std::vector<Part> parts(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      parts[t].next = kCandidates * t / threads;
      parts[t].end = kCandidates * (t + 1) / threads;
    }
    const auto work = [&](std::size_t self) {
      lorvic::BacktestWorkspace workspace;
      for (std::size_t p = 0; p < threads; ++p) {
        Part& part = parts[(self + p) % threads];
        for (std::size_t k = part.next++; k < part.end; k = part.next++) {
          const lorvic::LorvicPlan plan =
              lorvic::apply_sweep_params_to_plan(d.contract, d.candidates[k].params);
          auto m = session.run(plan, kFeeBps, workspace, lorvic::TradeLogMode::kSummaryOnly);
          if (!m) std::abort();
          results[k] = std::move(*m);
        }
      }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
    for (std::thread& t : pool) t.join();
  }
  report(state, results, threads);
}
BENCHMARK(BM_PinnedSweepSpread)
    ->Args({1, kBars})
    ->Args({0, kBars})
    ->Args({1, 10'000})
    ->Args({0, 10'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The bar loop alone: the sweep over the first N bars on one thread through
// a session whose series and rule answers a first, untimed pass computed
// (and whose workspace keeps the candidates' compiled lists), with the
// held-position loop (L = 0), the plain loop (L = 1) or the held-position
// loop scanning one close at a time (L = 2). `ns_per_candidate_bar` is the
// time per candidate and bar; equal digests, equal results.
void BM_PinnedSweepLoop(benchmark::State& state) {
  const Sweep& d = sweep();
  constexpr std::array<lorvic::SessionLoop, 3> kLoops = {
      lorvic::SessionLoop::kFast, lorvic::SessionLoop::kPlain, lorvic::SessionLoop::kFastScalar};
  const lorvic::SessionLoop loop = kLoops.at(static_cast<std::size_t>(state.range(0)));
  const std::vector<lorvic::Bar>& bars = sweep_bars(static_cast<std::size_t>(state.range(1)));
  std::vector<lorvic::LorvicPlan> plans;
  plans.reserve(kCandidates);
  for (const lorvic::SweepCandidate& c : d.candidates)
    plans.push_back(lorvic::apply_sweep_params_to_plan(d.contract, c.params));
  const lorvic::BacktestSession session(bars, loop);
  lorvic::BacktestWorkspace workspace;
  std::vector<lorvic::BacktestMetrics> results(kCandidates);
  const auto pass = [&] {
    for (std::size_t k = 0; k < kCandidates; ++k) {
      auto m = session.run(plans[k], kFeeBps, workspace, lorvic::TradeLogMode::kSummaryOnly);
      if (!m) std::abort();
      results[k] = std::move(*m);
    }
  };
  pass();
  for (auto _ : state) pass();
  report(state, results, 1);
  state.counters["ns_per_candidate_bar"] = benchmark::Counter(
      static_cast<double>(kCandidates) * static_cast<double>(bars.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PinnedSweepLoop)
    ->Args({0, kBars})
    ->Args({1, kBars})
    ->Args({2, kBars})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The start of a sweep, where the shared phase dominates: the first 1,000
// candidates over 100,000 bars on every processor, from a session made
// inside the iteration. M = 0: the plain loop with every series and answer
// computed by the first candidate that needs it (the others waiting for
// it); 1: the held-position loop the same way; 2: the held-position loop
// after BacktestSession::prepare (its own time in `prepare_ms`).
//
// The shared phase alone: after each iteration, untimed, the same
// candidates run again over the same session with fresh workspaces, when
// every series and answer is there (`loop_ms`); `shared_ms` is what the
// candidates (and prepare) took beyond that, from the session's making on.
void BM_PinnedSweepStart(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kStartCandidates = 1000;
  const Sweep& d = sweep();
  const int mode = static_cast<int>(state.range(0));
  const std::size_t threads = processors();
  std::vector<lorvic::BacktestMetrics> results(kCandidates);
  const auto plan = [&](std::size_t k) {
    return lorvic::apply_sweep_params_to_plan(d.contract, d.candidates[k].params);
  };
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // As lorvic run hands them out: each thread starts in its own part.
  const auto pass = [&](const lorvic::BacktestSession& session) {
    std::vector<std::atomic<std::size_t>> next(threads);
    for (std::size_t t = 0; t < threads; ++t) next[t] = kStartCandidates * t / threads;
    lorvic::run_parts(threads, [&](std::size_t self) {
      lorvic::BacktestWorkspace workspace;
      for (std::size_t p = 0; p < threads; ++p) {
        const std::size_t part = (self + p) % threads;
        const std::size_t end = kStartCandidates * (part + 1) / threads;
        for (std::size_t k = next[part]++; k < end; k = next[part]++) {
          auto m = session.run(plan(k), kFeeBps, workspace, lorvic::TradeLogMode::kSummaryOnly);
          if (!m) std::abort();
          results[k] = std::move(*m);
        }
      }
    });
  };
  double prepare_ms = 0.0;
  double total_ms = 0.0;
  double loop_ms = 0.0;
  for (auto _ : state) {
    const lorvic::BacktestSession session(
        d.bars, mode == 0 ? lorvic::SessionLoop::kPlain : lorvic::SessionLoop::kFast);
    const auto start = Clock::now();
    if (mode == 2) {
      const auto prepare_start = Clock::now();
      session.prepare(kStartCandidates, plan, threads);
      prepare_ms += since(prepare_start);
    }
    pass(session);
    total_ms += since(start);
    state.PauseTiming();
    const auto again = Clock::now();
    pass(session);
    loop_ms += since(again);
    state.ResumeTiming();
  }
  results.resize(kStartCandidates);
  const auto per_iteration = [&](double ms) {
    return ms / static_cast<double>(state.iterations());
  };
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["digest"] = static_cast<double>(digest_of(results) & 0xFFFFFFFFu);
  state.counters["prepare_ms"] = per_iteration(prepare_ms);
  state.counters["loop_ms"] = per_iteration(loop_ms);
  state.counters["shared_ms"] = per_iteration(total_ms - loop_ms);
}
BENCHMARK(BM_PinnedSweepStart)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Threads (0: every processor this process may use), bars. The shorter
// series show how the sweep scales once every series fits in the caches.
BENCHMARK(BM_PinnedSweepShared)
    ->Args({1, kBars})
    ->Args({0, kBars})
    ->Args({1, 10'000})
    ->Args({0, 10'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
