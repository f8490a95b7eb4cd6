#include "slice_runner/receipt.h"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/object_writer.h"
#include "canonical_json/seal.h"
#include "pinned/pinned_identity.h"
#include "torvo_round/wire.h"

namespace slice_runner {

namespace {

using canonical_json::MemberText;
using canonical_json::Object;
using canonical_json::Value;

// The receipt's small members, as values (the candidate records are texts
// already and are put in as they are).
Object small_members(const SliceSelection& selection, const TrainingData& training,
                     const EvaluationResult& evaluation) {
  const pinned::SliceRow& row = pinned::kSliceTable[selection.slice_index];
  const std::uint64_t count = selection.end - selection.start;
  Object members = {
      {"schema", torvo_round::kReceiptSchema},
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
  members.emplace("backend", Object{{"kind", torvo_round::kBackendKind},
                                    {"engine", torvo_round::kBackendEngine},
                                    {"kernelId", torvo_round::kKernelId}});
  Object replay = {{"authority", torvo_round::kReplayAuthority},
                   {"reconciled", true},
                   {"metricsFingerprintSha256", evaluation.metrics_fingerprint}};
  replay.emplace("metrics", metric_summary(evaluation.replay_metrics));
  members.emplace("cpuReplay", std::move(replay));
  members.emplace("effects", canonical_json::zero_effects());
  return members;
}

// The canonical text of each member, one after another in `texts`, and the
// member texts viewing it (room left for four more members).
// REQUIRES: `texts` outlives the result and is not changed while it is used.
std::vector<MemberText> member_texts(const Object& members, std::string& texts) {
  std::vector<std::size_t> ends;
  ends.reserve(members.size());
  for (const auto& member : members) {
    canonical_json::append(texts, member.second);
    ends.push_back(texts.size());
  }
  std::vector<MemberText> body;
  body.reserve(members.size() + 4);
  std::size_t start = 0;
  auto end = ends.begin();
  for (const auto& member : members) {
    body.push_back({member.first, std::string_view(texts).substr(start, *end - start)});
    start = *end++;
  }
  return body;
}

// The array of the candidate records' texts.
std::string candidates_text(const std::vector<std::string>& records) {
  std::size_t size = 2;
  for (const std::string& record : records) size += record.size() + 1;
  std::string candidates;
  candidates.reserve(size);
  candidates.push_back('[');
  for (const std::string& record : records) {
    if (candidates.size() > 1) candidates.push_back(',');
    candidates += record;
  }
  candidates.push_back(']');
  return candidates;
}

// The seal members' texts of a receipt whose body text is `body_text`.
struct SealTexts {
  std::string execution_id;
  std::string fingerprint;
};

// The body text is the canonical text of the receipt without its seal
// members, so its SHA-256 is the receipt's seal fingerprint, taken from the
// text without building the receipt as a value.
SealTexts seal_texts(std::string_view body_text) {
  const std::string fingerprint = canonical_json::sha256_bytes(body_text);
  SealTexts seal;
  canonical_json::append_string(
      seal.execution_id,
      canonical_json::identifier_from(torvo_round::kExecutionIdPrefix, fingerprint));
  canonical_json::append_string(seal.fingerprint, fingerprint);
  return seal;
}

// The response around the receipt: diagnostics, effects, ok, the receipt,
// its body text and the schema.
std::string response_text(std::vector<MemberText> receipt, std::string_view body_text,
                          const EvaluationResult& evaluation) {
  Object diagnostics{{"elapsedMs", Value::unsigned_int(evaluation.elapsed_ms)},
                     {"candidatesPerSecond", Value::number(evaluation.candidates_per_second)}};
  const std::string diagnostics_text = canonical_json::to_text(Value(std::move(diagnostics)));
  const std::string effects_text = canonical_json::to_text(canonical_json::zero_effects());
  const std::string schema_text = canonical_json::to_text(torvo_round::kResponseSchema);

  // The receipt and the escaped body are large: they are written straight
  // into the response instead of into texts of their own. Room for the
  // final line feed too.
  std::string response;
  response.reserve(2 * body_text.size() + body_text.size() / 4 + 1024);
  canonical_json::ObjectWriter top(response);
  top.text("diagnostics", diagnostics_text).text("effects", effects_text).text("ok", "true");
  canonical_json::append_object(top.key("receipt"), std::move(receipt));
  canonical_json::append_string(top.key("receiptCanonicalBodyJson"), body_text);
  top.text("schema", schema_text).finish();
  return response;
}

}  // namespace

std::expected<std::string, std::string> build_slice_response(const SliceSelection& selection,
                                                             const TrainingData& training,
                                                             EvaluationResult evaluation) {
  const Object members = small_members(selection, training, evaluation);
  std::string texts;
  std::vector<MemberText> body = member_texts(members, texts);
  const std::string candidates = candidates_text(evaluation.candidate_records);
  body.push_back({"candidates", candidates});
  body.push_back({"bestCandidate", evaluation.candidate_records[evaluation.best.record]});

  // The body text is produced once: it is both what is hashed and what the
  // response carries, so a reader can verify the one with the other. The
  // receipt is the body with the two seal members merged in, put together
  // from the same member texts.
  std::string body_text;
  canonical_json::append_object(body_text, body);
  const SealTexts seal = seal_texts(body_text);
  body.push_back({torvo_round::kExecutionIdMember, seal.execution_id});
  body.push_back({torvo_round::kReceiptFingerprintMember, seal.fingerprint});
  return response_text(std::move(body), body_text, evaluation);
}

}  // namespace slice_runner
