#include "receipt.h"

#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "pinned_identity.h"

namespace slice_runner {

namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

std::string execution_id(std::string_view receipt_fingerprint) {
  std::string id = "TGSX-";
  for (char c : receipt_fingerprint.substr(0, 20))
    id.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  return id;
}

}  // namespace

std::expected<std::string, std::string> build_slice_response(const SliceSelection& selection,
                                                             const TrainingData& training,
                                                             const EvaluationResult& evaluation) {
  const pinned::SliceRow& row = pinned::kSliceTable[selection.slice_index];
  const std::uint64_t count = selection.end - selection.start;
  const BestSelection& best = evaluation.best;

  auto best_candidate = canonical_json::merge_object(
      candidate_fingerprint_body(best.global_index, best.params, best.quality_score, best.metrics),
      Object{{"candidateFingerprintSha256", best.fingerprint}});
  if (!best_candidate) {
    return std::unexpected("receipt body serialization failed: " + best_candidate.error());
  }

  // Members are moved in one by one: an initializer list would copy every
  // member, the candidate records and the receipt included.
  Object members = {
      {"schema", "vantrel.torvo_grid_slice_execution_receipt.v1"},
      {"roundId", pinned::kRoundId},
      {"roundFingerprintSha256", pinned::kRoundDigest},
      {"sliceId", row.id},
      {"sliceFingerprintSha256", row.digest},
      {"sliceIndex", Value::unsigned_int(selection.slice_index)},
      {"workloadId", pinned::kWorkloadId},
      {"workloadFingerprintSha256", pinned::kWorkloadDigest},
      {"datasetFingerprintSha256", pinned::kDatasetDigest},
      {"trainingFingerprintSha256", training.fingerprint},
      {"candidatesEvaluated", Value::unsigned_int(count)},
      {"formalVerdictEligible", false},
      {"promotionEligible", false},
  };
  members.emplace("candidateRange", Object{{"startInclusive", Value::unsigned_int(selection.start)},
                                           {"endExclusive", Value::unsigned_int(selection.end)},
                                           {"candidateCount", Value::unsigned_int(count)},
                                           {"candidateUniverseSize",
                                            Value::unsigned_int(pinned::kCandidateUniverseSize)}});
  members.emplace("backend", Object{{"kind", "rust_cpu"},
                                    {"engine", "lorvic_cuda_engine"},
                                    {"kernelId", "rust_cpu_reference_candidate_range_v1"}});
  members.emplace("candidates", Array(evaluation.candidate_records));
  members.emplace("bestCandidate", std::move(*best_candidate));
  Object replay = {{"authority", "rust_cpu_reference"},
                   {"reconciled", true},
                   {"metricsFingerprintSha256", evaluation.metrics_fingerprint}};
  replay.emplace("metrics", metric_summary(evaluation.replay_metrics));
  members.emplace("cpuReplay", std::move(replay));
  members.emplace("effects", canonical_json::zero_effects());
  Value body(std::move(members));

  // The body text is produced once: it is both what is hashed and what the
  // response carries, so a reader can verify the one with the other.
  std::string body_text = canonical_json::to_text(body);
  std::string fingerprint = canonical_json::sha256_bytes(body_text);
  auto receipt = canonical_json::merge_object(
      std::move(body), Object{{"executionId", execution_id(fingerprint)},
                              {"receiptFingerprintSha256", std::move(fingerprint)}});
  if (!receipt) return std::unexpected("receipt body serialization failed: " + receipt.error());

  Object response = {
      {"schema", "vantrel.torvo_grid_slice_cli_response.v1"},
      {"ok", true},
      {"diagnostics",
       Object{{"elapsedMs", Value::unsigned_int(evaluation.elapsed_ms)},
              {"candidatesPerSecond", Value::number(evaluation.candidates_per_second)}}},
  };
  response.emplace("receipt", std::move(*receipt));
  response.emplace("receiptCanonicalBodyJson", std::move(body_text));
  response.emplace("effects", canonical_json::zero_effects());
  return canonical_json::to_text(Value(std::move(response)));
}

}  // namespace slice_runner
