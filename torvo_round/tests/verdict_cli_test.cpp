// The verdict program and the verifier's --verdict, run as subprocesses:
// their streams and exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "golden_responses.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using canonical_json::Value;
using test_support::write_file;
using torvo_test::golden_round;
using torvo_test::run_tool;

// Runs the verdict program and the verifier's verdict mode as child processes and checks their
// streams and exit statuses. Golden files supply the good round and the good verdict; the bad
// inputs are small edits of them, a missing path or empty input. The verdict program reports a
// refusal as a JSON document, which one helper checks in full before handing back its message,
// whereas usage errors are plain text compared byte for byte.
const std::string kVerdictUsage =
    "usage: vantrel-torvo-grid-verdict ROUND\n"
    "  ROUND  a round result file; - reads standard input\n"
    "exit status: 0 verdict on stdout, 1 refused (the reason on stderr), 2 usage error\n";

const std::string kVerifyUsage =
    "usage: vantrel-torvo-grid-verify [--replay] [--format text|json] RESPONSE...\n"
    "  RESPONSE  a slice response file; - reads standard input\n"
    "  --replay  also re-execute each slice and require a byte-identical receipt body\n"
    "       vantrel-torvo-grid-verify --verdict VERDICT [--round ROUND] [--replay] [--format "
    "text|json]\n"
    "  VERDICT   a holdout verdict; ROUND, the round result it names; --replay also re-executes\n"
    "            its holdout backtest\n"
    "exit status: 0 all accepted, 1 any rejected, 2 usage error or unreadable file\n";

std::string golden_verdict() { return test_support::read_file(VERDICT_PATH_GOLDEN); }

// A failed-closed run: exit 1, nothing on stdout, one canonical document and
// a line feed on stderr with zero effects; its message.
std::string refusal(const test_support::ProcessResult& run) {
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_EQ(run.out, "");
  // Drops the last byte, expected to be the line feed, before parsing. The test for empty output
  // keeps size() - 1 from wrapping around to a huge length.
  auto doc = canonical_json::parse(run.err.substr(0, run.err.empty() ? 0 : run.err.size() - 1));
  if (!doc.has_value() || !doc->is_object()) {
    ADD_FAILURE() << "stderr is not one JSON document: " << run.err;
    return "";
  }
  // Writing the document out again must give stderr exactly, which proves both the canonical
  // spelling and that the dropped byte was a line feed.
  EXPECT_EQ(canonical_json::to_text(*doc) + "\n", run.err);
  EXPECT_EQ(*doc->find("schema"), Value("vantrel.torvo_grid_holdout_verdict_cli_error.v1"));
  EXPECT_EQ(*doc->find("ok"), Value(false));
  EXPECT_EQ(*doc->find("effects"), canonical_json::zero_effects());
  EXPECT_EQ(*doc->pointer("/error/code"), Value("torvo_grid_verdict_failed_closed"));
  const Value* message = doc->pointer("/error/message");
  // A missing or non-string message gives an empty string, so the caller's comparison fails
  // instead of a null pointer being followed.
  return message != nullptr && message->is_string() ? message->as_string() : "";
}

TEST(VerdictCli, TheGoldenRoundFromAFileOrStdinGivesTheGoldenVerdict) {
  const std::string round = golden_round();
  // The round is fed to stdin in both runs, but only "-" asks the program to read it from there.
  for (const auto& args : std::vector<std::vector<std::string>>{{ROUND_RESULT_PATH}, {"-"}}) {
    SCOPED_TRACE(args[0]);
    const auto run = run_tool(VERDICT_PATH, args, &round);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out, golden_verdict());
    EXPECT_EQ(run.err, "");
  }
}

TEST(VerdictCli, RefusalsFailClosedAndUsageErrorsShowTheUsage) {
  test_support::TempDir dir;
  const std::string tampered = (dir.path() / "round.json").string();
  std::string text = golden_round();
  // The searched text is 25 characters long, and its replacement is too, so only the count
  // changes, from 100 to 101, and the rest of the file stays as it was.
  text.replace(text.find("\"candidatesEvaluated\":100"), 25, "\"candidatesEvaluated\":101");
  write_file(tampered, text);
  // rfind with position 0 can match only at the start, so this asks whether the message begins
  // with the prefix.
  EXPECT_EQ(refusal(run_tool(VERDICT_PATH, {tampered})).rfind("round result refused: ", 0), 0u);
  EXPECT_NE(refusal(run_tool(VERDICT_PATH, {tampered})).find("round.evidence: "),
            std::string::npos);
  const std::string missing = (dir.path() / "missing.json").string();
  // The whole message is compared here: a file that cannot be opened is reported by its path,
  // without the "round result refused" prefix, and still with exit status 1.
  EXPECT_EQ(refusal(run_tool(VERDICT_PATH, {missing})),
            missing + ": cannot open: No such file or directory");
  const std::string empty;
  EXPECT_EQ(refusal(run_tool(VERDICT_PATH, {"-"}, &empty)).rfind("round result refused: json: ", 0),
            0u);
  // A stdout that cannot be written is a failure too, reported on stderr.
  test_support::RunOptions full;
  // Uses run_process directly, because run_tool offers no choice of stdout. The round itself is
  // good, so the failed write is what turns the status to 1.
  full.args = {ROUND_RESULT_PATH};
  full.in = test_support::Input::kDevNull;
  full.out = test_support::Sink::kDevFull;
  const auto run = test_support::run_process(VERDICT_PATH, full);
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_NE(run.err.find("\"message\":\"cannot write stdout\""), std::string::npos) << run.err;

  const std::string refused = "vantrel-torvo-grid-verdict: ";
  // Usage errors exit with 2 and print a plain line and the usage text, not the JSON document of a
  // refusal.
  torvo_test::expect_runs(
      VERDICT_PATH,
      {
          {{"--help"}, 0, kVerdictUsage, ""},
          {{}, 2, "", refused + "a verdict needs 1 round result, got 0\n" + kVerdictUsage},
          {{"a", "b"}, 2, "", refused + "a verdict needs 1 round result, got 2\n" + kVerdictUsage},
          {{"--replay", "a"}, 2, "", refused + "unknown option --replay\n" + kVerdictUsage},
      });
}

TEST(VerdictCli, TheVerifierChecksAVerdictWithOrWithoutItsRound) {
  test_support::TempDir dir;
  const std::string verdict = (dir.path() / "verdict.json").string();
  write_file(verdict, golden_verdict());
  const std::string ok =
      verdict + ": ok: verdict TGVX-1DA38F1702E1E3F44335, round TGRX-1FD49DE5BDF74C5632E2\n";
  // The round's line comes before the verdict's in the output, even though --round is given after
  // --verdict.
  const std::string round_ok =
      std::string(ROUND_RESULT_PATH) + ": ok: round TGRX-1FD49DE5BDF74C5632E2\n";
  // The same verdict with a space before its line feed.
  std::string spaced_text = golden_verdict();
  // Inserting at size() - 1 puts the space just before the final line feed. If the golden text had
  // 100 bytes, the space would be at offset 99 of 101 bytes, which is the size() - 2 expected
  // below.
  spaced_text.insert(spaced_text.size() - 1, " ");
  const std::string spaced = (dir.path() / "spaced.json").string();
  write_file(spaced, spaced_text);
  const std::string refused = "vantrel-torvo-grid-verify: ";
  // Findings about the verdict file go to stdout, even when it cannot be read and the status is 2;
  // wrong combinations of options go to stderr with the usage text. --round without --verdict, and
  // --verdict together with a response operand, are both refused.
  torvo_test::expect_runs(
      VERIFY_PATH,
      {
          {{"--verdict", verdict}, 0, ok, ""},
          {{"--replay", "--verdict", verdict, "--round", ROUND_RESULT_PATH}, 0, round_ok + ok, ""},
          {{"--verdict", verdict, "--format", "json"},
           0,
           "[{\"failures\":[],\"file\":\"" + verdict +
               "\",\"ok\":true,\"roundResultId\":\"TGRX-1FD49DE5BDF74C5632E2\",\"verdictId\":"
               "\"TGVX-1DA38F1702E1E3F44335\"}]\n",
           ""},
          {{"--verdict", spaced},
           1,
           spaced +
               ": rejected: canonical: the bytes are not the verdict's canonical text and one "
               "line feed; they first differ at byte offset " +
               std::to_string(spaced_text.size() - 2) + "\n",
           ""},
          {{"--verdict", (dir.path() / "none").string()},
           2,
           (dir.path() / "none").string() +
               ": rejected: read: cannot open: No such file or directory\n",
           ""},
          {{"--round", ROUND_RESULT_PATH, "x"},
           2,
           "",
           refused + "--round needs --verdict\n" + kVerifyUsage},
          {{"--verdict", verdict, "x"},
           2,
           "",
           refused + "--verdict is checked without responses\n" + kVerifyUsage},
          {{"--verdict"}, 2, "", refused + "--verdict needs a value\n" + kVerifyUsage},
      });
}

}  // namespace
