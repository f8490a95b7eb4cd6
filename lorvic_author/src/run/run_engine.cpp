#include "lorvic_author/run_engine.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "lorvic_author/equity_curve.h"
#include "lorvic_author/option_values.h"
#include "lorvic_cuda_engine/cpu.h"
#include "lorvic_cuda_engine/numbers.h"
#include "lorvic_cuda_engine/parallel.h"
#include "lorvic_cuda_engine/selection.h"

namespace lorvic_author {
namespace {

// Candidates a worker takes at a time: few enough that the workers end
// together, enough that taking them costs nothing next to the backtests.
constexpr std::size_t kChunk = 4;

struct Failure {
  std::size_t position = 0;
  std::string message;
};

// One of the equal parts of the candidate range that the workers start in:
// worker w goes through part w first, then helps with the others. Workers at
// work at the same moment so ask for different rule answers (neighbouring
// candidates share the most) instead of all waiting for the one worker that
// computes the answers they all need next.
struct alignas(64) Part {
  std::atomic<std::size_t> next{0};
  std::size_t end = 0;
};

// Tells a TickFn the count of finished candidates at most every
// kTickInterval; used on the calling thread only.
class Ticker {
 public:
  Ticker(const TickFn& tick, std::size_t total, const std::atomic<std::size_t>& done)
      : tick_(tick), total_(total), done_(done), last_(std::chrono::steady_clock::now()) {}

  // Tells the count when kTickInterval has passed since it last did.
  void maybe() {
    if (!tick_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kTickInterval) return;
    last_ = now;
    tick_(done_.load(std::memory_order_relaxed), total_);
  }

 private:
  const TickFn& tick_;
  std::size_t total_;
  const std::atomic<std::size_t>& done_;
  std::chrono::steady_clock::time_point last_;
};

// The shared state of one summarize_candidates call.
struct Shared {
  std::span<const lorvic::SweepCandidate> candidates;
  std::vector<CandidateSummary>& out;
  const MarkedFigures& figures;
  std::vector<ReturnStatistics>& statistics;
  std::vector<BlockSums>& blocks;
  std::vector<Part> parts;
  // No chunk starting after the earliest failure so far is taken, and every
  // position before it is still evaluated, so that failure is found as the
  // sequential loop finds it.
  std::atomic<std::size_t> stop;
  std::atomic<std::size_t> done{0};
  // Workers inside the taking or the backtests of a chunk.
  std::atomic<std::size_t> busy{0};
  std::mutex mutex;  // guards failures; with `idle`, the end of the last chunk
  std::condition_variable idle;
  std::vector<Failure> failures;
  const std::atomic<bool>* cancel = nullptr;

  Shared(std::span<const lorvic::SweepCandidate> c, std::vector<CandidateSummary>& o,
         const MarkedFigures& f, std::vector<ReturnStatistics>& s, std::vector<BlockSums>& b,
         std::size_t workers, const std::atomic<bool>* cancelled)
      : candidates(c),
        out(o),
        figures(f),
        statistics(s),
        blocks(b),
        parts(std::max<std::size_t>(workers, 1)),
        stop(c.size()),
        cancel(cancelled) {
    const std::size_t n = c.size();
    for (std::size_t p = 0; p < parts.size(); ++p) {
      parts[p].next = n * p / parts.size();
      parts[p].end = n * (p + 1) / parts.size();
    }
  }

  void fail(std::size_t position, std::string message) {
    std::size_t seen = stop.load();
    while (position < seen && !stop.compare_exchange_weak(seen, position)) {
    }
    std::lock_guard lock(mutex);
    failures.push_back({position, std::move(message)});
  }

  // Counts a worker in `busy` for its lifetime, also when a backtest throws.
  struct Busy {
    Shared& shared;
    explicit Busy(Shared& s) : shared(s) { shared.busy.fetch_add(1); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() {
      if (shared.busy.fetch_sub(1) == 1) {
        std::lock_guard lock(shared.mutex);
        shared.idle.notify_all();
      }
    }
  };

  // Takes the next chunk of `part` and backtests it; false when there is
  // none there (the part is done, or past the earliest failure).
  bool chunk(CandidateBacktester& backtester, Part& part) {
    const std::size_t first = part.next.fetch_add(kChunk);
    if (first >= part.end || first > stop.load()) return false;
    const std::size_t last = std::min(first + kChunk, part.end);
    for (std::size_t i = first; i < last; ++i) {
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
        // Position 0: the stop outranks any failure found so far.
        fail(0, std::string(kCancelled));
        break;
      }
      ReturnStatistics unused;
      const std::size_t per = figures.blocks ? figures.blocks->blocks : 0;
      auto s = !figures.statistics && !figures.blocks
                   ? backtester.summary(candidates[i].params)
                   : backtester.summary(candidates[i].params, figures,
                                        figures.statistics ? statistics[i] : unused,
                                        std::span<BlockSums>(blocks).subspan(i * per, per));
      if (!s) {
        fail(i, "candidate " + std::to_string(candidates[i].index) +
                    " failed: " + s.error().to_string());
        break;
      }
      out[i] = std::move(*s);
      done.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }

  // Worker `self`'s share: its own part first, then the others', until no
  // chunk before the earliest failure is left to take. `ticker` (on the
  // calling thread only) is told between chunks.
  void work(CandidateBacktester& backtester, std::size_t self, Ticker* ticker) {
    for (std::size_t k = 0; k < parts.size(); ++k) {
      Part& part = parts[(self + k) % parts.size()];
      for (;;) {
        bool took = false;
        {
          const Busy inside(*this);
          took = chunk(backtester, part);
        }
        if (!took) break;
        if (ticker != nullptr) ticker->maybe();
      }
    }
  }

  // Once every chunk is taken: waits for the chunks still being backtested,
  // telling `ticker` meanwhile.
  void wait_for_chunks(Ticker& ticker) {
    std::unique_lock lock(mutex);
    while (!idle.wait_for(lock, kTickInterval, [&] { return busy.load() == 0; })) {
      lock.unlock();
      ticker.maybe();
      lock.lock();
    }
  }
};

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lines "ID:CONTROLLERS:PATH" of /proc/self/cgroup.
std::vector<std::pair<std::string, std::string>> cgroup_paths() {
  std::vector<std::pair<std::string, std::string>> out;
  const auto text = read_small_file("/proc/self/cgroup");
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    out.emplace_back(line.substr(a + 1, b - a - 1), line.substr(b + 1));
  }
  return out;
}

// The tightest quota on the way from the process's cgroup to the root.
std::optional<std::size_t> cgroup_quota() {
  std::optional<std::size_t> best;
  auto lower = [&best](std::optional<std::size_t> n) {
    if (n && (!best || *n < *best)) best = n;
  };
  for (const auto& [controllers, path] : cgroup_paths()) {
    std::string dir = path;
    for (;;) {
      if (controllers.empty()) {
        if (auto text = read_small_file("/sys/fs/cgroup" + dir + "/cpu.max")) {
          lower(processors_of_cpu_max(*text));
        }
      } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
        for (const char* root : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
          const auto quota = read_small_file(root + dir + "/cpu.cfs_quota_us");
          const auto period = read_small_file(root + dir + "/cpu.cfs_period_us");
          if (quota && period) {
            lower(processors_of_cpu_max(quota->substr(0, quota->find('\n')) + " " + *period));
            break;
          }
        }
      }
      if (dir.empty() || dir == "/") break;
      const std::size_t slash = dir.rfind('/');
      dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    }
  }
  return best;
}

}  // namespace

namespace {

// The backtest never reads a timestamp (trades name bars by index): without
// their texts the bars are about a third smaller.
std::vector<lorvic::Bar> without_timestamps(std::vector<lorvic::Bar> bars) {
  for (lorvic::Bar& bar : bars) bar.timestamp.reset();
  return bars;
}

}  // namespace

CandidateBacktester::CandidateBacktester(const lorvic::LorvicPlan& plan,
                                         std::vector<lorvic::Bar> bars, double fee_bps,
                                         SeriesSharing sharing)
    : plan_(&plan),
      session_(std::make_shared<const lorvic::BacktestSession>(
          without_timestamps(std::move(bars)), sharing == SeriesSharing::kSharedPlainLoop
                                                   ? lorvic::SessionLoop::kPlain
                                                   : lorvic::SessionLoop::kFast)),
      fee_bps_(fee_bps),
      sharing_(sharing),
      benchmark_(lorvic::benchmark_return_pct(session_->bars())) {
  if (sharing_ == SeriesSharing::kPerCandidate) {
    request_.bars.assign(session_->bars().begin(), session_->bars().end());
    request_.fee_bps = fee_bps;
  }
}

CandidateBacktester::CandidateBacktester(const lorvic::LorvicPlan& plan,
                                         std::shared_ptr<const lorvic::BacktestSession> session,
                                         double fee_bps, SeriesSharing sharing, double benchmark)
    : plan_(&plan),
      session_(std::move(session)),
      fee_bps_(fee_bps),
      sharing_(sharing),
      benchmark_(benchmark) {
  if (sharing_ == SeriesSharing::kPerCandidate) {
    request_.bars.assign(session_->bars().begin(), session_->bars().end());
    request_.fee_bps = fee_bps;
  }
}

std::expected<lorvic::BacktestMetrics, lorvic::EngineError> CandidateBacktester::backtest(
    const lorvic::ParamAssignment& params, lorvic::TradeLogMode mode) {
  // Each candidate's plan is derived afresh from the parsed plan.
  if (sharing_ == SeriesSharing::kPerCandidate) {
    request_.plan = lorvic::apply_sweep_params_to_plan(*plan_, params);
    return lorvic::run_cpu_reference(request_);
  }
  return session_->run(lorvic::apply_sweep_params_to_plan(*plan_, params), fee_bps_, workspace_,
                       mode);
}

std::expected<lorvic::BacktestMetrics, lorvic::EngineError> CandidateBacktester::replay(
    const lorvic::ParamAssignment& params) {
  return backtest(params, lorvic::TradeLogMode::kKeep);
}

std::expected<lorvic::BacktestMetrics, lorvic::EngineError> CandidateBacktester::replay(
    const lorvic::ParamAssignment& params, const lorvic::BarObserver& observer) {
  // Rare (one candidate is shown bar by bar): a request of its own bars,
  // made once, serves it.
  if (request_.bars.size() != session_->bars().size()) {
    request_.bars.assign(session_->bars().begin(), session_->bars().end());
    request_.fee_bps = fee_bps_;
  }
  request_.plan = lorvic::apply_sweep_params_to_plan(*plan_, params);
  return lorvic::run_cpu_reference(request_, observer);
}

CandidateBacktester CandidateBacktester::worker_copy() const {
  return CandidateBacktester(*plan_, session_, fee_bps_, sharing_, benchmark_);
}

std::expected<CandidateSummary, lorvic::EngineError> CandidateBacktester::summary(
    const lorvic::ParamAssignment& params) {
  // The summary needs no trade log: the run only counts the trades.
  auto metrics = backtest(params, lorvic::TradeLogMode::kSummaryOnly);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  const double score = lorvic::strategy_quality_score_v2_for_metrics(*metrics, benchmark_);
  return summarize(std::move(*metrics), score);
}

std::expected<CandidateSummary, lorvic::EngineError> CandidateBacktester::summary(
    const lorvic::ParamAssignment& params, ReturnStatistics& statistics) {
  return summary(params, MarkedFigures{true, std::nullopt}, statistics, {});
}

std::expected<CandidateSummary, lorvic::EngineError> CandidateBacktester::summary(
    const lorvic::ParamAssignment& params, const MarkedFigures& figures,
    ReturnStatistics& statistics, std::span<BlockSums> blocks) {
  if (sharing_ == SeriesSharing::kPerCandidate && !figures.blocks) {
    // Kept to compare against: the curve observed bar by bar.
    auto s = summary(params);
    if (!s) return s;
    EquityCurve curve;
    auto metrics = replay(params, collect_into(curve));
    if (!metrics) return std::unexpected(std::move(metrics.error()));
    statistics = curve_statistics(curve, *metrics);
    return s;
  }
  // Only the statistics' profit factor reads the trades' percents.
  trace_.trade_returns = figures.statistics;
  auto metrics = session_->run(lorvic::apply_sweep_params_to_plan(*plan_, params), fee_bps_,
                               workspace_, trace_);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  MarkedReturns& marks = marks_ ? *marks_ : marks_.emplace(session_->bars());
  if (figures.blocks && !figures.statistics) {
    marks.walk_blocks(trace_, *figures.blocks, blocks);
  } else {
    marks.walk(trace_);
    if (figures.statistics) statistics = marks.statistics(trace_);
    if (figures.blocks) marks.block_sums(*figures.blocks, blocks);
  }
  const double score = lorvic::strategy_quality_score_v2_for_metrics(*metrics, benchmark_);
  return summarize(std::move(*metrics), score);
}

std::expected<std::vector<CandidateSummary>, std::string> summarize_candidates(
    CandidateBacktester& backtester, std::span<const lorvic::SweepCandidate> candidates,
    std::size_t jobs, const TickFn& tick, std::vector<ReturnStatistics>* statistics) {
  std::vector<ReturnStatistics> figures;
  std::vector<BlockSums> blocks;
  auto out =
      summarize_candidates(backtester, candidates, jobs, tick,
                           MarkedFigures{statistics != nullptr, std::nullopt}, figures, blocks);
  if (out && statistics != nullptr) *statistics = std::move(figures);
  return out;
}

std::expected<std::vector<CandidateSummary>, std::string> summarize_candidates(
    CandidateBacktester& backtester, std::span<const lorvic::SweepCandidate> candidates,
    std::size_t jobs, const TickFn& tick, const MarkedFigures& figures,
    std::vector<ReturnStatistics>& statistics, std::vector<BlockSums>& blocks,
    const std::atomic<bool>* cancel) {
  const std::size_t n = candidates.size();
  std::vector<CandidateSummary> out(n);
  statistics.assign(figures.statistics ? n : 0, ReturnStatistics{});
  blocks.assign(figures.blocks ? n * figures.blocks->blocks : 0, BlockSums{});
  const std::size_t workers = std::min(jobs, n);
  Shared shared(candidates, out, figures, statistics, blocks, workers, cancel);
  Ticker ticker(tick, n, shared.done);
  // Worker 0 is the calling thread, which alone tells `tick`; every other
  // worker backtests with its own workspace.
  lorvic::run_parts(workers, [&](std::size_t w) {
    try {
      if (w == 0) {
        shared.work(backtester, 0, &ticker);
        shared.wait_for_chunks(ticker);
      } else {
        CandidateBacktester own = backtester.worker_copy();
        shared.work(own, w, nullptr);
      }
    } catch (...) {
      shared.fail(0, "a worker failed: " + lorvic::exception_text(std::current_exception()));
    }
  });
  if (!shared.failures.empty()) {
    const auto first = std::min_element(
        shared.failures.begin(), shared.failures.end(),
        [](const Failure& a, const Failure& b) { return a.position < b.position; });
    return std::unexpected(first->message);
  }
  if (tick) tick(n, n);
  return out;
}

std::optional<std::size_t> processors_of_cpu_max(std::string_view cpu_max) {
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view period_text = cpu_max.substr(space + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' ')) {
    period_text.remove_suffix(1);
  }
  const auto quota = lorvic::parse_unsigned(cpu_max.substr(0, space));
  const auto period = lorvic::parse_unsigned(period_text);
  if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (*quota + *period - 1) / *period));
}

std::size_t default_jobs() { return usable_processors(); }

std::size_t usable_processors() {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  if (auto quota = cgroup_quota()) n = std::min(n, *quota);
  return std::max<std::size_t>(1, n);
}

}  // namespace lorvic_author
