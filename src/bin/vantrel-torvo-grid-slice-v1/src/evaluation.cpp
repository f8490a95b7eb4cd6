#include "slice_runner/evaluation.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/object_writer.h"
#include "lorvic_cuda_engine/cpu.h"
#include "lorvic_cuda_engine/metrics_json.h"
#include "lorvic_cuda_engine/parser.h"
#include "lorvic_cuda_engine/selection.h"
#include "pinned/pinned_identity.h"
#include "torvo_round/wire.h"

namespace slice_runner {

namespace {

using canonical_json::Object;
using canonical_json::Value;

// memcpy for the short texts of timestamps: 16 to 32 bytes as two
// overlapping fixed-size copies, which compile to a few moves.
void copy_bytes(const char* from, char* to, std::size_t n) {
  if (n >= 16 && n <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else {
    std::memcpy(to, from, n);
  }
}

}  // namespace

std::expected<double, std::string> execution_fee(const Value& request) {
  const Value* fee = request.pointer("/workload/executionContract/feeBps");
  if (fee != nullptr) {
    if (fee->is_unsigned()) return static_cast<double>(fee->as_unsigned());
    if (fee->is_signed()) return static_cast<double>(fee->as_signed());
    if (fee->is_double()) return fee->as_double();
  }
  return std::unexpected("execution fee is missing");
}

void copy_bars(const std::vector<lorvic::Bar>& from, std::vector<lorvic::Bar>& to) {
  if (to.size() != from.size()) {
    to = from;
    return;
  }
  // Raw pointers and a count fixed up front: writes through `to` cannot
  // then make the compiler read the vectors' bounds again at every bar.
  const lorvic::Bar* source = from.data();
  lorvic::Bar* target = to.data();
  const std::size_t n = from.size();
  for (std::size_t i = 0; i < n; ++i, ++source, ++target) {
    if (!source->timestamp) {
      target->timestamp.reset();
    } else if (target->timestamp && target->timestamp->size() == source->timestamp->size()) {
      copy_bytes(source->timestamp->data(), target->timestamp->data(), source->timestamp->size());
    } else {
      target->timestamp = source->timestamp;
    }
    target->open = source->open;
    target->high = source->high;
    target->low = source->low;
    target->close = source->close;
    target->volume = source->volume;
  }
}

std::expected<lorvic::LorvicPlan, std::string> parse_contract(std::string_view contract) {
  auto plan = lorvic::parse_lorvic_plan(contract);
  if (!plan) return std::unexpected("Lorvic contract failed to parse: " + plan.error().to_string());
  return std::move(*plan);
}

Value metric_summary(const lorvic::BacktestMetrics& metrics) {
  return Object{
      {"equityFinal", Value::number(metrics.equity_final)},
      {"totalReturnPct", Value::number(metrics.pnl_pct)},
      {"maxDrawdownPct", Value::number(metrics.max_drawdown_pct)},
      {"closedTrades", Value::unsigned_int(metrics.trades)},
      {"winRatePct", Value::number(metrics.win_rate_pct)},
      {"barsProcessed", Value::unsigned_int(metrics.bars_processed)},
  };
}

CandidateRecord candidate_record(std::uint64_t global_index, const lorvic::ParamAssignment& params,
                                 double quality_score, const lorvic::BacktestMetrics& metrics) {
  // Written straight as canonical text, one candidate after another, numbers
  // as the writer writes them (null when not finite). The tests hold this to
  // the text of the same record built as a value.
  std::string body;
  body.reserve(512);
  canonical_json::ObjectWriter members(body);
  members.count("globalIndex", global_index);
  std::string& list = members.key("params");
  list.push_back('[');
  for (std::size_t k = 0; k < params.size(); ++k) {
    if (k != 0) list.push_back(',');
    list.push_back('[');
    canonical_json::append_string(list, params[k].first);
    list.push_back(',');
    if (std::isfinite(params[k].second)) {
      canonical_json::append_double(list, params[k].second);
    } else {
      list += "null";
    }
    list.push_back(']');
  }
  list.push_back(']');
  members.number_or_null("qualityScore", quality_score);
  canonical_json::ObjectWriter summary(members.key("trainingMetrics"));
  summary.count("barsProcessed", metrics.bars_processed)
      .count("closedTrades", metrics.trades)
      .number_or_null("equityFinal", metrics.equity_final)
      .number_or_null("maxDrawdownPct", metrics.max_drawdown_pct)
      .number_or_null("totalReturnPct", metrics.pnl_pct)
      .number_or_null("winRatePct", metrics.win_rate_pct)
      .finish();
  members.finish();

  // The fingerprint covers the body; the record is the body with the
  // fingerprint merged in, from the same text.
  CandidateRecord record;
  record.fingerprint = canonical_json::sha256_bytes(body);
  record.text.reserve(body.size() + record.fingerprint.size() + 32);
  canonical_json::ObjectWriter merged(record.text);
  std::string& digest = merged.key(torvo_round::kCandidateFingerprintMember);
  digest.push_back('"');
  digest += record.fingerprint;  // hex digits: nothing to escape
  digest.push_back('"');
  merged.members_of(body).finish();
  return record;
}

namespace {

// Every candidate backtested in range order with its record kept, the best
// picked by the engine's rule; the loop's time in `result.elapsed_ms`.
// One request is refilled for every candidate: a fresh plan and a fresh
// copy of the training bars each time. The copy rewrites every field from
// the training bars over the previous copy, reusing its storage.
std::expected<void, std::string> evaluate_each(
    const lorvic::LorvicPlan& plan, const std::vector<lorvic::SweepCandidate>& candidates,
    const std::vector<lorvic::Bar>& training_bars, double benchmark,
    lorvic::BacktestRequest& backtest, EvaluationResult& result) {
  result.candidate_count = candidates.size();
  result.candidate_records.reserve(candidates.size());
  lorvic::BestCandidate best;
  const auto started = std::chrono::steady_clock::now();
  for (const lorvic::SweepCandidate& candidate : candidates) {
    backtest.plan = lorvic::apply_sweep_params_to_plan(plan, candidate.params);
    copy_bars(training_bars, backtest.bars);
    auto metrics = lorvic::run_cpu_reference(backtest);
    if (!metrics) {
      return std::unexpected("candidate " + std::to_string(candidate.index) +
                             " failed: " + metrics.error().to_string());
    }
    const double score = lorvic::strategy_quality_score_v2_for_metrics(*metrics, benchmark);
    CandidateRecord record = candidate_record(candidate.index, candidate.params, score, *metrics);
    result.candidate_records.push_back(std::move(record.text));

    if (best.offer(score)) {
      result.best = BestSelection{candidate.index,
                                  candidate.params,
                                  std::move(*metrics),
                                  score,
                                  std::move(record.fingerprint),
                                  result.candidate_records.size() - 1};
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (!best.index()) return std::unexpected("slice selected no candidate");
  return {};
}

// The replay starts again from the parsed plan, not from the best's plan,
// on the training bars (copied over the last candidate's, like every copy),
// and must give the best's metrics.
std::expected<void, std::string> replay_best(const lorvic::LorvicPlan& plan,
                                             const std::vector<lorvic::Bar>& training_bars,
                                             lorvic::BacktestRequest& backtest,
                                             EvaluationResult& result) {
  backtest.plan = lorvic::apply_sweep_params_to_plan(plan, result.best.params);
  copy_bars(training_bars, backtest.bars);
  auto replay_metrics = lorvic::run_cpu_reference(backtest);
  if (!replay_metrics)
    return std::unexpected("slice CPU replay failed: " + replay_metrics.error().to_string());
  const Value best_json = lorvic::to_json(result.best.metrics);
  const Value replay_json = lorvic::to_json(*replay_metrics);
  if (!(best_json == replay_json))
    return std::unexpected("slice best candidate and CPU replay do not reconcile");
  result.metrics_fingerprint = canonical_json::sha256_value(replay_json);
  result.replay_metrics = std::move(*replay_metrics);
  return {};
}

}  // namespace

std::expected<EvaluationResult, std::string> evaluate_candidates(
    const lorvic::LorvicPlan& plan, std::uint64_t start, std::uint64_t end,
    const std::vector<lorvic::Bar>& training_bars, const Value& request) {
  auto candidates =
      lorvic::build_param_sweep_candidate_range(plan, pinned::kCandidateUniverseSize, start, end);
  if (!candidates) {
    return std::unexpected("candidate range materialization failed: " +
                           candidates.error().to_string());
  }
  if (end < start || candidates->size() != end - start)
    return std::unexpected("candidate range size drifted");
  auto fee = execution_fee(request);
  if (!fee) return std::unexpected(std::move(fee.error()));
  const double benchmark = lorvic::benchmark_return_pct(training_bars);

  EvaluationResult result;
  lorvic::BacktestRequest backtest{lorvic::LorvicPlan{}, {}, *fee, false};
  if (auto done = evaluate_each(plan, *candidates, training_bars, benchmark, backtest, result);
      !done)
    return std::unexpected(std::move(done.error()));
  if (auto done = replay_best(plan, training_bars, backtest, result); !done)
    return std::unexpected(std::move(done.error()));
  const double elapsed_ms = result.elapsed_ms == 0 ? 1.0 : static_cast<double>(result.elapsed_ms);
  result.candidates_per_second = static_cast<double>(result.candidate_count) * 1000.0 / elapsed_ms;
  return result;
}

}  // namespace slice_runner
