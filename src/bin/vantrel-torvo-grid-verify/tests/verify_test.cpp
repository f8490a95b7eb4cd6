// The verifier on real and tampered slice responses. Every tampered
// response is built here from a golden one; most are resealed afterwards
// (body text, receipt fingerprint and execution identifier recomputed), so
// that only the check the change is aimed at can see it.
#include "verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "pinned_identity.h"
#include "responses.h"

namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;
using torvo_test::golden_response;
using torvo_test::member;
using torvo_test::receipt_of;
using torvo_test::refingerprint;
using torvo_test::reseal;
using torvo_test::text_of;

// A set drops order and repetition, so tests that compare it state which checks failed, not how
// often or in what sequence.
std::set<std::string> checks_of(const torvo_verify::Verdict& verdict) {
  std::set<std::string> checks;
  for (const auto& failure : verdict.failures) checks.insert(failure.check);
  return checks;
}

// Streamed into the assertions so that a failing test shows the details, which checks_of leaves
// out.
std::string describe(const torvo_verify::Verdict& verdict) {
  std::string out;
  for (const auto& failure : verdict.failures) out += failure.check + ": " + failure.detail + "\n";
  return out;
}

// Returns a reference into the response, so assigning through it changes the response itself. The
// position counts within the slice and is not the global index: slice 1 starts at 34, so its
// position 5 is global index 39.
Value& candidate(Value& response, std::size_t position) {
  return member(receipt_of(response), "candidates").as_array()[position];
}

TEST(Verify, AcceptsTheGoldenResponsesWithAndWithoutReplay) {
  // Indexed by slice number, so the order matters. These are fixed texts rather than values
  // computed with identifier_from, which means a change in how identifiers are derived shows up
  // here.
  const char* ids[] = {"TGSX-313BE01B4BCB323EF1E3", "TGSX-E7D57B9EB68B7C598B04",
                       "TGSX-A5CFC136A8DC709507E5"};
  for (int slice = 0; slice < 3; ++slice) {
    SCOPED_TRACE(slice);
    // The plain pass shows that the static checks accept the response; the second one also
    // requires the re-executed slice to give the same receipt body.
    for (bool replay : {false, true}) {
      const auto verdict = torvo_verify::verify_response(text_of(golden_response(slice)), {replay});
      EXPECT_TRUE(verdict.ok()) << describe(verdict);
      EXPECT_EQ(verdict.slice_index, static_cast<std::uint64_t>(slice));
      EXPECT_EQ(verdict.execution_id, ids[slice]);
    }
  }
}

TEST(Verify, AcceptsWhatTheSliceRunnerWritesNow) {
  for (int slice = 0; slice < 3; ++slice) {
    SCOPED_TRACE(slice);
    // The runner gets its request on standard input through the shell, and its standard output is
    // the response to check.
    const auto run =
        torvo_test::run_command(std::string(SLICE_RUNNER_PATH) + " < " + PINNED_REQUESTS_DIR +
                                "/slice-" + std::to_string(slice) + ".json");
    // An ASSERT, because the output of a failed run is not worth verifying; the runner's own error
    // text is shown instead.
    ASSERT_EQ(run.status, 0) << run.err;
    // Here the diagnostics come from the runner itself, whereas golden_response fills in a fixed 2
    // ms, so this also exercises the rate rule on a response the test did not build.
    const auto verdict = torvo_verify::verify_response(run.out, {true});
    EXPECT_TRUE(verdict.ok()) << describe(verdict);
  }
}

struct Tamper {
  const char* name;
  int slice;
  // Changes the parsed response in place. It must call refingerprint and reseal itself, in that
  // order, when the hashes are meant to agree again: the receipt body contains the candidate
  // fingerprints, so sealing first would leave the body hash stale.
  std::function<void(Value&)> change;
  // Compared for equality, so a row also fails when an additional check fires, not just when the
  // expected one stays silent.
  std::set<std::string> checks;         // exactly the failed checks, without replay
  // Gains "replay" when the change reaches the receipt body. Changes to the response's own
  // effects, ok or diagnostics, or to the two receipt members left out of the body (executionId
  // and receiptFingerprintSha256), leave it equal to checks.
  std::set<std::string> replay_checks;  // and with replay
};

// Slice 0's best is at position 14; position 0 and the last (33) are not.
const std::vector<Tamper>& tampers() {
  static const std::vector<Tamper> table = {
      {"body text made non-canonical",
       0,
       [](Value& r) {
         // The space goes right after the opening brace, so the text still parses to the same
         // value but its bytes are no longer canonical. The fingerprint and identifier are then
         // recomputed by hand from the altered text; reseal would write the canonical text back
         // and undo the change.
         std::string text = member(r, "receiptCanonicalBodyJson").as_string();
         text.insert(1, " ");
         member(r, "receiptCanonicalBodyJson") = text;
         const std::string fingerprint = canonical_json::sha256_bytes(text);
         member(receipt_of(r), "receiptFingerprintSha256") = fingerprint;
         member(receipt_of(r), "executionId") = torvo_verify::identifier_from("TGSX-", fingerprint);
       },
       {"body.canonical", "receipt.body"},
       {"body.canonical", "receipt.body", "replay"}},
      {"wrong receipt fingerprint",
       1,
       [](Value& r) {
         std::string fingerprint = member(receipt_of(r), "receiptFingerprintSha256").as_string();
         // Picks a digit that is certain to differ: a final 0 becomes 1 and anything else becomes
         // 0. The length and the hexadecimal form stay valid, so the value alone is wrong. There
         // is no reseal, since it would restore the right fingerprint.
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
         // The record is changed without refingerprint, while reseal makes the outer hashes agree,
         // so the candidate's own fingerprint is the stale one. Position 0 is not the best, which
         // keeps the best and cpuReplay checks out of the result.
         member(member(candidate(r, 0), "trainingMetrics"), "closedTrades") =
             Value::unsigned_int(99);
         reseal(r);
       },
       {"candidate.fingerprint"},
       {"candidate.fingerprint", "replay"}},
      {"best that is not the highest",
       0,
       [](Value& r) {
         // The score is raised above that of position 14 while bestCandidate still names position
         // 14. The record is refingerprinted, so the choice of best is what is wrong.
         member(candidate(r, 0), "qualityScore") = Value::number(99.5);
         refingerprint(candidate(r, 0));
         reseal(r);
       },
       {"best.highest"},
       {"best.highest", "replay"}},
      {"best that differs from its entry",
       0,
       [](Value& r) {
         // Only the copy in bestCandidate changes; the entry at position 14 keeps its score. The
         // copy's fingerprint is left stale, yet best.entry is the one check expected, so that
         // staleness is not reported separately.
         member(member(receipt_of(r), "bestCandidate"), "qualityScore") = Value::number(3.5);
         reseal(r);
       },
       {"best.entry"},
       {"best.entry", "replay"}},
      {"dropped candidate, counts adjusted",
       0,
       [](Value& r) {
         Value& receipt = receipt_of(r);
         // Slice 0 holds 34 candidates, positions 0 to 33. Dropping the last and lowering the
         // three numbers below to 33 makes the receipt agree with itself, yet the range, count and
         // order checks must still fail. The rate stays 34 * 1000 / 2 = 17000 and diagnostics is
         // not expected to fail, so the rate rule does not go by the receipt's lowered count.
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
         Value& receipt = receipt_of(r);
         // Index, identifier and digest are all taken from row 1 of the pinned table, so the three
         // labels agree with one another and the mismatch lies between the label and the contents.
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
         // Sixty-four hexadecimal digits have the form of a SHA-256 value, so it is the comparison
         // with the expected constant that fails, not a format test.
         member(receipt_of(r), "datasetFingerprintSha256") = std::string(64, 'a');
         reseal(r);
       },
       {"body.constants"},
       {"body.constants", "replay"}},
      {"changed training fingerprint",
       1,
       [](Value& r) {
         // The same kind of well-formed but wrong digest, expected under a check of its own rather
         // than under body.constants.
         member(receipt_of(r), "trainingFingerprintSha256") = std::string(64, 'b');
         reseal(r);
       },
       {"body.training"},
       {"body.training", "replay"}},
      {"non-zero effects in the receipt",
       2,
       [](Value& r) {
         // These effects are part of the receipt body and so need a reseal. The response has a
         // second effects member outside the body, which the next row changes without one.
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
         // bestCandidate keeps its metrics, so the two places that should hold the same numbers
         // now disagree.
         member(member(member(receipt_of(r), "cpuReplay"), "metrics"), "closedTrades") =
             Value::unsigned_int(1);
         reseal(r);
       },
       {"cpuReplay.metrics"},
       {"cpuReplay.metrics", "replay"}},
      {"params of another candidate",
       1,
       [](Value& r) {
         Value& first = candidate(r, 0);
         // Copies the params of position 1 over those of position 0 and leaves the rest of the
         // record alone. After refingerprint the record is consistent in itself, so the params are
         // caught by the position they stand at.
         member(first, "params") = candidate(r, 1).as_object().at("params");
         refingerprint(first);
         reseal(r);
       },
       {"candidate.params"},
       {"candidate.params", "replay"}},
      {"a sixth member of a candidate",
       1,
       [](Value& r) {
         // member goes through operator[] of the object, which adds the key when it is absent;
         // that is how the additional member comes into being.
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
         // Slice 2 has 33 candidates, and 33 * 1000 / 2 = 16500 for the 2 ms of golden_response,
         // so 16500.5 misses by half a candidate per second. Diagnostics lie outside the receipt
         // body, so no reseal is needed.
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
         Value& receipt = receipt_of(r);
         // The best's metrics appear in three places: entry 14, bestCandidate and
         // cpuReplay.metrics. All three get the same number, and both records a new fingerprint;
         // leaving one out would trip best.entry or cpuReplay.metrics and the row would no longer
         // show what replay alone detects.
         for (Value* record : {&candidate(r, 14), &member(receipt, "bestCandidate")}) {
           member(member(*record, "trainingMetrics"), "equityFinal") = Value::number(12000.0);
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
         // Lowered rather than raised, so that this candidate cannot overtake the best and set off
         // best.highest.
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
    // A fresh response for each row, so changes do not build up from one row to the next. Both
    // passes below then read the same text.
    Value response = golden_response(tamper.slice);
    tamper.change(response);
    const std::string text = text_of(response);
    // Called without options, which has to mean no replay for the expected sets to hold.
    const auto plain = torvo_verify::verify_response(text);
    EXPECT_EQ(checks_of(plain), tamper.checks) << describe(plain);
    const auto replayed = torvo_verify::verify_response(text, {true});
    EXPECT_EQ(checks_of(replayed), tamper.replay_checks) << describe(replayed);
  }
}

TEST(Verify, ReplayNamesTheFirstDifferingMemberAndGlobalIndex) {
  Value scored = golden_response(1);
  // Position 5 of slice 1 is global index 34 + 5 = 39, the number that the expected detail names.
  member(candidate(scored, 5), "qualityScore") = Value::number(-50.0);
  refingerprint(candidate(scored, 5));
  reseal(scored);
  auto verdict = torvo_verify::verify_response(text_of(scored), {true});
  // Must stop the test on a mismatch, because the next line indexes the first failure.
  ASSERT_EQ(verdict.failures.size(), 1u) << describe(verdict);
  EXPECT_EQ(verdict.failures[0].detail,
            "the receipt body differs from the re-executed slice 1: first at member "
            "\"candidates\", global index 39");

  Value best = golden_response(0);
  // Changes bestCandidate alone. It is a single record outside the candidates array, so the
  // expected detail ends with the member's name and gives no global index.
  member(member(member(receipt_of(best), "bestCandidate"), "trainingMetrics"), "equityFinal") =
      Value::number(1.0);
  reseal(best);
  verdict = torvo_verify::verify_response(text_of(best), {true});
  ASSERT_TRUE(verdict.failed("replay"));
  // Searched for rather than indexed, because the altered bestCandidate fails other checks besides
  // replay and this test does not fix the order of the failures.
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
  // A score of 0 does not exceed the best's, so best.highest stays out of the expected set and the
  // stale fingerprint is what shows.
  member(candidate(response, 2), "qualityScore") = Value::number(0.0);  // fingerprint left stale
  reseal(response);
  // Has to follow reseal, which would otherwise overwrite this identifier with the right one.
  member(receipt_of(response), "executionId") = "TGSX-X";
  const auto verdict = torvo_verify::verify_response(text_of(response));
  EXPECT_EQ(checks_of(verdict),
            (std::set<std::string>{"body.eligibility", "cpuReplay.reconciled",
                                   "candidate.fingerprint", "receipt.executionId"}))
      << describe(verdict);
}

TEST(Verify, HostileInputFailsCleanly) {
  struct Case {
    const char* name;
    std::string bytes;
    // One check that must be among the failures; others may be reported as well, unlike in the
    // tamper table.
    const char* check;
  };
  // The size case is a single byte over the bound. The nested brackets are balanced, so their
  // depth is what has to be refused. The last case carries all six response members, so it passes
  // the member check and gets as far as the body text, a lone brace.
  const std::vector<Case> cases = {
      {"empty", "", "json"},
      {"not an object", "[1,2,3]", "response.members"},
      {"invalid UTF-8", "{\"ok\":\"\xC3\x28\"}", "utf8"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), "json"},
      {"huge number", "{\"ok\":1" + std::string(5000, '0') + "e99999}", "json"},
      {"over the size bound", std::string(torvo_verify::kMaxResponseBytes + 1, ' '), "size"},
      {"a body text that is not JSON",
       R"({"diagnostics":{},"effects":{},"ok":true,"receipt":{},"receiptCanonicalBodyJson":"{","schema":""})",
       "body.canonical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replay is requested too, because these inputs give it no usable slice to re-execute and it
    // has to end in a failure, not a crash.
    for (bool replay : {false, true}) {
      const auto verdict = torvo_verify::verify_response(c.bytes, {replay});
      EXPECT_FALSE(verdict.ok());
      EXPECT_TRUE(verdict.failed(c.check)) << describe(verdict);
    }
  }
}

TEST(Verify, NullScoreNeverWinsOverANumber) {
  // A null score never wins: with candidate 0 at null and the others as
  // they are, the best stays candidate 14; naming candidate 0 fails.
  Value response = golden_response(0);
  // A default-constructed Value is null. The record is refingerprinted and resealed, so the first
  // half can require that no check fails at all.
  member(candidate(response, 0), "qualityScore") = Value();
  refingerprint(candidate(response, 0));
  reseal(response);
  auto verdict = torvo_verify::verify_response(text_of(response));
  EXPECT_EQ(checks_of(verdict), std::set<std::string>{}) << describe(verdict);
  // The copied record carries its refreshed fingerprint and equals entry 0, so it is the choice of
  // best that is wrong.
  member(receipt_of(response), "bestCandidate") = candidate(response, 0);
  reseal(response);
  verdict = torvo_verify::verify_response(text_of(response));
  // Asks for this one check instead of an exact set, since cpuReplay still describes candidate 14
  // and other checks may fail along with it.
  EXPECT_TRUE(verdict.failed("best.highest")) << describe(verdict);
}

// ---- the command line
std::string verifier() { return VERIFY_PATH; }

TEST(VerifyCli, TextAndJsonOutputAndExitStatus) {
  torvo_test::TempDir dir;
  const auto good = dir.path() / "good.json";
  const auto bad = dir.path() / "bad.json";
  torvo_test::write_file(good, text_of(golden_response(1)));
  Value tampered = golden_response(2);
  // Neither change is followed by a reseal, so the identifier that belongs to the unchanged body
  // remains the expected one in the message below.
  member(receipt_of(tampered), "executionId") = "TGSX-1";
  member(member(tampered, "effects"), "publishes") = true;
  torvo_test::write_file(bad, text_of(tampered));

  auto run = torvo_test::run_command(verifier() + " " + good.string());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, good.string() + ": ok: slice 1, TGSX-E7D57B9EB68B7C598B04\n");
  EXPECT_EQ(run.err, "");

  // The first file is named by path and the second arrives through the shell's redirection, so its
  // lines are labelled "-". Replay adds no failure, as both changes lie outside the receipt body.
  // One rejected document among two is enough for status 1.
  run = torvo_test::run_command(verifier() + " --replay " + good.string() + " - < " + bad.string());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, good.string() +
                         ": ok: slice 1, TGSX-E7D57B9EB68B7C598B04\n"
                         "-: rejected: response.effects: effects are "
                         "{\"createsRun\":false,\"externalActions\":false,\"opensHoldout\":false,"
                         "\"publishes\":true,\"writesLedger\":false}\n"
                         "-: rejected: receipt.executionId: executionId is \"TGSX-1\", expected "
                         "TGSX-A5CFC136A8DC709507E5\n");

  run =
      torvo_test::run_command(verifier() + " --format json " + good.string() + " " + bad.string());
  EXPECT_EQ(run.status, 1);
  // The closing newline is cut off before parsing. Writing the parsed value again and comparing it
  // with the output then shows that the JSON was canonical.
  auto report = canonical_json::parse(run.out.substr(0, run.out.size() - 1));
  ASSERT_TRUE(report.has_value()) << run.out;
  EXPECT_EQ(canonical_json::to_text(*report) + "\n", run.out);
  const Array& items = report->as_array();
  // Guards the indexing of items below.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(canonical_json::to_text(items[0]),
            "{\"executionId\":\"TGSX-E7D57B9EB68B7C598B04\",\"failures\":[],\"file\":\"" +
                good.string() + "\",\"ok\":true,\"sliceIndex\":1}");
  EXPECT_EQ(items[1].find("ok")->as_bool(), false);
  EXPECT_EQ(*items[1].find("sliceIndex"), Value::unsigned_int(2));
  // The report gives the identifier as the document states it, not the one the verifier expected.
  EXPECT_EQ(*items[1].find("executionId"), Value("TGSX-1"));
  ASSERT_EQ(items[1].find("failures")->as_array().size(), 2u);
  EXPECT_EQ(*items[1].find("failures")->as_array()[1].find("check"), Value("receipt.executionId"));
}

TEST(VerifyCli, UsageErrorsUnreadableAndOversizedFiles) {
  torvo_test::TempDir dir;
  const auto big = dir.path() / "big.json";
  // Ten million bytes against a bound of 4194304. The content is also malformed JSON, so the
  // expected size failure shows that the bound is applied before parsing.
  torvo_test::write_file(big, std::string(10 * 1000 * 1000, '['));
  struct Case {
    std::string args;
    int status;
    std::string stream_has;  // on stdout for results, stderr for usage
  };
  // Missing and unreadable paths give 2, while the oversized file gives 1: it counts as a rejected
  // document, not as a read error. The directory can be opened but not read, hence "cannot read"
  // instead of "cannot open".
  const std::vector<Case> cases = {
      {"", 2, "no response given"},
      {"--format yaml x", 2, "unknown format yaml"},
      {"--format", 2, "--format needs a value"},
      {"--frobnicate x", 2, "unknown option --frobnicate"},
      {(dir.path() / "missing.json").string(), 2, "rejected: read: cannot open: No such file"},
      {dir.path().string(), 2, "rejected: read: cannot read: Is a directory"},
      {big.string(), 1, "rejected: size: response exceeds 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Standard input is empty, so a verifier that turned to it by mistake would finish instead of
    // waiting for the terminal.
    const auto run = torvo_test::run_command(verifier() + " " + c.args + " < /dev/null");
    EXPECT_EQ(run.status, c.status);
    // Both streams are joined because usage errors go to standard error and results to standard
    // output; this test does not tell them apart.
    EXPECT_NE((run.out + run.err).find(c.stream_has), std::string::npos) << run.out << run.err;
  }
}

// The exact streams of help and of every kind of usage error: the first
// problem from the left is the one reported.
TEST(VerifyCli, HelpAndUsageErrorsExactly) {
  const std::string usage =
      "usage: vantrel-torvo-grid-verify [--replay] [--format text|json] RESPONSE...\n"
      "  RESPONSE  a slice response file; - reads standard input\n"
      "  --replay  also re-execute each slice and require a byte-identical receipt body\n"
      "exit status: 0 all accepted, 1 any rejected, 2 usage error or unreadable file\n";
  const auto refused = [&](const std::string& problem) {
    return "vantrel-torvo-grid-verify: " + problem + "\n" + usage;
  };
  struct Case {
    std::string args;
    int status;
    std::string out;
    std::string err;
  };
  // Pairs with the arguments swapped pin the left-to-right rule: "--help --frob" gives help with
  // status 0, "--frob --help" is refused with status 2. A second --format is checked even after a
  // valid first one. After "--" the remaining words are file names, so -x and --help are opened as
  // files.
  const std::vector<Case> cases = {
      {"--help", 0, usage, ""},
      {"-h", 0, usage, ""},
      {"--help --frob", 0, usage, ""},
      {"x --help", 0, usage, ""},
      {"--frob --help", 2, "", refused("unknown option --frob")},
      {"-x", 2, "", refused("unknown option -x")},
      {"--replay", 2, "", refused("no response given")},
      {"--format=yaml x", 2, "", refused("unknown format yaml")},
      {"--format yaml --frob x", 2, "", refused("unknown format yaml")},
      {"--frob --format yaml x", 2, "", refused("unknown option --frob")},
      {"--frob --format", 2, "", refused("unknown option --frob")},
      {"--format json --format yaml x", 2, "", refused("unknown format yaml")},
      {"x --replay --format", 2, "", refused("--format needs a value")},
      {"-- -x", 2, "-x: rejected: read: cannot open: No such file or directory\n", ""},
      {"--format json -- --help", 2,
       "[{\"executionId\":null,\"failures\":[{\"check\":\"read\",\"detail\":\"cannot open: No "
       "such file or directory\"}],\"file\":\"--help\",\"ok\":false,\"sliceIndex\":null}]\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto run = torvo_test::run_command(verifier() + " " + c.args + " < /dev/null");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// Options and files in any order; the last --format wins; - is standard input.
TEST(VerifyCli, OptionsAnywhereAndStandardInput) {
  torvo_test::TempDir dir;
  const auto good = dir.path() / "good.json";
  torvo_test::write_file(good, text_of(golden_response(0)));
  // Starts at the colon so that either the path or "-" can be put in front of it.
  const std::string ok = ": ok: slice 0, TGSX-313BE01B4BCB323EF1E3\n";
  struct Case {
    std::string args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {good.string() + " --format=text", good.string() + ok},
      {"--format json --format text " + good.string(), good.string() + ok},
      {"- --replay < " + good.string(), "-" + ok},
      {"--format=json - < " + good.string(),
       "[{\"executionId\":\"TGSX-313BE01B4BCB323EF1E3\",\"failures\":[],\"file\":\"-\","
       "\"ok\":true,\"sliceIndex\":0}]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // No redirection is added here, because two of the cases bring their own; the other two do not
    // name "-".
    const auto run = torvo_test::run_command(verifier() + " " + c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
