/*
 * Runs the best candidate of a round on the holdout bars and writes the outcome as a sealed
 * verdict tied to that round. build_verdict accepts the round result first; verdict_of then builds
 * the chain of identities, adds the four products of the backtest and seals the whole. What does
 * not depend on the round, the plan, fee and bars, is prepared once in setup() and shared by the
 * functions that need it. verdict_chain and holdout_benchmark give parts of the same document
 * without a backtest, so that a reader can recompute them.
 */
#include "torvo_round/verdict.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/seal.h"
#include "lorvic_cuda_engine/metrics_json.h"
#include "lorvic_cuda_engine/selection.h"
#include "lorvic_cuda_engine/sweep.h"
#include "lorvic_cuda_engine/training_market_profile.h"
#include "pinned/pinned_identity.h"
#include "slice_runner/evaluation.h"
#include "slice_runner/fixture.h"
#include "slice_runner/shell.h"
#include "slice_runner/validation.h"
#include "torvo_round/merge.h"
#include "torvo_round/pinned_requests.h"
#include "torvo_round/wire.h"
#include "verdict_parts.h"

namespace torvo_round {

namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

// The holdout starts at the first bar after training and runs to the end of the fixture; moving
// either bound without the runner's constants stops the build.
static_assert(kHoldoutStart == slice_runner::kTrainingBars &&
              kHoldoutEnd == slice_runner::kFixtureBars);
// The warm-up is read from before the holdout, so it must not reach below bar 0: with a start of
// 100 and 20 warm-up bars, reading would begin at bar 80.
static_assert(kHoldoutWarmUpBars <= kHoldoutStart);

// What every verdict is computed with: the pinned contract's plan and fee
// (as the slice runner reads them from a pinned request) and the bars the
// holdout backtest reads.
struct Setup {
  lorvic::LorvicPlan plan;
  double fee_bps = 0.0;
  std::vector<lorvic::Bar> read;    // warm-up and holdout
  std::string holdout_fingerprint;  // of the holdout bars alone
};

std::expected<Setup, std::string> make_setup() {
  auto request = slice_runner::parse_request(pinned_request_text(0));
  if (!request) return std::unexpected(request.error());
  auto selection = slice_runner::validate_slice(*request);
  if (!selection) return std::unexpected(selection.error());
  auto plan = slice_runner::parse_contract(selection->contract);
  if (!plan) return std::unexpected(plan.error());
  auto fee = slice_runner::execution_fee(*request);
  if (!fee) return std::unexpected(fee.error());
  auto read = holdout_read_bars();
  if (!read) return std::unexpected(read.error());
  // The bars are moved into the setup first, so the fingerprint must be taken from setup.read; the
  // local read no longer holds them.
  Setup setup{std::move(*plan), *fee, std::move(*read), ""};
  setup.holdout_fingerprint = lorvic::fingerprint_market_bars(
      std::span<const lorvic::Bar>(setup.read).subspan(kHoldoutWarmUpBars));
  return setup;
}

// Made on the first call and kept; a failure is kept too, and later callers get the same error.
const std::expected<Setup, std::string>& setup() {
  static std::once_flag once;
  static std::expected<Setup, std::string> made;
  std::call_once(once, [] { made = make_setup(); });
  return made;
}

const Value* member(const Value* object, std::string_view key) {
  return object != nullptr && object->is_object() ? object->find(key) : nullptr;
}

// A member the round lacks becomes JSON null, so an incomplete round still gives a chain; a null
// globalIndex is refused later by backtest_candidate.
Value copied(const Value* value) { return value == nullptr ? Value(nullptr) : *value; }

// Buy and hold over the holdout bars alone, the bars the candidate could
// trade on.
double benchmark_of(const Setup& s) {
  return lorvic::benchmark_return_pct(
      std::span<const lorvic::Bar>(s.read).subspan(kHoldoutWarmUpBars));
}

// Positions are fixture bar numbers. With a start of 100, an end of 150 and 20 warm-up bars,
// barCount would be 50 and warmUpStartInclusive 80; neither the count nor the fingerprint includes
// the warm-up.
Value holdout_range(const Setup& s) {
  return Object{
      {"startInclusive", Value::unsigned_int(kHoldoutStart)},
      {"endExclusive", Value::unsigned_int(kHoldoutEnd)},
      {"barCount", Value::unsigned_int(kHoldoutEnd - kHoldoutStart)},
      {"warmUpBars", Value::unsigned_int(kHoldoutWarmUpBars)},
      {"warmUpStartInclusive", Value::unsigned_int(kHoldoutStart - kHoldoutWarmUpBars)},
      {"fingerprintSha256", s.holdout_fingerprint},
  };
}

// The verdict without its backtest's products and its seal: the round it is
// chained to, the candidate (the round's best), what it runs with, and the
// holdout.
Object chain_of(const Value& round, const Setup& s) {
  const Value* best = member(&round, "bestCandidate");
  Object chain;
  for (const std::string_view key : std::initializer_list<std::string_view>{
           "roundId", "roundFingerprintSha256", "workloadId", "workloadFingerprintSha256",
           "datasetFingerprintSha256", kRoundResultIdMember, kRoundResultFingerprintMember})
    chain.emplace(std::string(key), copied(member(&round, key)));
  chain.emplace(
      "candidate",
      Object{{"globalIndex", copied(member(best, "globalIndex"))},
             {"params", copied(member(best, "params"))},
             {"candidateFingerprintSha256", copied(member(best, kCandidateFingerprintMember))},
             {"trainingQualityScore", copied(member(best, "qualityScore"))}});
  chain.emplace("execution", Object{{"contractSha256", pinned::kContractDigest},
                                    {"feeBps", Value::number(s.fee_bps)}});
  chain.emplace("holdout", holdout_range(s));
  chain.emplace("schema", kVerdictSchema);
  chain.emplace("effects", verdict_effects());
  return chain;
}

// The candidate's holdout backtest and its score: the four members the
// verdict adds to its chain.
std::expected<Object, std::string> backtest_candidate(const Value& candidate, const Setup& s) {
  // The bound is checked before index + 1 is formed below, so the one-candidate range stays inside
  // the universe.
  const Value* index = member(&candidate, "globalIndex");
  if (index == nullptr || !index->is_unsigned() ||
      index->as_unsigned() >= pinned::kCandidateUniverseSize)
    return std::unexpected("the candidate's globalIndex " + shown_value(index) +
                           " is not in the universe");
  // The candidate is materialised from the pinned contract, as the slice
  // runner does; its params must be the ones the round names.
  auto materialised = lorvic::build_param_sweep_candidate_range(
      s.plan, pinned::kCandidateUniverseSize, index->as_unsigned(), index->as_unsigned() + 1);
  if (!materialised || materialised->size() != 1)
    return std::unexpected("candidate " + std::to_string(index->as_unsigned()) +
                           " cannot be materialised from the pinned contract");
  const lorvic::ParamAssignment& params = materialised->front().params;
  // Params are compared as an array of name and value pairs, so the order of the pairs counts as
  // well as the values.
  Array pairs;
  for (const auto& [name, value] : params)
    pairs.push_back(Array{Value(name), Value::number(value)});
  const Value* named = member(&candidate, "params");
  if (named == nullptr || !(*named == Value(pairs)))
    return std::unexpected("the candidate's params " + shown_value(named) +
                           " are not the pinned contract's candidate " +
                           std::to_string(index->as_unsigned()));

  // The backtest is given the warm-up bars too, so its bar indices count from the warm-up's start.
  // With 20 warm-up bars and a holdout from bar 100, entry_index 19 would be bar 99 and is refused
  // below, while 20 would be bar 100.
  const lorvic::BacktestRequest request{lorvic::apply_sweep_params_to_plan(s.plan, params), s.read,
                                        s.fee_bps, false};
  auto metrics = lorvic::run_cpu_reference(request);
  if (!metrics) return std::unexpected("holdout backtest failed: " + metrics.error().to_string());
  // By the engine's first bar; checked, as the verdict's claim rests on it.
  if (std::any_of(metrics->trade_log.begin(), metrics->trade_log.end(),
                  [](const lorvic::Trade& t) { return t.entry_index < kHoldoutWarmUpBars; }))
    return std::unexpected("holdout backtest opened a trade before bar " +
                           std::to_string(kHoldoutStart));
  const double benchmark = benchmark_of(s);
  const double score = lorvic::strategy_quality_score_v2_for_metrics(*metrics, benchmark);
  Value metrics_json = lorvic::to_json(*metrics);
  Object products;
  // Hashed before the next line moves the metrics away.
  products.emplace("holdoutMetricsFingerprintSha256", canonical_json::sha256_value(metrics_json));
  products.emplace("holdoutMetrics", std::move(metrics_json));
  products.emplace("holdoutBenchmarkReturnPct", Value::number(benchmark));
  products.emplace("holdoutQualityScore", Value::number(score));
  return products;
}

}  // namespace

std::expected<double, std::string> holdout_benchmark() {
  const auto& s = setup();
  if (!s) return std::unexpected("the pinned holdout cannot be prepared: " + s.error());
  return benchmark_of(*s);
}

std::expected<Value, std::string> verdict_chain(const Value& round) {
  const auto& s = setup();
  if (!s) return std::unexpected("the pinned holdout cannot be prepared: " + s.error());
  return Value(chain_of(round, *s));
}

// Takes the round as it is given; build_verdict is where it is checked first.
std::expected<Value, std::string> verdict_of(const Value& round) {
  const auto& s = setup();
  if (!s) return std::unexpected("the pinned holdout cannot be prepared: " + s.error());
  Object document = chain_of(round, *s);
  // The candidate is read from the chain, so the one that is run is the one the verdict names.
  auto products = backtest_candidate(document.at("candidate"), *s);
  if (!products) return std::unexpected(std::move(products.error()));
  // The product names do not occur in the chain, so merging adds four members and replaces none.
  document.merge(*products);
  Value unsealed(std::move(document));
  // Sealed after the products are in, so the fingerprint covers them as well.
  const std::string fingerprint =
      canonical_json::seal_fingerprint(unsealed, {kVerdictFingerprintMember, kVerdictIdMember});
  auto sealed = canonical_json::merge_object(
      std::move(unsealed),
      Object{{std::string(kVerdictFingerprintMember), fingerprint},
             {std::string(kVerdictIdMember),
              canonical_json::identifier_from(kVerdictIdPrefix, fingerprint)}});
  if (!sealed) return std::unexpected(sealed.error());
  return std::move(*sealed);
}

Value verdict_effects() {
  Value effects = canonical_json::zero_effects();
  effects.as_object()["opensHoldout"] = true;
  return effects;
}

std::expected<std::vector<lorvic::Bar>, std::string> holdout_read_bars() {
  auto bars = slice_runner::load_fixture_bars();
  if (!bars) return std::unexpected(bars.error());
  // Cuts out the bars from the warm-up's start up to, not including, kHoldoutEnd: 80 to 149 for a
  // holdout of 100 to 150 with 20 warm-up bars. The fixture must hold at least kHoldoutEnd bars.
  return std::vector<lorvic::Bar>(bars->begin() + (kHoldoutStart - kHoldoutWarmUpBars),
                                  bars->begin() + kHoldoutEnd);
}

std::expected<std::string, std::vector<Failure>> build_verdict(std::string_view round_bytes) {
  RoundCheck check = check_round_result(round_bytes);
  // check.result may be unset when the check failed, so it is dereferenced after this test.
  if (!check.ok()) return std::unexpected(std::move(check.failures));
  auto verdict = verdict_of(*check.result);
  if (!verdict) return std::unexpected(std::vector<Failure>{{"verdict", verdict.error()}});
  // Written without a closing newline; the replay in verify_verdict expects one after this text.
  return canonical_json::to_text(*verdict);
}

}  // namespace torvo_round
