// Candidate evaluation: parse the contract, backtest every candidate of the
// slice, select the best, replay it and reconcile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/value.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/sweep.h"

namespace slice_runner {

struct BestSelection {
  std::uint64_t global_index = 0;
  lorvic::ParamAssignment params;
  lorvic::BacktestMetrics metrics;
  double quality_score = 0.0;
  std::string fingerprint;
  std::size_t record = 0;  // position of its record in candidate_records
};

struct EvaluationResult {
  // The canonical text of each candidate's five-member record, in range order.
  std::vector<std::string> candidate_records;
  BestSelection best;
  lorvic::BacktestMetrics replay_metrics;
  std::string metrics_fingerprint;
  std::uint64_t candidate_count = 0;
  std::uint64_t elapsed_ms = 0;
  double candidates_per_second = 0.0;
};

// Stage 5: "Lorvic contract failed to parse: {engine error}".
[[nodiscard]] std::expected<lorvic::LorvicPlan, std::string> parse_contract(
    std::string_view contract);

// The fee at "/workload/executionContract/feeBps": an integer converted to
// the nearest double, a double as it is; "execution fee is missing" for
// anything else or nothing.
[[nodiscard]] std::expected<double, std::string> execution_fee(
    const canonical_json::Value& request);

// Stage 6 on the plan, the slice range, the training bars and the request.
[[nodiscard]] std::expected<EvaluationResult, std::string> evaluate_candidates(
    const lorvic::LorvicPlan& plan, std::uint64_t start, std::uint64_t end,
    const std::vector<lorvic::Bar>& training_bars, const canonical_json::Value& request);

// Makes `to` a copy of `from`, field by field, reusing the storage `to`
// already has: once it has the length and the timestamp capacity, a copy
// allocates nothing.
void copy_bars(const std::vector<lorvic::Bar>& from, std::vector<lorvic::Bar>& to);

// The six-member metric summary of a backtest; non-finite doubles are null.
[[nodiscard]] canonical_json::Value metric_summary(const lorvic::BacktestMetrics& metrics);

// A candidate's record and fingerprint.
struct CandidateRecord {
  std::string text;  // canonical text of the five-member record
  std::string fingerprint;
};
// The fingerprint covers the canonical text of the four members
// "globalIndex", "params" (name/value pairs), "qualityScore" and
// "trainingMetrics"; the record is those four with
// "candidateFingerprintSha256" merged in.
[[nodiscard]] CandidateRecord candidate_record(std::uint64_t global_index,
                                               const lorvic::ParamAssignment& params,
                                               double quality_score,
                                               const lorvic::BacktestMetrics& metrics);

}  // namespace slice_runner
