// The holdout verdict: the golden round's verdict, its warm-up, the table of
// tampered verdicts each refused by its named check, round results that get
// no verdict, and the holdout metrics against `lorvic backtest`.
#include "torvo_round/verdict.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "canonical_json/seal.h"
#include "golden_responses.h"
#include "lorvic_cuda_engine/bar_json.h"
#include "lorvic_cuda_engine/conditions.h"
#include "lorvic_cuda_engine/parser.h"
#include "lorvic_cuda_engine/sweep.h"
#include "lorvic_cuda_engine/training_market_profile.h"
#include "pinned/market_fixture_blob.h"
#include "test_support/temp_dir.h"
#include "torvo_round/merge.h"
#include "torvo_round/wire.h"

namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;
using torvo_test::golden_round;
using torvo_test::member;

// The committed file ends with one line feed. The text from build_verdict has none, so a
// comparison of the two adds "\n" to the built text first.
std::string golden_verdict() { return test_support::read_file(VERDICT_PATH_GOLDEN); }
// The parse result is dereferenced unchecked, so this is only for text already known to be valid
// JSON, such as the golden files. Input that may be malformed goes to the verifier as raw bytes
// instead.
Value parsed(const std::string& text) { return *canonical_json::parse(text); }

// Gives one "check: detail" line per failure, streamed into the assertions so that a red test says
// which checks fired and why.
std::string joined(const std::vector<torvo_round::Failure>& failures) {
  std::string out;
  for (const auto& f : failures) out += f.check + ": " + f.detail + "\n";
  return out;
}

// A set drops order and repeats. Comparing it with a one-element set therefore demands that no
// other check failed, while the same check may have failed more than once.
std::set<std::string> checks_of(const std::vector<torvo_round::Failure>& failures) {
  std::set<std::string> checks;
  for (const auto& f : failures) checks.insert(f.check);
  return checks;
}

// Seals a document again as its writer would, under its own seal members.
void reseal(Value& document, std::string_view fingerprint_member, std::string_view id_member,
            std::string_view prefix) {
  // Both seal members are named to the hash so that their present values do not count. The
  // document still carries its old fingerprint and id at this point, and a fingerprint could not
  // cover itself.
  const std::string fingerprint =
      canonical_json::seal_fingerprint(document, {fingerprint_member, id_member});
  // The fingerprint is stored first and the id derived from that same string, so the two agree
  // whatever was changed in the document before.
  member(document, std::string(fingerprint_member)) = fingerprint;
  member(document, std::string(id_member)) = canonical_json::identifier_from(prefix, fingerprint);
}
// Has to run after the last change to the verdict. A change made later leaves the fingerprint
// stale, and verdict.fingerprint then fails beside the check a test aims at.
void reseal_verdict(Value& v) {
  reseal(v, torvo_round::kVerdictFingerprintMember, torvo_round::kVerdictIdMember,
         torvo_round::kVerdictIdPrefix);
}
// The same for a round result, with its own member names and id prefix. It repairs the seal only:
// evidence inside the round that no longer agrees stays wrong, which the round.evidence cases rely
// on.
void reseal_round(Value& r) {
  reseal(r, torvo_round::kRoundResultFingerprintMember, torvo_round::kRoundResultIdMember,
         torvo_round::kRoundResultIdPrefix);
}

// The whole series, training and holdout together. The result is dereferenced unchecked, and the
// tests index it up to bar 999, so it must hold 1000 bars.
std::vector<lorvic::Bar> fixture_bars() {
  return *lorvic::bars_from_json_text(pinned::market_fixture_text());
}

TEST(Verdict, TheGoldenRoundGivesTheCommittedVerdictOnEveryRun) {
  // The second pass catches a result that depends on anything left over from the first, such as a
  // cache or a counter.
  for (int run = 0; run < 2; ++run) {
    auto verdict = torvo_round::build_verdict(golden_round());
    ASSERT_TRUE(verdict.has_value()) << joined(verdict.error());
    EXPECT_EQ(*verdict + "\n", golden_verdict());
  }
  // The id is also written out here, so replacing the golden file alone does not pass unnoticed:
  // this line and the round id below must be changed with it.
  EXPECT_EQ(*parsed(golden_verdict()).find("verdictId"), Value("TGVX-1DA38F1702E1E3F44335"));
  const Value round = parsed(golden_round());
  // The cast gives both list elements the type const Value*. A bare nullptr beside &round would
  // leave the loop's list without one deducible type. Null means that no round result is given.
  for (const Value* chained : {static_cast<const Value*>(nullptr), &round}) {
    for (bool replay : {false, true}) {
      const auto report = torvo_round::verify_verdict(golden_verdict(), chained, replay);
      EXPECT_TRUE(report.ok()) << joined(report.failures);
      // The round's id is reported even when no round result was passed, so it is taken from the
      // verdict itself.
      EXPECT_EQ(report.round_result_id, "TGRX-1FD49DE5BDF74C5632E2");
    }
  }
}

// What the verdict states, recomputed here from the round result, the
// fixture and the seal rule, apart from the verdict's own code.
TEST(Verdict, ChainedToTheRoundsBestOnTheHoldoutWithOnlyTheHoldoutOpened) {
  const Value verdict = parsed(golden_verdict());
  const Value round = parsed(golden_round());
  // The member names are spelled out here instead of using the constants that reseal_verdict
  // passes, so a changed constant shows up as a mismatch.
  EXPECT_EQ(
      *verdict.find("verdictFingerprintSha256"),
      Value(canonical_json::seal_fingerprint(verdict, {"verdictFingerprintSha256", "verdictId"})));
  // This is the link of the chain: the verdict repeats the round's fingerprint, so altering and
  // resealing the round breaks the match.
  EXPECT_EQ(*verdict.find("roundResultFingerprintSha256"),
            *round.find("roundResultFingerprintSha256"));
  const Value& best = *round.find("bestCandidate");
  EXPECT_EQ(*verdict.pointer("/candidate/globalIndex"), *best.find("globalIndex"));
  EXPECT_EQ(*verdict.pointer("/candidate/params"), *best.find("params"));
  // The round's qualityScore appears in the verdict as trainingQualityScore, which keeps it apart
  // from the verdict's own holdoutQualityScore.
  EXPECT_EQ(*verdict.pointer("/candidate/trainingQualityScore"), *best.find("qualityScore"));

  const std::vector<lorvic::Bar> bars = fixture_bars();
  // Stops the test here if the fixture is shorter, because subspan(800) on a span of fewer than
  // 800 bars is undefined behaviour.
  ASSERT_EQ(bars.size(), 1000u);
  // The fingerprint covers bars 800 to 999, the 200 holdout bars. The 55 warm-up bars are read too
  // but stay outside it.
  EXPECT_EQ(*verdict.pointer("/holdout/fingerprintSha256"),
            Value(lorvic::fingerprint_market_bars(std::span(bars).subspan(800))));
  EXPECT_EQ(*verdict.pointer("/holdout/warmUpBars"), Value::unsigned_int(55));
  // 255 bars read; every trade opens at or after request bar 55, bar 800.
  EXPECT_EQ(*verdict.pointer("/holdoutMetrics/bars_processed"), Value::unsigned_int(255));
  const Array& trades = verdict.pointer("/holdoutMetrics/trade_log")->as_array();
  // Without this an empty trade log would let the loop below pass without looking at a single
  // trade.
  ASSERT_FALSE(trades.empty());
  for (const Value& trade : trades) EXPECT_GE(trade.find("entry_index")->as_unsigned(), 55u);

  // Starts from all effects false and turns on the single one a verdict may have. Comparing the
  // whole object then also catches an added effect or another one set to true.
  Value effects = canonical_json::zero_effects();
  member(effects, "opensHoldout") = true;
  EXPECT_EQ(*verdict.find("effects"), effects);
}

// The warm-up is long enough: with the 55 bars before bar 800, the best's
// entry and signal-exit decisions on every holdout bar are those the whole
// series gives, so nothing it reads is cut short by the warm-up.
TEST(Verdict, TheWarmUpGivesEveryHoldoutDecisionOfTheWholeSeries) {
  const std::vector<lorvic::Bar> bars = fixture_bars();
  auto read = torvo_round::holdout_read_bars();
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 255u);
  auto plan = lorvic::parse_lorvic_plan(
      test_support::read_file(std::filesystem::path(PINNED_SOURCE_DIR) / "contract.lorvic"));
  ASSERT_TRUE(plan.has_value());
  // The range is half open, so 42 to 43 out of 100 candidates yields one, read below as at(0). The
  // index is written by hand and not taken from the golden round: if that round's best changes,
  // this must change too.
  auto best = lorvic::build_param_sweep_candidate_range(*plan, 100, 42, 43);
  ASSERT_TRUE(best.has_value());
  // The plan from the contract holds the unswept settings. The candidate's own parameters have to
  // be applied before its conditions are evaluated.
  const lorvic::LorvicPlan candidate =
      lorvic::apply_sweep_params_to_plan(*plan, best->at(0).params);
  std::size_t entries = 0;
  for (std::size_t bar = 800; bar < 1000; ++bar) {
    // Maps a bar of the series to its place in the 255 bars read, which begin at bar 745: bar 800
    // is at 55 and bar 999 at 254.
    const std::size_t at = bar - 745;
    // The decision on the full series is the reference. It can look back past bar 745, which the
    // shortened read cannot.
    const bool enter = lorvic::should_enter(candidate.entry_conditions, bars, bar);
    EXPECT_EQ(lorvic::should_enter(candidate.entry_conditions, *read, at), enter) << bar;
    EXPECT_EQ(lorvic::should_exit_on_signal(candidate.entry_conditions, *read, at),
              lorvic::should_exit_on_signal(candidate.entry_conditions, bars, bar))
        << bar;
    // Counts the bars with an entry so that the check after the loop can rule out an empty
    // agreement, where both sides merely say no on every bar.
    entries += enter ? 1 : 0;
  }
  EXPECT_GT(entries, 0u);
}

// One row of the table: an edit to a parsed copy of the golden verdict, how to verify the result,
// and the check expected to fail.
struct Tampering {
  std::string name;
  std::function<void(Value&)> change;
  // True recomputes the seal after the change, so the seal checks pass and cannot hide the check
  // aimed at. The rows that test the seal itself leave it false.
  bool reseal;
  // True re-executes the holdout backtest. Only the row with consistently forged metrics needs it.
  bool replay;
  std::string check;  // the one check that refuses it
};

TEST(Verdict, EveryTamperedVerdictIsRefusedByItsNamedCheck) {
  // Kept as a local for the whole test: other_best points into it, and the table's lambdas hold a
  // reference to that.
  const Value slice0 = torvo_test::golden_response(0);
  const Value& other_best = *slice0.pointer("/receipt/bestCandidate");
  const std::vector<Tampering> table = {
      {"metrics changed and resealed",
       [](Value& v) {
         // The metrics and their fingerprint are changed together, so the verdict agrees with
         // itself and its seal. Running the backtest again is what shows the figure to be wrong.
         member(member(v, "holdoutMetrics"), "equity_final") = Value::number(10204.86);
         member(v, "holdoutMetricsFingerprintSha256") =
             canonical_json::sha256_value(*v.find("holdoutMetrics"));
       },
       true, true, "replay"},
      {"metrics changed, their fingerprint left",
       [](Value& v) { member(member(v, "holdoutMetrics"), "equity_final") = Value::number(1.0); },
       true, false, "verdict.metrics"},
      {"score raised", [](Value& v) { member(v, "holdoutQualityScore") = Value::number(9.0); },
       true, false, "verdict.score"},
      {"benchmark lowered",
       [](Value& v) { member(v, "holdoutBenchmarkReturnPct") = Value::number(0.0); }, true, false,
       "verdict.score"},
      {"another candidate",
       [&](Value& v) {
         // All four members are copied from one real candidate, so the record is coherent in
         // itself. What is wrong is the choice: it is slice 0's best and not the round's. No round
         // result is passed for this row, so the refusal does not depend on one.
         Value& c = member(v, "candidate");
         member(c, "globalIndex") = *other_best.find("globalIndex");
         member(c, "params") = *other_best.find("params");
         member(c, "candidateFingerprintSha256") = *other_best.find("candidateFingerprintSha256");
         member(c, "trainingQualityScore") = *other_best.find("qualityScore");
       },
       true, false, "verdict.candidate"},
      {"another round",
       [](Value& v) {
         // The fingerprint and the id are replaced as a pair, so neither still points at the
         // golden round.
         member(v, "roundResultFingerprintSha256") = std::string(64, 'a');
         member(v, "roundResultId") = "TGRX-AAAAAAAAAAAAAAAAAAAA";
       },
       true, false, "verdict.round"},
      {"another fee",
       [](Value& v) { member(member(v, "execution"), "feeBps") = Value::number(0.0); }, true, false,
       "verdict.execution"},
      {"effects: publishes", [](Value& v) { member(member(v, "effects"), "publishes") = true; },
       true, false, "verdict.effects"},
      {"effects: the holdout not opened",
       [](Value& v) { member(member(v, "effects"), "opensHoldout") = false; }, true, false,
       "verdict.effects"},
      {"range starts a bar early",
       [](Value& v) { member(member(v, "holdout"), "startInclusive") = Value::unsigned_int(799); },
       true, false, "verdict.range"},
      {"a shorter warm-up",
       [](Value& v) { member(member(v, "holdout"), "warmUpBars") = Value::unsigned_int(30); }, true,
       false, "verdict.range"},
      {"other holdout bars",
       [](Value& v) { member(member(v, "holdout"), "fingerprintSha256") = std::string(64, '0'); },
       true, false, "verdict.holdout"},
      {"another schema", [](Value& v) { member(v, "schema") = "vantrel.other.v1"; }, true, false,
       "verdict.schema"},
      {"a member added", [](Value& v) { member(v, "note") = "x"; }, true, false, "verdict.members"},
      {"changed after sealing",
       [](Value& v) {
         // The metrics fingerprint is brought up to date and the seal is not. That leaves
         // verdict.fingerprint as the one check to fail, not verdict.metrics.
         member(member(v, "holdoutMetrics"), "strategy_name") = "Another";
         member(v, "holdoutMetricsFingerprintSha256") =
             canonical_json::sha256_value(*v.find("holdoutMetrics"));
       },
       false, false, "verdict.fingerprint"},
      {"the id of another fingerprint",
       [](Value& v) { member(v, "verdictId") = "TGVX-00000000000000000000"; }, false, false,
       "verdict.verdictId"},
  };
  for (const Tampering& t : table) {
    SCOPED_TRACE(t.name);
    // A fresh copy for each row, so the changes do not pile up from one row to the next.
    Value v = parsed(golden_verdict());
    t.change(v);
    if (t.reseal) reseal_verdict(v);
    // Canonical text plus one line feed is the accepted form. Without the line feed the check
    // "canonical" would fail in each row as well.
    const auto report =
        torvo_round::verify_verdict(canonical_json::to_text(v) + "\n", nullptr, t.replay);
    // Equality and not mere membership: a row also fails when a second check objects, which would
    // mean the tampering was not confined to its aim.
    EXPECT_EQ(checks_of(report.failures), std::set<std::string>{t.check})
        << joined(report.failures);
  }
  // Only the re-executed backtest sees resealed metrics.
  Value forged = parsed(golden_verdict());
  // Reuses the first row by position, so the row with resealed metrics must stay first in the
  // table.
  table[0].change(forged);
  reseal_verdict(forged);
  // With the arguments left out there is no round and no replay, and the forged metrics pass.
  // Re-execution has to be asked for.
  EXPECT_TRUE(torvo_round::verify_verdict(canonical_json::to_text(forged) + "\n").ok());
  // Another spelling of the same verdict.
  Value same = parsed(golden_verdict());
  // The extra space before the line feed changes no value, so the refusal is about the bytes
  // alone.
  EXPECT_EQ(checks_of(torvo_round::verify_verdict(canonical_json::to_text(same) + " \n").failures),
            std::set<std::string>{"canonical"});
}

// Given the round result, the verdict must be the one it names and its
// candidate that round's best.
TEST(Verdict, AGivenRoundMustBeTheOneNamedWithTheVerdictsCandidateItsBest) {
  // Captured by reference in the second case, so it must outlive the table.
  const Value slice2 = torvo_test::golden_response(2);
  struct Case {
    std::string name;
    std::function<void(Value&)> change;
    std::string check;
  };
  const std::vector<Case> cases = {
      {"another round's seal", [](Value& r) { member(r, "roundId") = "TGSR-0"; }, "verdict.round"},
      {"another best",
       [&](Value& r) { member(r, "bestCandidate") = *slice2.pointer("/receipt/bestCandidate"); },
       "verdict.candidate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value round = parsed(golden_round());
    c.change(round);
    // Resealing gives the altered round a valid seal of its own, so it is refused for not matching
    // the verdict. It also gives the round a new fingerprint, which the golden verdict does not
    // name.
    reseal_round(round);
    const auto report = torvo_round::verify_verdict(golden_verdict(), &round);
    // Asks only that the named check failed. The round with another best also has another
    // fingerprint, so it can fail verdict.round as well.
    EXPECT_TRUE(report.failed(c.check)) << joined(report.failures);
    // ...and that round result itself fails the merge's checks.
    EXPECT_TRUE(torvo_round::check_round_result(canonical_json::to_text(round) + "\n")
                    .failed("round.evidence"));
  }
}

TEST(Verdict, ARoundResultFailingTheMergesChecksGetsNoVerdict) {
  const Value slice2 = torvo_test::golden_response(2);
  struct Case {
    std::string name;
    // A function returning raw bytes and not a parsed value, because some cases are not JSON at
    // all.
    std::function<std::string()> bytes;
    std::string check;
  };
  // Builds the bytes of an altered golden round. With reseal false the old seal stays in place,
  // which is what the cases on the fingerprint and the id need.
  const auto changed = [](const std::function<void(Value&)>& change, bool reseal) {
    Value round = parsed(golden_round());
    change(round);
    if (reseal) reseal_round(round);
    return canonical_json::to_text(round) + "\n";
  };
  const std::vector<Case> cases = {
      {"empty", [] { return std::string(); }, "json"},
      {"not UTF-8", [] { return std::string("\xff\n"); }, "utf8"},
      {"another spelling", [] { return golden_round() + "\n"; }, "canonical"},
      {"a repeated member", [] { return "{\"a\":1,\"a\":1}\n"; }, "json"},
      {"another schema", [&] { return changed([](Value& r) { member(r, "schema") = "x"; }, true); },
       "round.schema"},
      {"the seal broken",
       [&] { return changed([](Value& r) { member(r, "candidatesEvaluated") = 99u; }, false); },
       "round.fingerprint"},
      {"the id of another fingerprint",
       [&] { return changed([](Value& r) { member(r, "roundResultId") = "TGRX-1"; }, false); },
       "round.roundResultId"},
      {"another best, resealed",
       [&] {
         // Resealed so that the round gets past its fingerprint check and the replaced best is
         // caught by comparing it with the slices' evidence.
         return changed(
             [&](Value& r) {
               member(r, "bestCandidate") = *slice2.pointer("/receipt/bestCandidate");
             },
             true);
       },
       "round.evidence"},
      {"a slice's receipt of another run, resealed",
       [&] {
         return changed(
             [](Value& r) {
               // Only the first slice's execution id is replaced. The round's seal is recomputed
               // and holds, but the id no longer belongs to that slice's receipt.
               member(member(r, "slices").as_array()[0], "executionId") =
                   "TGSX-00000000000000000000";
             },
             true);
       },
       "round.evidence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = torvo_round::build_verdict(c.bytes());
    // Has to stop the case: error() may be called only on a result that holds no value.
    ASSERT_FALSE(verdict.has_value());
    // Membership is enough here, since broken input may trip further checks besides the named one.
    EXPECT_TRUE(checks_of(verdict.error()).contains(c.check)) << joined(verdict.error());
  }
}

// The holdout metrics are what `lorvic backtest` gives for the same
// candidate on the same bars (the warm-up and the holdout) with the fee.
TEST(Verdict, HoldoutMetricsEqualLorvicBacktestOfTheSameCandidateAndBars) {
  const Value verdict = parsed(golden_verdict());
  const Value fixture = parsed(std::string(pinned::market_fixture_text()));
  // Skips the first 745 bars, leaving 55 warm-up and 200 holdout bars, 255 in all: the same window
  // the verdict was computed on.
  Array read(fixture.as_array().begin() + 745, fixture.as_array().end());
  ASSERT_EQ(read.size(), 255u);
  // Declared before the tool runs and alive until the test ends, because the directory holds the
  // bars file the subprocess reads.
  test_support::TempDir dir;
  const std::string bars = (dir.path() / "holdout.json").string();
  test_support::write_file(bars, canonical_json::to_text(Value(std::move(read))) + "\n");
  // The fee and the parameters come from the verdict, so the tool is asked about exactly what the
  // verdict claims.
  const auto run = torvo_test::run_tool(
      LORVIC_PATH,
      {"backtest", (std::filesystem::path(PINNED_SOURCE_DIR) / "contract.lorvic").string(),
       "--bars", bars, "--fee-bps", canonical_json::to_text(*verdict.pointer("/execution/feeBps")),
       "--params", canonical_json::to_text(*verdict.pointer("/candidate/params")), "--quiet"});
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  auto backtest = canonical_json::parse(run.out);
  ASSERT_TRUE(backtest.has_value()) << run.out;
  // The tool's output has an "analysis" member that the verdict's metrics do not carry, so it is
  // removed before comparing.
  backtest->as_object().erase("analysis");
  // Comparing canonical texts makes the order of members irrelevant and still demands the same
  // spelling of each number.
  EXPECT_EQ(canonical_json::to_text(*backtest),
            canonical_json::to_text(*verdict.find("holdoutMetrics")));
}

}  // namespace
