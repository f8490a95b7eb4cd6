// The verifier on real and tampered slice responses. Every tampered
// response is built here from a golden one; most are resealed afterwards
// (body text, receipt fingerprint and execution identifier recomputed), so
// that only the check the change is aimed at can see it.
#include "torvo_round/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "canonical_json/digest.h"
#include "golden_responses.h"
#include "lorvic_cuda_engine/cpu.h"
#include "lorvic_cuda_engine/metrics_json.h"
#include "lorvic_cuda_engine/selection.h"
#include "lorvic_cuda_engine/sweep.h"
#include "pinned/pinned_identity.h"
#include "slice_runner/evaluation.h"
#include "slice_runner/fixture.h"
#include "slice_runner/receipt.h"
#include "slice_runner/shell.h"
#include "slice_runner/validation.h"
#include "test_support/json_forms.h"
#include "test_support/process.h"
#include "torvo_round/pinned_requests.h"

namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;
using test_support::edited;
using test_support::pretty;
using torvo_test::candidate;
using torvo_test::golden_response;
using torvo_test::mark_best;
using torvo_test::member;
using torvo_test::receipt_of;
using torvo_test::refingerprint;
using torvo_test::reseal;
using torvo_test::set_score;
using torvo_test::text_of;

// Reduces the failures to the names of their checks, so a test can demand exactly the expected
// set. A check that fails for several candidates counts once.
std::set<std::string> checks_of(const torvo_round::Verdict& verdict) {
  std::set<std::string> checks;
  for (const auto& failure : verdict.failures) checks.insert(failure.check);
  return checks;
}

// The failures with their details, for the messages of failed assertions.
std::string describe(const torvo_round::Verdict& verdict) {
  std::string out;
  for (const auto& failure : verdict.failures) out += failure.check + ": " + failure.detail + "\n";
  return out;
}

TEST(Verify, AcceptsTheGoldenResponsesWithAndWithoutReplay) {
  // The ids are indexed by slice. They are written out here so that a changed golden file cannot
  // pass unnoticed.
  const char* ids[] = {"TGSX-313BE01B4BCB323EF1E3", "TGSX-E7D57B9EB68B7C598B04",
                       "TGSX-A5CFC136A8DC709507E5"};
  for (int slice = 0; slice < 3; ++slice) {
    SCOPED_TRACE(slice);
    for (bool replay : {false, true}) {
      // The braces build the verifier's options from the single replay flag. Where later calls
      // leave them out, nothing is re-executed.
      const auto verdict = torvo_round::verify_response(text_of(golden_response(slice)), {replay});
      EXPECT_TRUE(verdict.ok()) << describe(verdict);
      EXPECT_EQ(verdict.slice_index, static_cast<std::uint64_t>(slice));
      EXPECT_EQ(verdict.execution_id, ids[slice]);
    }
  }
}

TEST(Verify, AcceptsWhatTheSliceRunnerWritesNow) {
  for (int slice = 0; slice < 3; ++slice) {
    SCOPED_TRACE(slice);
    // The request goes to the runner on standard input, byte for byte as it is kept in the pinned
    // requests.
    const std::string request = test_support::read_file(
        std::string(PINNED_REQUESTS_DIR) + "/slice-" + std::to_string(slice) + ".json");
    test_support::RunOptions options;
    options.input = request;
    const auto run = test_support::run_process(SLICE_RUNNER_PATH, options);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    // The fresh output is verified with replay and not compared with the golden response, because
    // its diagnostics hold the elapsed time, which may differ between runs.
    const auto verdict = torvo_round::verify_response(run.out, {true});
    EXPECT_TRUE(verdict.ok()) << describe(verdict);
  }
}

// One row: a change to a golden response and the exact checks that must fail. Each change does its
// own resealing, since some rows test the seal itself.
struct Tamper {
  const char* name;
  // The row names the slice whose golden response is changed, because positions and counts in the
  // change depend on it.
  int slice;
  std::function<void(Value&)> change;
  std::set<std::string> checks;         // exactly the failed checks, without replay
  std::set<std::string> replay_checks;  // and with replay
};

// Slice 0's best is at position 14; position 0 and the last (33) are not.
const std::vector<Tamper>& tampers() {
  // Built once, at the first call, and handed out by reference, so the rows must be treated as
  // read-only.
  static const std::vector<Tamper> table = {
      {"body text made non-canonical",
       0,
       [](Value& r) {
         // Puts a space after the opening brace of the body text. The fingerprint and the id are
         // then recomputed by hand from that very text. The shared reseal would write the body
         // text afresh and remove the space.
         std::string text = member(r, "receiptCanonicalBodyJson").as_string();
         text.insert(1, " ");
         member(r, "receiptCanonicalBodyJson") = text;
         const std::string fingerprint = canonical_json::sha256_bytes(text);
         member(receipt_of(r), "receiptFingerprintSha256") = fingerprint;
         member(receipt_of(r), "executionId") =
             canonical_json::identifier_from(torvo_round::kExecutionIdPrefix, fingerprint);
       },
       {"body.canonical", "receipt.body"},
       {"body.canonical", "receipt.body", "replay"}},
      {"wrong receipt fingerprint",
       1,
       [](Value& r) {
         std::string fingerprint = member(receipt_of(r), "receiptFingerprintSha256").as_string();
         // Changes only the last character, so the fingerprint keeps its length and stays
         // hexadecimal: a final 0 becomes 1 and any other digit becomes 0. The body is untouched,
         // so replay finds nothing to add.
         fingerprint.back() = fingerprint.back() == '0' ? '1' : '0';
         member(receipt_of(r), "receiptFingerprintSha256") = fingerprint;
       },
       {"receipt.fingerprint"},
       {"receipt.fingerprint"}},
      {"wrong execution id",
       2,
       [](Value& r) { member(receipt_of(r), "executionId") = "TGSX-00000000000000000000"; },
       {"receipt.executionId"},
       {"receipt.executionId"}},
      {"stale candidate fingerprint",
       0,
       [](Value& r) {
         // Position 0 is not the best, so the best's copy still matches its entry. The candidate's
         // own fingerprint is left as it was and no longer fits its metrics.
         member(member(candidate(r, 0), "trainingMetrics"), "closedTrades") =
             Value::unsigned_int(99);
         // Reseals the receipt only. The candidates' fingerprints are not recomputed here, or this
         // row would lose the failure it is after.
         reseal(r);
       },
       {"candidate.fingerprint"},
       {"candidate.fingerprint", "replay"}},
      {"best that is not the highest",
       0,
       [](Value& r) {
         // 99.5 is above slice 0's top score of 3.208, yet the receipt still names position 14 as
         // the best.
         member(candidate(r, 0), "qualityScore") = Value::number(99.5);
         // Must come before reseal, because the body text contains the candidate's fingerprint.
         refingerprint(candidate(r, 0));
         reseal(r);
       },
       {"best.highest"},
       {"best.highest", "replay"}},
      {"best that differs from its entry",
       0,
       [](Value& r) {
         // Changes only the copy in bestCandidate. The entry at position 14 keeps its score, so
         // the two no longer agree.
         member(member(receipt_of(r), "bestCandidate"), "qualityScore") = Value::number(3.5);
         reseal(r);
       },
       {"best.entry"},
       {"best.entry", "replay"}},
      {"dropped candidate, counts adjusted",
       0,
       [](Value& r) {
         // The receipt now agrees with itself: 33 candidates from 0 up to 33. It still fails
         // because the verifier compares it with slice 0's fixed range of 34. The diagnostics stay
         // valid, so the rate is also judged by the slice's fixed count and not by the receipt's.
         Value& receipt = receipt_of(r);
         member(receipt, "candidates").as_array().pop_back();
         member(receipt, "candidatesEvaluated") = Value::unsigned_int(33);
         member(member(receipt, "candidateRange"), "candidateCount") = Value::unsigned_int(33);
         member(member(receipt, "candidateRange"), "endExclusive") = Value::unsigned_int(33);
         reseal(r);
       },
       {"body.range", "body.count", "candidates.order"},
       {"body.range", "body.count", "candidates.order", "replay"}},
      {"slice relabelled",
       0,
       [](Value& r) {
         // Index, id and fingerprint all become slice 1's, so the label is coherent and only the
         // contents give it away. The rate shows it too: 34 candidates in 2 ms make 17000 per
         // second, while slice 1's 33 would make 16500.
         Value& receipt = receipt_of(r);
         member(receipt, "sliceIndex") = Value::unsigned_int(1);
         member(receipt, "sliceId") = pinned::kSliceTable[1].id;
         member(receipt, "sliceFingerprintSha256") = pinned::kSliceTable[1].digest;
         reseal(r);
       },
       // Slice 1 has 33 candidates from 34 on: the range, the counts, the
       // indices and the rate of 34 candidates in 2 ms are all wrong for it.
       {"body.range", "body.count", "candidates.order", "diagnostics"},
       {"body.range", "body.count", "candidates.order", "diagnostics", "replay"}},
      {"changed constant",
       1,
       [](Value& r) {
         // The replacement has the 64 characters of a SHA-256 text, so it is refused for its value
         // and not for its length.
         member(receipt_of(r), "datasetFingerprintSha256") = std::string(64, 'a');
         reseal(r);
       },
       {"body.constants"},
       {"body.constants", "replay"}},
      {"changed training fingerprint",
       1,
       [](Value& r) {
         member(receipt_of(r), "trainingFingerprintSha256") = std::string(64, 'b');
         reseal(r);
       },
       {"body.training"},
       {"body.training", "replay"}},
      {"non-zero effects in the receipt",
       2,
       [](Value& r) {
         // These effects lie inside the receipt's body, so the receipt needs a new seal and replay
         // sees the difference. The next row changes the response's own effects, which lie outside
         // the body: it needs no reseal and replay does not object.
         member(member(receipt_of(r), "effects"), "publishes") = true;
         reseal(r);
       },
       {"body.effects"},
       {"body.effects", "replay"}},
      {"non-zero effects in the response",
       2,
       [](Value& r) { member(member(r, "effects"), "writesLedger") = true; },
       {"response.effects"},
       {"response.effects"}},
      {"replay marked unreconciled",
       0,
       [](Value& r) {
         // Only the flag is changed. The metrics beside it still equal the best's, so the flag is
         // checked for itself.
         member(member(receipt_of(r), "cpuReplay"), "reconciled") = false;
         reseal(r);
       },
       {"cpuReplay.reconciled"},
       {"cpuReplay.reconciled", "replay"}},
      {"replay of another authority",
       0,
       [](Value& r) {
         member(member(receipt_of(r), "cpuReplay"), "authority") = "gpu";
         reseal(r);
       },
       {"cpuReplay.authority"},
       {"cpuReplay.authority", "replay"}},
      {"replay metrics not the best's",
       0,
       [](Value& r) {
         // Changes the replay's copy of the metrics and leaves the best's alone, so the two
         // disagree although the receipt is correctly sealed.
         member(member(member(receipt_of(r), "cpuReplay"), "metrics"), "closedTrades") =
             Value::unsigned_int(1);
         reseal(r);
       },
       {"cpuReplay.metrics"},
       {"cpuReplay.metrics", "replay"}},
      {"params of another candidate",
       1,
       [](Value& r) {
         // The parameters are a neighbour's, so they are well formed and belong to the sweep, but
         // not to this global index.
         Value& first = candidate(r, 0);
         member(first, "params") = candidate(r, 1).as_object().at("params");
         // The fingerprint is renewed to fit the borrowed parameters. Otherwise
         // candidate.fingerprint would fail as well.
         refingerprint(first);
         reseal(r);
       },
       {"candidate.params"},
       {"candidate.params", "replay"}},
      {"a sixth member of a candidate",
       1,
       [](Value& r) {
         // The extra member is covered by a renewed fingerprint and seal, so only the rule on
         // which members a candidate may have can refuse it.
         member(candidate(r, 3), "note") = "x";
         refingerprint(candidate(r, 3));
         reseal(r);
       },
       {"candidate.members"},
       {"candidate.members", "replay"}},
      {"eligible for promotion",
       2,
       [](Value& r) {
         member(receipt_of(r), "promotionEligible") = true;
         reseal(r);
       },
       {"body.eligibility"},
       {"body.eligibility", "replay"}},
      {"another backend",
       2,
       [](Value& r) {
         member(member(receipt_of(r), "backend"), "kind") = "cuda";
         reseal(r);
       },
       {"body.backend"},
       {"body.backend", "replay"}},
      {"response not ok",
       2,
       [](Value& r) { member(r, "ok") = false; },
       {"response.ok"},
       {"response.ok"}},
      {"a seventh response member",
       2,
       [](Value& r) { member(r, "note") = "x"; },
       {"response.members"},
       {"response.members"}},
      {"a rate that breaks the rate rule",
       2,
       [](Value& r) {
         // The diagnostics are not part of the receipt's body, so this row needs no reseal and
         // replay adds no failure of its own.
         member(member(r, "diagnostics"), "candidatesPerSecond") = Value::number(16500.5);
       },
       {"diagnostics"},
       {"diagnostics"}},
      {"an elapsed time that is a double",
       2,
       [](Value& r) { member(member(r, "diagnostics"), "elapsedMs") = Value::number(2.0); },
       {"diagnostics"},
       {"diagnostics"}},
      // Consistent forgeries: numbers changed and every hash recomputed.
      // Only the re-execution sees them.
      {"best's metrics changed, every hash recomputed",
       0,
       [](Value& r) {
         // The best's metrics stand in three places: its entry at position 14, bestCandidate and
         // the CPU replay. All three must be changed alike, or best.entry or cpuReplay.metrics
         // would give the forgery away without replay.
         Value& receipt = receipt_of(r);
         for (Value* record : {&candidate(r, 14), &member(receipt, "bestCandidate")}) {
           member(member(*record, "trainingMetrics"), "equityFinal") = Value::number(12000.0);
           // Each of the two records carries its own fingerprint, so both are renewed before the
           // receipt is sealed.
           refingerprint(*record);
         }
         member(member(member(receipt, "cpuReplay"), "metrics"), "equityFinal") =
             Value::number(12000.0);
         reseal(r);
       },
       {},
       {"replay"}},
      {"a score lowered, every hash recomputed",
       1,
       [](Value& r) {
         // The score is lowered and not raised, so the named best stays the highest and the
         // forgery remains consistent.
         member(candidate(r, 5), "qualityScore") = Value::number(-50.0);
         refingerprint(candidate(r, 5));
         reseal(r);
       },
       {},
       {"replay"}},
  };
  return table;
}

TEST(Verify, RejectsEachTamperedResponseByItsCheck) {
  for (const Tamper& tamper : tampers()) {
    SCOPED_TRACE(tamper.name);
    // A fresh copy for each row, so one row's change cannot reach the next.
    Value response = golden_response(tamper.slice);
    tamper.change(response);
    const std::string text = text_of(response);
    const auto plain = torvo_round::verify_response(text);
    EXPECT_EQ(checks_of(plain), tamper.checks) << describe(plain);
    // The same text goes through both ways. The difference between the two sets shows which
    // changes touch the body: there "replay" joins the other checks, or is the only one to fail.
    const auto replayed = torvo_round::verify_response(text, {true});
    EXPECT_EQ(checks_of(replayed), tamper.replay_checks) << describe(replayed);
  }
}

TEST(Verify, ReplayNamesTheFirstDifferingMemberAndGlobalIndex) {
  Value scored = golden_response(1);
  member(candidate(scored, 5), "qualityScore") = Value::number(-50.0);
  refingerprint(candidate(scored, 5));
  reseal(scored);
  auto verdict = torvo_round::verify_response(text_of(scored), {true});
  // Must hold before the first failure is read below.
  ASSERT_EQ(verdict.failures.size(), 1u) << describe(verdict);
  // The global index is the slice's start plus the position: slice 1 starts at 34, so position 5
  // is 39.
  EXPECT_EQ(verdict.failures[0].detail,
            "the receipt body differs from the re-executed slice 1: first at member "
            "\"candidates\", global index 39");

  // The candidate list stays as it was, so the first difference is in bestCandidate itself. That
  // is a single record, and the message ends without a global index.
  Value best = golden_response(0);
  member(member(member(receipt_of(best), "bestCandidate"), "trainingMetrics"), "equityFinal") =
      Value::number(1.0);
  reseal(best);
  verdict = torvo_round::verify_response(text_of(best), {true});
  ASSERT_TRUE(verdict.failed("replay"));
  // This change fails other checks beside replay, so the replay failure is looked up by name
  // instead of by position.
  EXPECT_NE(std::find_if(verdict.failures.begin(), verdict.failures.end(),
                         [](const auto& f) {
                           return f.check == "replay" &&
                                  f.detail.ends_with("first at member \"bestCandidate\"");
                         }),
            verdict.failures.end())
      << describe(verdict);
}

TEST(Verify, ReportsEveryFailedCheckNotOnlyTheFirst) {
  Value response = golden_response(0);
  member(receipt_of(response), "promotionEligible") = true;
  member(member(receipt_of(response), "cpuReplay"), "reconciled") = false;
  // Position 2 is not the best, so the new score leaves the choice of the best alone and only the
  // stale fingerprint is at fault.
  member(candidate(response, 2), "qualityScore") = Value::number(0.0);  // fingerprint left stale
  reseal(response);
  // Set after reseal, which would otherwise replace it with the right id.
  member(receipt_of(response), "executionId") = "TGSX-X";
  const auto verdict = torvo_round::verify_response(text_of(response));
  // Four separate faults must give four checks. A verifier that stopped at the first failure would
  // report a smaller set.
  EXPECT_EQ(checks_of(verdict),
            (std::set<std::string>{"body.eligibility", "cpuReplay.reconciled",
                                   "candidate.fingerprint", "receipt.executionId"}))
      << describe(verdict);
}

TEST(Verify, HostileInputFailsCleanly) {
  struct Case {
    const char* name;
    // Held as raw bytes, since several cases are not JSON or not even valid UTF-8: in one of them
    // the byte C3 opens a two-byte sequence and 28 cannot continue it.
    std::string bytes;
    const char* check;
  };
  // The sizes are chosen to strain a parser: 100000 nested arrays would exhaust the stack of one
  // that recurses without limit, and the blank input is one byte over the bound, so it must be
  // refused for its size and not for its contents.
  const std::vector<Case> cases = {
      {"empty", "", "json"},
      {"not an object", "[1,2,3]", "response.members"},
      {"invalid UTF-8", "{\"ok\":\"\xC3\x28\"}", "utf8"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), "json"},
      {"huge number", "{\"ok\":1" + std::string(5000, '0') + "e99999}", "json"},
      {"over the size bound", std::string(torvo_round::kMaxResponseBytes + 1, ' '), "size"},
      {"a body text that is not JSON",
       R"({"diagnostics":{},"effects":{},"ok":true,"receipt":{},"receiptCanonicalBodyJson":"{","schema":""})",
       "body.canonical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs with replay as well, because such input must be refused in the same way when a
    // re-execution is asked for.
    for (bool replay : {false, true}) {
      const auto verdict = torvo_round::verify_response(c.bytes, {replay});
      EXPECT_FALSE(verdict.ok());
      // Only the named check is required, since input like an array in place of an object may
      // break several rules.
      EXPECT_TRUE(verdict.failed(c.check)) << describe(verdict);
    }
  }
}

// The best is the one the runner picks: the first candidate until a later
// one scores strictly higher. So a null first score stays the best, a later
// null never wins, and of two equal top scores the earlier is the best.
// Slice 0's highest score is at position 14 (3.208).
TEST(Verify, TheBestIsTheRunnersPick) {
  // Copies the top score out of a temporary response, so the value must be held and not a
  // reference. The cases with equal scores need exactly this number at a second position.
  const Value top = golden_response(0)
                        .as_object()
                        .at("receipt")
                        .find("candidates")
                        ->as_array()[14]
                        .as_object()
                        .at("qualityScore");
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    // The position to name as the best, which may be right or wrong for the scores of the case.
    std::size_t marked;
    // Empty when the marked candidate is the rightful best and the response must be accepted.
    std::set<std::string> checks;
  };
  // 34 is the number of candidates in slice 0, so no number is left that could win.
  const auto all_null = [](Value& r) {
    for (std::size_t i = 0; i < 34; ++i) set_score(r, i, Value());
  };
  const std::vector<Case> cases = {
      {"the golden response", [](Value&) {}, 14, {}},
      {"a first null marked best", [](Value& r) { set_score(r, 0, Value()); }, 0, {}},
      {"a first null, the highest number marked best",
       [](Value& r) { set_score(r, 0, Value()); },
       14,
       {"best.highest"}},
      {"a later null, the highest number marked best",
       [](Value& r) { set_score(r, 5, Value()); },
       14,
       {}},
      {"a later null marked best", [](Value& r) { set_score(r, 5, Value()); }, 5, {"best.highest"}},
      {"two equal top scores, the earlier marked best",
       [&](Value& r) { set_score(r, 20, top); },
       14,
       {}},
      {"two equal top scores, the later marked best",
       [&](Value& r) { set_score(r, 20, top); },
       20,
       {"best.highest"}},
      {"every score null, the first marked best", all_null, 0, {}},
      {"every score null, another marked best", all_null, 3, {"best.highest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value response = golden_response(0);
    c.change(response);
    // Comes after the scores are changed, so that the best named in the receipt carries its
    // entry's new score. Otherwise best.entry would fail as well.
    mark_best(response, c.marked);
    // Verified without replay, since altered scores could not match a re-execution and each
    // changed case would fail for that reason alone.
    const auto verdict = torvo_round::verify_response(text_of(response));
    EXPECT_EQ(checks_of(verdict), c.checks) << describe(verdict);
  }
}

// Slice 0 evaluated candidate by candidate as the runner's evaluation does,
// the first score replaced by NaN when `first_null` (the runner writes a
// non-finite score as null), and written by the runner's own receipt code.
// The best is the runner's pick, or the candidate at `marked`.
std::string runner_response(bool first_null, std::optional<std::size_t> marked = {}) {
  // The results on the way are dereferenced unchecked. That holds because slice 0's pinned request
  // and the pinned contract are valid, so this helper must not be given other input.
  const auto request = slice_runner::parse_request(torvo_round::pinned_request_text(0));
  const auto selection = slice_runner::validate_slice(*request);
  const auto training = slice_runner::load_training_fixture();
  const auto plan = slice_runner::parse_contract(selection->contract);
  const auto candidates = lorvic::build_param_sweep_candidate_range(
      *plan, pinned::kCandidateUniverseSize, selection->start, selection->end);
  // The request holds the fee as a whole number, while the backtest takes a double.
  const double fee =
      static_cast<double>(request->pointer("/workload/executionContract/feeBps")->as_unsigned());
  // The benchmark is the same for the whole slice, so it is computed once from the training bars.
  const double benchmark = lorvic::benchmark_return_pct(training->bars);

  slice_runner::EvaluationResult evaluation;
  // Keeps each candidate as a possible best and not just the leader, so that `marked` can name any
  // position, even one the runner would not pick.
  std::vector<slice_runner::BestSelection> offered;
  lorvic::BestCandidate best;
  for (const lorvic::SweepCandidate& c : *candidates) {
    lorvic::BacktestRequest backtest{lorvic::apply_sweep_params_to_plan(*plan, c.params),
                                     training->bars, fee, false};
    auto metrics = lorvic::run_cpu_reference(backtest);
    double score = lorvic::strategy_quality_score_v2_for_metrics(*metrics, benchmark);
    // offered is still empty only for the first candidate, so exactly one score is replaced.
    if (first_null && offered.empty()) score = std::numeric_limits<double>::quiet_NaN();
    // Built after the score is replaced, so the record's text and its fingerprint both cover the
    // null.
    slice_runner::CandidateRecord record =
        slice_runner::candidate_record(c.index, c.params, score, *metrics);
    evaluation.candidate_records.push_back(record.text);
    // The last field is the candidate's position: the size is read before the push, so the first
    // entry gets 0.
    offered.push_back({c.index, c.params, *metrics, score, record.fingerprint, offered.size()});
    // Scores are offered in the same order as the entries of `offered`, so best.index() can be
    // used directly as an index into it.
    best.offer(score);
  }
  // best.index() is dereferenced even when `marked` is given, because value_or evaluates its
  // argument first. The loop must therefore have offered at least one candidate.
  evaluation.best = offered[marked.value_or(*best.index())];
  // The replay's metrics are copied from the chosen best, so the two agree whichever candidate is
  // marked.
  evaluation.replay_metrics = evaluation.best.metrics;
  evaluation.metrics_fingerprint =
      canonical_json::sha256_value(lorvic::to_json(evaluation.best.metrics));
  evaluation.candidate_count = offered.size();
  // A fixed time in place of a measured one, so the text is the same on each run. The rate must
  // follow from it: 34 candidates in 2 ms give 34 * 1000 / 2 = 17000 per second.
  evaluation.elapsed_ms = 2;
  evaluation.candidates_per_second = static_cast<double>(offered.size()) * 1000.0 / 2.0;
  // The response is built without its final line feed, which the verifier requires.
  return *slice_runner::build_slice_response(*selection, *training, std::move(evaluation)) + "\n";
}

// A genuine-form response whose first candidate scores null is accepted
// exactly when it names the candidate the runner's rule picks (the first).
TEST(Verify, AcceptsTheRunnersResponseWhenTheFirstScoreIsNull) {
  // The same code with the scores as they are writes the golden receipt.
  Value as_is = *canonical_json::parse(runner_response(false));
  // The golden receipt file has no diagnostics, so they are taken out before comparing.
  as_is.as_object().erase("diagnostics");
  // Compared inside EXPECT_TRUE, so a mismatch does not print two whole responses.
  EXPECT_TRUE(canonical_json::to_text(as_is) + "\n" ==
              test_support::read_file(std::string(GOLDEN_RECEIPTS_DIR) + "/receipt-slice-0.json"));

  // Built without a marked position, so the runner's rule chooses. It stays with the first
  // candidate, because no number counts as higher than a leading null.
  const std::string picked = runner_response(true);
  auto verdict = torvo_round::verify_response(picked);
  EXPECT_TRUE(verdict.ok()) << describe(verdict);
  Value response = *canonical_json::parse(picked);
  EXPECT_EQ(*receipt_of(response).pointer("/bestCandidate/globalIndex"), Value::unsigned_int(0));
  // A default Value is JSON null. This proves that the NaN reached the response as null and the
  // case tests what it claims to.
  EXPECT_EQ(*candidate(response, 0).find("qualityScore"), Value());

  // Position 14 has the highest number, and a plain maximum that skipped nulls would choose it.
  // The verifier must refuse it because the runner would not.
  verdict = torvo_round::verify_response(runner_response(true, 14));
  EXPECT_EQ(checks_of(verdict), std::set<std::string>{"best.highest"}) << describe(verdict);
}

// ---- canonical bytes and unique member names

// Another spelling of the same values is refused by the check "canonical"
// (and by nothing else: it reads as the genuine response), naming the first
// byte where it departs; a repeated member name is refused at parse time by
// "json", naming the member and where it was repeated. Each form is built
// from slice 0's golden response, whose genuine bytes are accepted.
TEST(Verify, OnlyTheCanonicalBytesAndUniqueMemberNamesAreAccepted) {
  const Value golden = golden_response(0);
  const std::string genuine = text_of(golden);
  // The forms below are edits of these bytes, so their refusal means something only if the bytes
  // themselves are accepted.
  ASSERT_TRUE(torvo_round::verify_response(genuine).ok());
  const std::string reordered = test_support::reordered(golden);
  // The response without its final line feed. Its size is therefore the offset at which a wrong
  // line ending first shows.
  const std::string body = genuine.substr(0, genuine.size() - 1);
  // "qualityScore": with its quotes and colon is 15 characters long, so this is the offset of the
  // 3 in 3.208.
  const std::size_t score = genuine.find("\"qualityScore\":3.208,") + 15;
  // The offset of the opening quote of "ok". Writing the letter o as an escape therefore first
  // differs one byte further on.
  const std::size_t ok = genuine.find("\"ok\":true");

  struct Case {
    const char* name;
    std::string bytes;
    const char* check;
    std::string detail;  // the failure's detail, or what it starts with when it ends in "..."
  };
  // The common start of the detail for the check "canonical"; each case adds the offset.
  const std::string differ =
      "the bytes are not the response's canonical text and one line "
      "feed; they first differ at byte offset ";
  // The offsets follow from the edits. 3.2080 shares its first five characters with 3.208 and so
  // differs at score + 5, while 3208e-3 shares only the 3 and differs at score + 1. For the
  // repeated "ok", the inserted "ok":false, is 11 characters long, so the second name opens at
  // column ok + 12, counted from 1, and closes at column ok + 15, the one reported.
  const std::vector<Case> cases = {
      {"pretty-printed", pretty(golden) + "\n", "canonical", differ + "1"},
      {"keys in another order", reordered, "canonical", differ + "2"},
      {"a space after a colon", edited(genuine, "\":{", "\": {"), "canonical",
       differ + std::to_string(genuine.find("\":{") + 2)},
      {"a leading space", " " + genuine, "canonical", differ + "0"},
      {"a letter as \\u006f", edited(genuine, "\"ok\":true", "\"\\u006fk\":true"), "canonical",
       differ + std::to_string(ok + 1)},
      {"3.2080 for 3.208", edited(genuine, "\"qualityScore\":3.208,", "\"qualityScore\":3.2080,"),
       "canonical", differ + std::to_string(score + 5)},
      {"3208e-3 for 3.208", edited(genuine, "\"qualityScore\":3.208,", "\"qualityScore\":3208e-3,"),
       "canonical", differ + std::to_string(score + 1)},
      {"CRLF", body + "\r\n", "canonical", differ + std::to_string(body.size())},
      {"no final line feed", body, "canonical", differ + std::to_string(body.size())},
      {"two final line feeds", genuine + "\n", "canonical",
       differ + std::to_string(genuine.size())},
      {"ok false, then ok true", edited(genuine, "\"ok\":true", "", "\"ok\":false,"), "json",
       "response has a duplicate member \"ok\" at line 1 column " + std::to_string(ok + 15)},
      {"the best's score twice",
       edited(genuine, "\"qualityScore\":3.208,", "", "\"qualityScore\":99.0,"), "json",
       "response has a duplicate member \"qualityScore\" at line 1 column ..."},
      {"an effect taken, then not",
       edited(genuine, "\"createsRun\":false", "", "\"createsRun\":true,"), "json",
       "response has a duplicate member \"createsRun\" at line 1 column ..."},
      {"the execution id twice",
       edited(genuine, "\"executionId\":", "", "\"executionId\":\"TGSX-00000000000000000000\","),
       "json", "response has a duplicate member \"executionId\" at line 1 column ..."},
      {"the schema twice",
       edited(genuine, "\"schema\":\"vantrel.torvo_grid_slice_cli", "", "\"schema\":\"x\","),
       "json", "response has a duplicate member \"schema\" at line 1 column ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the table itself: an edit that left the text unchanged would test nothing.
    ASSERT_NE(c.bytes, genuine);
    for (bool replay : {false, true}) {
      const auto verdict = torvo_round::verify_response(c.bytes, {replay});
      // An assertion and not an expectation, because the next line reads the first failure. With
      // replay on, the set must still hold the one check: the values are genuine and only their
      // spelling is refused.
      ASSERT_EQ(checks_of(verdict), std::set<std::string>{c.check}) << describe(verdict);
      const std::string& detail = verdict.failures[0].detail;
      // A detail ending in "..." is a prefix: the three dots are cut off and the rest must open
      // the message, which leaves the column free. Other details must match in full.
      if (c.detail.ends_with("...")) {
        EXPECT_TRUE(detail.starts_with(c.detail.substr(0, c.detail.size() - 3))) << detail;
      } else {
        EXPECT_EQ(detail, c.detail);
      }
    }
  }
}

}  // namespace
