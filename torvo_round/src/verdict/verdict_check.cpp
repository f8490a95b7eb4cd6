// The reader of a verdict: every check it can make from the verdict, the
// round result it names (given, or the pinned one re-made) and the embedded
// fixture, and on request the re-executed holdout backtest.
#include <algorithm>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "lorvic_cuda_engine/metrics_json.h"
#include "lorvic_cuda_engine/sweep.h"
#include "torvo_round/merge.h"
#include "torvo_round/verdict.h"
#include "torvo_round/wire.h"
#include "verdict_parts.h"

namespace torvo_round {

namespace {

using canonical_json::Object;
using canonical_json::Value;

// Null in gives null out, so lookups can be nested without a test at each level.
const Value* member(const Value* object, std::string_view key) {
  return object != nullptr && object->is_object() ? object->find(key) : nullptr;
}

// Holds one verdict to its round result. The checks append to the report and do not stop one
// another, so one pass lists what is wrong; the optional backtest comes last. Made for a single
// run, since doc_ points at a local of run.
class VerdictChecker {
 public:
  // round may be null, which selects the pinned round result; when given, it must outlive the
  // checker and is used without being checked here.
  VerdictChecker(VerdictReport& report, const Value* round, bool replay)
      : r_(report), round_(round), replay_(replay) {}

  void run(std::string_view bytes) {
    auto parsed = read_canonical_document(bytes, "verdict", r_.failures);
    // Bytes that do not read, or are not an object, end the run at once, because the later checks
    // look up members in the document.
    if (!parsed) return;
    if (!parsed->is_object()) {
      fail("verdict.members", "the verdict is not a JSON object");
      return;
    }
    doc_ = &*parsed;
    // The ids are noted before the member, seal and chain checks, so that a verdict that fails
    // them can still be named.
    if (const Value* id = member(doc_, kVerdictIdMember); id != nullptr && id->is_string())
      r_.verdict_id = id->as_string();
    if (const Value* id = member(doc_, kRoundResultIdMember); id != nullptr && id->is_string())
      r_.round_result_id = id->as_string();
    check_members();
    check_document_seal(*doc_,
                        {"verdict", kVerdictFingerprintMember, kVerdictIdMember, kVerdictIdPrefix},
                        r_.failures);
    const Value* effects = member(doc_, "effects");
    if (effects == nullptr || !(*effects == verdict_effects()))
      fail("verdict.effects", "effects are " + shown_value(effects));
    check_chain();
    check_score();
    if (replay_) check_replay(bytes);
  }

 private:
  void fail(std::string check, std::string detail) {
    r_.failures.push_back({std::move(check), std::move(detail)});
  }

  void check_members() {
    // The list is the sum of what the writer puts in: 12 chain members, 4 backtest products and 2
    // for the seal, 18 in all. A member added in verdict.cpp has to be added here too.
    const std::string mismatch = member_mismatch(
        doc_->as_object(),
        {"candidate", "datasetFingerprintSha256", "effects", "execution", "holdout",
         "holdoutBenchmarkReturnPct", "holdoutMetrics", "holdoutMetricsFingerprintSha256",
         "holdoutQualityScore", "roundFingerprintSha256", "roundId", kRoundResultFingerprintMember,
         kRoundResultIdMember, "schema", kVerdictFingerprintMember, kVerdictIdMember,
         "workloadFingerprintSha256", "workloadId"});
    if (!mismatch.empty()) fail("verdict.members", mismatch);
    const Value* schema = doc_->find("schema");
    if (schema == nullptr || !(*schema == Value(kVerdictSchema)))
      fail("verdict.schema", "schema is " + shown_value(schema));
  }

  // The round result the chain is held to: the one given, else the pinned
  // round's, re-made from its slices.
  const Value* reference_round() {
    if (round_ != nullptr) return round_;
    // The parsed round is kept, so check_chain and check_replay share it.
    if (pinned_round_) return &*pinned_round_;
    const auto& pinned = pinned_round_result();
    if (!pinned) {
      fail("pinned", "the pinned round result cannot be re-made: " + pinned.error());
      return nullptr;
    }
    auto parsed = canonical_json::parse(*pinned);
    if (!parsed) {
      fail("pinned", "the pinned round result does not read: " + parsed.error().message());
      return nullptr;
    }
    // Owned by the checker, so the pointer returned stays valid for the rest of the run.
    pinned_round_.emplace(std::move(*parsed));
    return &*pinned_round_;
  }

  // Each named part of the verdict against what its round result and the
  // embedded fixture give; the holdout backtest itself is not run.
  void check_chain() {
    const Value* round = reference_round();
    // reference_round has already recorded the reason.
    if (round == nullptr) return;
    const std::string named = round_ == nullptr ? "the pinned round result" : "the round result";
    auto expected = verdict_chain(*round);
    if (!expected) {
      fail("pinned", expected.error());
      return;
    }
    // Each part yields at most one failure, which lists its differing members: a wrong roundId and
    // a wrong workloadId give one verdict.round failure with two clauses.
    const std::pair<const char*, std::vector<std::string_view>> parts[] = {
        {"verdict.round",
         {"roundId", "roundFingerprintSha256", kRoundResultIdMember, kRoundResultFingerprintMember,
          "workloadId", "workloadFingerprintSha256", "datasetFingerprintSha256"}},
        {"verdict.candidate", {"candidate"}},
        {"verdict.execution", {"execution"}},
    };
    for (const auto& [check, keys] : parts) {
      std::string differing;
      for (std::string_view key : keys) {
        const Value* got = doc_->find(key);
        const Value* want = expected->find(key);
        // A member absent from the verdict differs even from a JSON null, which is what the chain
        // holds where the round lacks the member.
        if (got == nullptr || want == nullptr || !(*got == *want))
          differing += (differing.empty() ? "" : "; ") + std::string(key) + " is " +
                       shown_value(got) + ", " + named + " gives " + shown_value(want);
      }
      if (!differing.empty()) fail(check, differing);
    }
    // The holdout: its range and warm-up, then the bars' fingerprint.
    const Value* holdout = doc_->find("holdout");
    // chain_of puts in a holdout with a fingerprint in all cases, so both are dereferenced without
    // a test.
    const Value* want = expected->find("holdout");
    // A missing or non-object holdout is compared as an empty object, which fails against the five
    // range members.
    Value range = holdout != nullptr && holdout->is_object() ? *holdout : Value(Object{});
    Value want_range = *want;
    // The fingerprint is taken out of both copies, so a wrong one is reported as verdict.holdout
    // and not as verdict.range as well.
    range.as_object().erase("fingerprintSha256");
    want_range.as_object().erase("fingerprintSha256");
    if (!(range == want_range))
      fail("verdict.range", "holdout is " + shown_value(holdout) + ", expected " +
                                canonical_json::to_text(want_range) + " and its fingerprint");
    const Value* fingerprint = member(holdout, "fingerprintSha256");
    const Value* want_fingerprint = want->find("fingerprintSha256");
    if (fingerprint == nullptr || !(*fingerprint == *want_fingerprint))
      fail("verdict.holdout", "holdout.fingerprintSha256 is " + shown_value(fingerprint) +
                                  ", the embedded fixture's bars " + std::to_string(kHoldoutStart) +
                                  " to " + std::to_string(kHoldoutEnd - 1) + " give " +
                                  shown_value(want_fingerprint));
  }

  // The score and the metrics' fingerprint must follow from the metrics and
  // the benchmark the verdict states, and the benchmark from the holdout.
  void check_score() {
    const Value* metrics = doc_->find("holdoutMetrics");
    const Value* fingerprint = doc_->find("holdoutMetricsFingerprintSha256");
    // Shows that the stated metrics and their hash agree; whether the backtest gives those metrics
    // is for check_replay to settle.
    if (metrics == nullptr || !(fingerprint != nullptr && fingerprint->is_string() &&
                                fingerprint->as_string() == canonical_json::sha256_value(*metrics)))
      fail("verdict.metrics", "holdoutMetricsFingerprintSha256 is " + shown_value(fingerprint) +
                                  ", holdoutMetrics hashes to " +
                                  (metrics == nullptr ? std::string("nothing")
                                                      : canonical_json::sha256_value(*metrics)));
    const auto benchmark = holdout_benchmark();
    // Without a benchmark the comparisons that need it are skipped, but the shape of the metrics
    // is still checked below.
    if (!benchmark) fail("pinned", benchmark.error());
    const Value* stated = doc_->find("holdoutBenchmarkReturnPct");
    // The number goes through Value::number, as it does when a verdict is written, so both sides
    // have the same form.
    if (benchmark && (stated == nullptr || !(*stated == Value::number(*benchmark))))
      fail("verdict.score", "holdoutBenchmarkReturnPct is " + shown_value(stated) +
                                ", the holdout bars give " +
                                canonical_json::to_text(Value::number(*benchmark)));
    auto read = metrics_from(metrics);
    const Value* score = doc_->find("holdoutQualityScore");
    if (read && benchmark) {
      // The score is recomputed with the benchmark from the holdout bars, not the stated one, so a
      // wrong stated benchmark does not make a right score fail.
      const Value want =
          Value::number(lorvic::strategy_quality_score_v2_for_metrics(*read, *benchmark));
      if (score == nullptr || !(*score == want))
        fail("verdict.score", "holdoutQualityScore is " + shown_value(score) +
                                  ", the metrics and the benchmark give " +
                                  canonical_json::to_text(want));
    } else if (!read) {
      fail("verdict.metrics", "holdoutMetrics is not the engine's metrics object: " + read.error());
    }
  }

  // The four members the quality score reads, from the metrics object.
  static std::expected<lorvic::BacktestMetrics, std::string> metrics_from(const Value* metrics) {
    if (metrics == nullptr || !metrics->is_object()) return std::unexpected("not an object");
    lorvic::BacktestMetrics read;
    const Value* trades = metrics->find("trades");
    if (trades == nullptr || !trades->is_unsigned()) return std::unexpected("no trade count");
    read.trades = trades->as_unsigned();
    const std::pair<const char*, double*> doubles[] = {{"pnl_pct", &read.pnl_pct},
                                                       {"max_drawdown_pct", &read.max_drawdown_pct},
                                                       {"win_rate_pct", &read.win_rate_pct}};
    for (const auto& [key, target] : doubles) {
      const Value* value = metrics->find(key);
      // A value that parsed as an integer is refused, unlike in record_score, which converts it.
      if (value == nullptr || !value->is_double())
        return std::unexpected(std::string(key) + " is not a double");
      *target = value->as_double();
    }
    return read;
  }

  // The holdout backtest run again: the verdict must be its bytes.
  void check_replay(std::string_view bytes) {
    const Value* round = reference_round();
    if (round == nullptr) return;
    // Rebuilt from the round alone, with nothing taken from the verdict being checked.
    auto rebuilt = verdict_of(*round);
    if (!rebuilt) {
      fail("replay", "re-executing the holdout backtest failed: " + rebuilt.error());
      return;
    }
    std::string text = canonical_json::to_text(*rebuilt);
    // A verdict must end with one newline after its canonical text, which build_verdict does not
    // add.
    text.push_back('\n');
    if (bytes == text) return;
    std::string where;
    // The place stays empty when no member differs, as when the bytes differ in layout alone.
    if (const auto key = first_differing_member(*doc_, *rebuilt))
      where = ": first at member " + canonical_json::to_text(Value(*key));
    fail("replay", "the verdict differs from the re-executed holdout backtest" + where);
  }

  VerdictReport& r_;
  const Value* round_;
  bool replay_;
  const Value* doc_ = nullptr;
  // Filled on first need, and only when no round was given.
  std::optional<Value> pinned_round_;
};

}  // namespace

bool VerdictReport::failed(std::string_view check) const {
  return std::any_of(failures.begin(), failures.end(),
                     [check](const Failure& f) { return f.check == check; });
}

VerdictReport verify_verdict(std::string_view bytes, const Value* round, bool replay) {
  VerdictReport report;
  // The checker is a temporary, gone after this line; what it found stays in the report.
  VerdictChecker(report, round, replay).run(bytes);
  return report;
}

}  // namespace torvo_round
