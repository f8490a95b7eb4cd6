// The whole program on the three pinned requests, run as a subprocess: the
// receipts against the reviewed golden files, and the properties any reader
// of a receipt can check for themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "lorvic_cuda_engine/cpu.h"
#include "lorvic_cuda_engine/metrics_json.h"
#include "lorvic_cuda_engine/sweep.h"
#include "pinned/pinned_identity.h"
#include "slice_runner/evaluation.h"
#include "slice_runner/fixture.h"
#include "test_support/process.h"

namespace slice_runner {
namespace {

using canonical_json::Object;
using canonical_json::Value;

using test_support::read_file;

// The slice number picks the request file, so slice 1 reads requests/slice-1.json. The same number
// later selects the golden file and the row of the pinned slice table, and all three must agree.
std::filesystem::path request_path(int slice) {
  return std::filesystem::path(PINNED_SOURCE_DIR) / "requests" /
         ("slice-" + std::to_string(slice) + ".json");
}

// Filled by position in run_program, so the member order matters: out and err are both strings,
// and swapping them would still compile. The status starts at -1 so that an unfilled Run cannot
// pass for exit status 0.
struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// The program with the file at `input` on stdin.
Run run_program(const std::filesystem::path& input) {
  // A named local that outlives run_process, so the input bytes remain valid for the whole call
  // even if the options only refer to them.
  const std::string text = read_file(input);
  test_support::RunOptions options;
  options.input = text;
  test_support::ProcessResult result = test_support::run_process(SLICE_RUNNER_PATH, options);
  // ASSERT macros need a void function, so a process that did not exit normally is only recorded
  // here, and the Run is still returned to the caller.
  EXPECT_TRUE(result.exited()) << "status " << result.status;
  return Run{result.exit_code(), std::move(result.out), std::move(result.err)};
}

// The response of a successful run, checked for the stream contract.
Value response_of(int slice, std::string* text = nullptr) {
  const Run run = run_program(request_path(slice));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The first line feed must also be the last byte: "{}\n" has it at 2 = 3 - 1 and passes, while
  // "{}\n\n" finds 2 where 3 is needed and fails. The emptiness test comes first because back()
  // needs at least one character.
  EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n' &&
              run.out.find('\n') == run.out.size() - 1);
  // With empty output the length wraps to the largest size_t and substr yields an empty string, so
  // control still reaches the parse check.
  const std::string body = run.out.substr(0, run.out.size() - 1);
  auto response = canonical_json::parse(body);
  EXPECT_TRUE(response.has_value());
  // A default Value tells the caller that parsing failed. The failure is already recorded, but
  // execution goes on, so a test should check is_object before looking up members.
  if (!response) return Value();
  // Written in canonical form: re-serialising gives the same bytes.
  EXPECT_TRUE(canonical_json::to_text(*response) == body);
  if (text != nullptr) *text = body;
  return *response;
}

// Takes its argument by value, so the erasures hit a copy and the caller's receipt stays whole for
// later checks. Only top-level members are removed, and the value must hold an object.
Value without(Value object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) object.as_object().erase(key);
  return object;
}

// Returns the keys in the object's iteration order. The expected lists are compared exactly and
// are written in byte order, where "candidateRange" precedes "candidates" because 'R' sorts before
// 's'; a new member has to be inserted at its sorted place.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.as_object()) keys.push_back(key);
  return keys;
}

// The parameter is the slice index. The fixture holds no state, so each test starts the program
// for itself.
class PinnedSlice : public ::testing::TestWithParam<int> {};

TEST_P(PinnedSlice, ReceiptEqualsTheReviewedGoldenFile) {
  const int slice = GetParam();
  const Value response = response_of(slice);
  const std::string expected = read_file(std::filesystem::path(TESTDATA_DIR) /
                                         ("receipt-slice-" + std::to_string(slice) + ".json"));
  // Reports an empty golden text separately from a real difference in the receipt.
  ASSERT_FALSE(expected.empty());
  // Diagnostics hold timings that change between runs, so they are dropped before the byte
  // comparison. The line feed is added back because response_of strips it.
  EXPECT_TRUE(canonical_json::to_text(without(response, {"diagnostics"})) + "\n" == expected);
}

TEST_P(PinnedSlice, ReceiptVerifiesItself) {
  const int slice = GetParam();
  const Value response = response_of(slice);
  ASSERT_TRUE(response.is_object());
  EXPECT_EQ(keys_of(response), (std::vector<std::string>{"diagnostics", "effects", "ok", "receipt",
                                                         "receiptCanonicalBodyJson", "schema"}));
  EXPECT_EQ(*response.find("schema"), Value("vantrel.torvo_grid_slice_cli_response.v1"));
  EXPECT_EQ(*response.find("ok"), Value(true));
  EXPECT_EQ(*response.find("effects"), canonical_json::zero_effects());
  const Value& diagnostics = *response.find("diagnostics");
  EXPECT_EQ(keys_of(diagnostics), (std::vector<std::string>{"candidatesPerSecond", "elapsedMs"}));
  // Timings have no fixed value, so only their number kinds are checked.
  EXPECT_TRUE(diagnostics.find("elapsedMs")->is_unsigned());
  EXPECT_TRUE(diagnostics.find("candidatesPerSecond")->is_double());

  const Value& receipt = *response.find("receipt");
  EXPECT_EQ(keys_of(receipt), (std::vector<std::string>{"backend",
                                                        "bestCandidate",
                                                        "candidateRange",
                                                        "candidates",
                                                        "candidatesEvaluated",
                                                        "cpuReplay",
                                                        "datasetFingerprintSha256",
                                                        "effects",
                                                        "executionId",
                                                        "formalVerdictEligible",
                                                        "promotionEligible",
                                                        "receiptFingerprintSha256",
                                                        "roundFingerprintSha256",
                                                        "roundId",
                                                        "schema",
                                                        "sliceFingerprintSha256",
                                                        "sliceId",
                                                        "sliceIndex",
                                                        "trainingFingerprintSha256",
                                                        "workloadFingerprintSha256",
                                                        "workloadId"}));

  // The body text is what was hashed, and it is the receipt minus its
  // two extension members.
  const std::string& body = response.find("receiptCanonicalBodyJson")->as_string();
  const std::string& fingerprint = receipt.find("receiptFingerprintSha256")->as_string();
  // Two links are needed: the hash ties the fingerprint to the body text, and the next check ties
  // that text to the receipt object. The hash alone would say nothing about the receipt shown
  // beside it.
  EXPECT_EQ(canonical_json::sha256_bytes(body), fingerprint);
  EXPECT_TRUE(canonical_json::to_text(
                  without(receipt, {"executionId", "receiptFingerprintSha256"})) == body);
  const std::string& execution_id = receipt.find("executionId")->as_string();
  // Five prefix characters plus 20 hex digits. This has to stop the test on failure, since the
  // loop reads up to index 24.
  ASSERT_EQ(execution_id.size(), 25u);
  EXPECT_EQ(execution_id.substr(0, 5), "TGSX-");
  for (std::size_t i = 0; i < 20; ++i) {
    const char c = execution_id[5 + i];
    // Upper case is required here because the comparison below folds case. A fingerprint starting
    // "ab12" gives an id starting "TGSX-AB12".
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    EXPECT_EQ(std::tolower(static_cast<unsigned char>(c)), fingerprint[i]);
  }

  // The pinned identity and the slice row.
  const pinned::SliceRow& row = pinned::kSliceTable[static_cast<std::size_t>(slice)];
  // The 100 candidates split as 34 + 33 + 33. The count is worked out apart from the table row, so
  // a wrong row does not confirm itself.
  const std::uint64_t count = slice == 0 ? 34 : 33;
  EXPECT_EQ(*receipt.find("schema"), Value("vantrel.torvo_grid_slice_execution_receipt.v1"));
  EXPECT_EQ(*receipt.find("sliceIndex"), Value::unsigned_int(static_cast<std::uint64_t>(slice)));
  EXPECT_EQ(*receipt.find("sliceId"), Value(row.id));
  EXPECT_EQ(*receipt.find("sliceFingerprintSha256"), Value(row.digest));
  EXPECT_EQ(*receipt.find("roundId"), Value(pinned::kRoundId));
  EXPECT_EQ(*receipt.find("roundFingerprintSha256"), Value(pinned::kRoundDigest));
  EXPECT_EQ(*receipt.find("workloadId"), Value(pinned::kWorkloadId));
  EXPECT_EQ(*receipt.find("workloadFingerprintSha256"), Value(pinned::kWorkloadDigest));
  EXPECT_EQ(*receipt.find("datasetFingerprintSha256"), Value(pinned::kDatasetDigest));
  // Loaded in this process, independently of the program's run, and used again below as the bars
  // for the replay.
  const auto training = load_training_fixture();
  ASSERT_TRUE(training.has_value());
  EXPECT_EQ(*receipt.find("trainingFingerprintSha256"), Value(training->fingerprint));
  EXPECT_EQ(*receipt.find("candidatesEvaluated"), Value::unsigned_int(count));
  EXPECT_EQ(*receipt.find("candidateRange"),
            Value(Object{{"startInclusive", Value::unsigned_int(row.start)},
                         {"endExclusive", Value::unsigned_int(row.end)},
                         {"candidateCount", Value::unsigned_int(count)},
                         {"candidateUniverseSize", Value::unsigned_int(100)}}));
  EXPECT_EQ(*receipt.find("backend"),
            Value(Object{{"kind", "rust_cpu"},
                         {"engine", "lorvic_cuda_engine"},
                         {"kernelId", "rust_cpu_reference_candidate_range_v1"}}));
  EXPECT_EQ(*receipt.find("formalVerdictEligible"), Value(false));
  EXPECT_EQ(*receipt.find("promotionEligible"), Value(false));
  EXPECT_EQ(*receipt.find("effects"), canonical_json::zero_effects());

  // Candidates in range order, each fingerprinted over its other members;
  // the best is the first of the highest scores and equals its entry.
  const auto& candidates = receipt.find("candidates")->as_array();
  ASSERT_EQ(candidates.size(), count);
  const Value& best = *receipt.find("bestCandidate");
  const Value* best_entry = nullptr;
  double best_score = 0.0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Value& c = candidates[i];
    EXPECT_EQ(c.as_object().size(), 5u);
    // Indices count across the whole universe and do not restart per slice: with a start of 34,
    // the entry at i = 2 must carry 36.
    EXPECT_EQ(c.find("globalIndex")->as_unsigned(), row.start + i);
    EXPECT_EQ(c.find("candidateFingerprintSha256")->as_string(),
              canonical_json::sha256_value(without(c, {"candidateFingerprintSha256"})));
    const double score = c.find("qualityScore")->as_double();
    // The strict comparison keeps the earliest entry on a tie: scores 1.5, 2.0, 2.0 select the
    // second. The null test takes the first entry whatever its score, so the initial 0.0 never
    // competes with negative scores.
    if (best_entry == nullptr || score > best_score) {
      best_entry = &c;
      best_score = score;
    }
  }
  ASSERT_NE(best_entry, nullptr);
  EXPECT_EQ(best, *best_entry);

  // The replay: its summary equals the best's, and its fingerprint is that
  // of the best candidate's full metrics, recomputed here with the engine.
  const Value& replay = *receipt.find("cpuReplay");
  EXPECT_EQ(*replay.find("authority"), Value("rust_cpu_reference"));
  EXPECT_EQ(*replay.find("reconciled"), Value(true));
  EXPECT_EQ(*replay.find("metrics"), *best.find("trainingMetrics"));
  const auto plan =
      parse_contract(read_file(std::filesystem::path(PINNED_SOURCE_DIR) / "contract.lorvic"));
  ASSERT_TRUE(plan.has_value());
  // The one-element range from index to index + 1 rebuilds just the winning candidate, which is
  // why at(0) is used below. The universe size of 100 has to match the receipt's
  // candidateUniverseSize for the index to mean the same candidate.
  const std::uint64_t index = best.find("globalIndex")->as_unsigned();
  const auto range = lorvic::build_param_sweep_candidate_range(*plan, 100, index, index + 1);
  ASSERT_TRUE(range.has_value());
  lorvic::BacktestRequest request{lorvic::apply_sweep_params_to_plan(*plan, range->at(0).params),
                                  training->bars, 10.0, false};
  const auto metrics = lorvic::run_cpu_reference(request);
  ASSERT_TRUE(metrics.has_value());
  // The summary is compared by value and the full metrics by hash, so a difference in a field the
  // summary does not carry still fails.
  EXPECT_EQ(metric_summary(*metrics), *best.find("trainingMetrics"));
  EXPECT_EQ(replay.find("metricsFingerprintSha256")->as_string(),
            canonical_json::sha256_value(lorvic::to_json(*metrics)));
}

// Each response comes from its own process, so a receipt that depended on time or on anything else
// varying per run would show up as a difference.
TEST_P(PinnedSlice, TwoRunsDifferOnlyInDiagnostics) {
  const int slice = GetParam();
  const Value first = response_of(slice);
  const Value second = response_of(slice);
  EXPECT_EQ(without(first, {"diagnostics"}), without(second, {"diagnostics"}));
}

// Adding a slice also means adding its request file, golden file and table row, and revisiting the
// 34/33 count and the three-slice loop below.
INSTANTIATE_TEST_SUITE_P(Slices, PinnedSlice, ::testing::Values(0, 1, 2));

TEST(PinnedSlices, CandidatesTradeAndScoresDiffer) {
  // The pinned contract is meant to exercise the search: every candidate of
  // the universe trades, and the scores spread.
  std::vector<double> scores;
  for (int slice = 0; slice < 3; ++slice) {
    const Value response = response_of(slice);
    for (const Value& c : response.find("receipt")->find("candidates")->as_array()) {
      EXPECT_GT(c.find("trainingMetrics")->find("closedTrades")->as_unsigned(), 0u);
      scores.push_back(c.find("qualityScore")->as_double());
    }
  }
  // Confirms that the three slices together yield as many candidates as the universe holds.
  ASSERT_EQ(scores.size(), 100u);
  // Sorting must come first because std::unique removes only adjacent repeats. The distance it
  // leaves is the number of distinct scores: 1, 2, 2, 3 gives 3. At least 91 of the 100 must be
  // distinct.
  std::sort(scores.begin(), scores.end());
  EXPECT_GT(std::unique(scores.begin(), scores.end()) - scores.begin(), 90);
}

}  // namespace
}  // namespace slice_runner
