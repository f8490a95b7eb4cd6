// The round merge on the golden responses and on sets that are not a round.
#include "merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "responses.h"

namespace {

using canonical_json::Value;
using torvo_merge::Input;
using torvo_test::golden_response;
using torvo_test::member;
using torvo_test::receipt_of;
using torvo_test::reseal;
using torvo_test::text_of;

// Runs merge_round in process and the built command as a child process on the three golden slice
// responses, and compares the outcome with the stored round result. Altered responses start as
// golden ones: a test edits the receipt, renews the fingerprint of a changed candidate and reseals
// the whole last, so that a refusal comes from the rule under test and not from a stale hash.
// Reasons are matched by substring in process, while the last test compares both output streams in
// full.
std::string golden_round() {
  return torvo_test::read_file(std::string(TESTDATA_DIR) + "/round-result.json");
}

// The name is what refusals quote, so a test can give one slice twice under different names and
// tell the two apart.
Input input(int slice, const std::string& name = "") {
  return {name.empty() ? "slice-" + std::to_string(slice) + ".json" : name,
          text_of(golden_response(slice))};
}

bool has_reason(const std::vector<std::string>& reasons, const std::string& part) {
  return std::any_of(reasons.begin(), reasons.end(),
                     [&](const std::string& r) { return r.find(part) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& r : reasons) out += r + "\n";
  return out;
}

TEST(Merge, GoldenResponsesGiveTheCommittedRoundResultInAnyOrder) {
  // next_permutation stops after the last order in sorting sequence, so the array must start
  // sorted for all six orders to be tried.
  std::array<int, 3> order = {0, 1, 2};
  do {
    SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
    std::vector<Input> inputs;
    for (int slice : order) inputs.push_back(input(slice));
    for (bool replay : {false, true}) {
      auto result = torvo_merge::merge_round(inputs, {replay});
      ASSERT_TRUE(result.has_value()) << joined(result.error());
      // merge_round returns the text without a final newline; the stored file has one, as the
      // command's output does.
      EXPECT_EQ(*result + "\n", golden_round());
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Merge, TheRoundResultIsSealedAndHoldsTheRoundsBest) {
  auto round = canonical_json::parse(golden_round());
  ASSERT_TRUE(round.has_value());
  Value body = *round;
  // The fingerprint cannot cover itself or the identifier derived from it, so both members are
  // taken out before hashing.
  body.as_object().erase("roundResultFingerprintSha256");
  body.as_object().erase("roundResultId");
  const std::string fingerprint = canonical_json::sha256_value(body);
  EXPECT_EQ(*round->find("roundResultFingerprintSha256"), Value(fingerprint));
  EXPECT_EQ(*round->find("roundResultId"),
            Value(torvo_verify::identifier_from("TGRX-", fingerprint)));
  // Slice bests 14 (3.208), 42 (5.675), 89 (2.805): the round's is 42, the
  // full record as slice 1's receipt holds it.
  Value slice1 = golden_response(1);
  EXPECT_EQ(*round->find("bestCandidate"), member(receipt_of(slice1), "bestCandidate"));
  EXPECT_EQ(*round->pointer("/slices/1/executionId"), Value("TGSX-E7D57B9EB68B7C598B04"));
  // The slices cover [0, 34), [34, 67) and [67, 100): 34 + 33 + 33 = 100.
  EXPECT_EQ(*round->find("candidatesEvaluated"), Value::unsigned_int(100));
}

TEST(Merge, TiesGoToTheLowestGlobalIndex) {
  // Slice 2's best raised to slice 1's best score: slice 1 (lower indices)
  // keeps the round's best. Raised above it, slice 2's wins.
  for (double score : {5.675, 5.676}) {
    SCOPED_TRACE(score);
    Value slice2 = golden_response(2);
    // A reference into slice2, so the edits below change the receipt itself.
    Value& best = member(receipt_of(slice2), "bestCandidate");
    const std::uint64_t index = best.find("globalIndex")->as_unsigned();
    member(best, "qualityScore") = Value::number(score);
    // The new score makes the candidate's old fingerprint stale. It is renewed before the record
    // is copied into the candidate list, so both places hold the same record, and the receipt is
    // resealed after that.
    torvo_test::refingerprint(best);
    // Slice 2 starts at global index 67, so its best, 89, sits at position 22 of the list.
    member(receipt_of(slice2), "candidates").as_array()[index - 67] = best;
    reseal(slice2);
    // Replay is left off, since running the slice again would not reproduce the raised score.
    auto result = torvo_merge::merge_round({input(0), input(1), {"s2", text_of(slice2)}});
    ASSERT_TRUE(result.has_value()) << joined(result.error());
    auto round = canonical_json::parse(*result);
    EXPECT_EQ(*round->pointer("/bestCandidate/globalIndex"),
              Value::unsigned_int(score == 5.675 ? 42 : index));
  }
}

TEST(Merge, RefusesSetsThatAreNotOneRound) {
  // Resealed after the edit, so the response agrees with itself and is refused for its round
  // identity: once on its own and again when compared with the other two.
  Value other_round = golden_response(2);
  member(receipt_of(other_round), "roundId") = "TGSR-00000000000000000000";
  member(receipt_of(other_round), "roundFingerprintSha256") = std::string(64, '0');
  reseal(other_round);
  Value forged = golden_response(1);
  member(member(receipt_of(forged), "bestCandidate"), "qualityScore") = Value::number(9.0);
  // Global index 42 is position 42 - 34 = 8 in slice 1. The forged best is copied there,
  // fingerprinted, then copied back, so that the list and the best agree before the reseal.
  member(receipt_of(forged), "candidates").as_array()[8] =
      member(receipt_of(forged), "bestCandidate");
  torvo_test::refingerprint(member(receipt_of(forged), "candidates").as_array()[8]);
  member(receipt_of(forged), "bestCandidate") =
      member(receipt_of(forged), "candidates").as_array()[8];
  reseal(forged);

  struct Case {
    const char* name;
    std::vector<Input> inputs;
    bool replay;
    std::vector<std::string> reasons;
  };
  // Each case lists several reasons where several rules are broken, because the merge must report
  // them together and not stop at the first.
  const std::vector<Case> cases = {
      {"two of them",
       {input(0), input(2)},
       false,
       {"slices: no response of slice 1", "coverage: candidates [34, 67) are in no slice",
        "a round has 3 slice responses, got 2"}},
      {"a slice given twice",
       {input(0), input(1, "a.json"), input(1, "b.json")},
       false,
       {"slices: slice 1 is given 2 times (a.json, b.json)", "slices: no response of slice 2",
        "overlaps candidates before 67"}},
      {"responses of different rounds",
       {input(0), input(1), {"other.json", text_of(other_round)}},
       false,
       {"other.json: rejected: body.constants", "round: roundId differs across the slices",
        "round: roundFingerprintSha256 differs"}},
      {"a consistent forgery, with replay",
       {input(0), {"forged.json", text_of(forged)}, input(2)},
       true,
       {"forged.json: rejected: replay: the receipt body differs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = torvo_merge::merge_round(c.inputs, {c.replay});
    ASSERT_FALSE(result.has_value());
    // The listed reasons must be present; further ones do not fail the test.
    for (const std::string& reason : c.reasons)
      EXPECT_TRUE(has_reason(result.error(), reason)) << reason << "\n" << joined(result.error());
  }
  // The forgery passes every check but the re-execution.
  auto result = torvo_merge::merge_round({input(0), {"forged.json", text_of(forged)}, input(2)});
  EXPECT_TRUE(result.has_value());
}

TEST(MergeCli, WritesTheRoundResultOrNothing) {
  torvo_test::TempDir dir;
  std::string files;
  for (int slice = 0; slice < 3; ++slice) {
    const auto path = dir.path() / ("slice-" + std::to_string(slice) + ".json");
    torvo_test::write_file(path, text_of(golden_response(slice)));
    // Each path goes in front of the earlier ones, so the command receives slices 2, 1, 0 and must
    // still give the golden result.
    files = path.string() + " " + files;
  }
  const std::string merge = MERGE_PATH;
  auto run = torvo_test::run_command(merge + " --replay " + files);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, golden_round());
  EXPECT_EQ(run.err, "");

  const std::string s0 = (dir.path() / "slice-0.json").string();
  struct Case {
    std::string args;
    int status;
    std::string err_has;
  };
  // Status 2 covers bad arguments and files that cannot be read, status 1 a set that was read and
  // refused. In the third case the missing file is reported before the repeated slice is looked
  // at.
  const std::vector<Case> cases = {
      {s0 + " " + s0, 2, "a round needs 3 slice responses, got 2"},
      {"--frob " + files, 2, "unknown option --frob"},
      {s0 + " " + s0 + " " + (dir.path() / "missing").string(), 2, "missing: cannot open"},
      {s0 + " " + s0 + " " + s0, 1, "vantrel-torvo-grid-merge: slices: slice 0 is given 3 times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    run = torvo_test::run_command(merge + " " + c.args);
    EXPECT_EQ(run.status, c.status);
    // Nothing may reach stdout on a failure, so a caller that redirects it never keeps a partial
    // result.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
  }
}

// The exact streams of help and of the usage errors.
TEST(MergeCli, HelpAndUsageErrorsExactly) {
  // Spelled out a second time on purpose of comparison: a change to the command's usage text has
  // to be made here too.
  const std::string usage =
      "usage: vantrel-torvo-grid-merge [--replay] R0 R1 R2\n"
      "  R0 R1 R2  the three slice responses of one round, in any order; - reads stdin\n"
      "  --replay  also re-execute each slice and require a byte-identical receipt body\n"
      "exit status: 0 round result on stdout, 1 refused, 2 usage error or unreadable file\n";
  const auto refused = [&](const std::string& problem) {
    return "vantrel-torvo-grid-merge: " + problem + "\n" + usage;
  };
  const auto unreadable = [](const std::string& file) {
    return "vantrel-torvo-grid-merge: " + file + ": cannot open: No such file or directory\n";
  };
  struct Case {
    std::string args;
    int status;
    std::string out;
    std::string err;
  };
  // Arguments are taken from left to right: help given before an unknown option wins, and an
  // unknown option before help is an error. After "--" even --help is a file name, and each
  // unreadable file gets its own line. The names must not exist in the working directory.
  const std::vector<Case> cases = {
      {"--help", 0, usage, ""},
      {"-h a b", 0, usage, ""},
      {"a --help --frob", 0, usage, ""},
      {"--frob --help", 2, "", refused("unknown option --frob")},
      {"a b -x", 2, "", refused("unknown option -x")},
      {"", 2, "", refused("a round needs 3 slice responses, got 0")},
      {"--replay a b c d", 2, "", refused("a round needs 3 slice responses, got 4")},
      {"-- -x -y --help", 2, "", unreadable("-x") + unreadable("-y") + unreadable("--help")},
  };
  const std::string merge = MERGE_PATH;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // With stdin at end of file, a command that read it by mistake would finish instead of
    // waiting.
    const auto run = torvo_test::run_command(merge + " " + c.args + " < /dev/null");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
