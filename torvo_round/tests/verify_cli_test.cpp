// The verifier's command line, run as a subprocess: its outputs and exit
// statuses, help and every kind of usage error byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "golden_responses.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using canonical_json::Array;
using canonical_json::Value;
using test_support::write_file;
using torvo_test::golden_response;
using torvo_test::member;
using torvo_test::receipt_of;
using torvo_test::text_of;

// Kept here as a full copy and not taken from the tool, so a change in the tool's wording must be
// made in both places. Help expects it as the whole of standard output, and a usage error as the
// end of standard error.
const std::string kUsage =
    "usage: vantrel-torvo-grid-verify [--replay] [--format text|json] RESPONSE...\n"
    "  RESPONSE  a slice response file; - reads standard input\n"
    "  --replay  also re-execute each slice and require a byte-identical receipt body\n"
    "       vantrel-torvo-grid-verify --verdict VERDICT [--round ROUND] [--replay] [--format "
    "text|json]\n"
    "  VERDICT   a holdout verdict; ROUND, the round result it names; --replay also re-executes\n"
    "            its holdout backtest\n"
    "exit status: 0 all accepted, 1 any rejected, 2 usage error or unreadable file\n";

// The exact standard error of a usage error: the program name and the problem on one line, then
// the full usage text. An empty --format= value leaves a trailing space after "unknown format",
// which the cases spell out.
std::string refused(const std::string& problem) {
  return "vantrel-torvo-grid-verify: " + problem + "\n" + kUsage;
}

// The input is passed only by cases that read "-". It is a pointer, so the string has to live
// until the call returns.
test_support::ProcessResult verify(std::vector<std::string> args,
                                   const std::string* input = nullptr) {
  return torvo_test::run_tool(VERIFY_PATH, std::move(args), input);
}

TEST(VerifyCli, TextAndJsonOutputAndExitStatus) {
  test_support::TempDir dir;
  const std::string good = (dir.path() / "good.json").string();
  const std::string bad = (dir.path() / "bad.json").string();
  write_file(good, text_of(golden_response(1)));
  Value tampered = golden_response(2);
  // Both changes are made outside the signed body text: the execution id beside it and the
  // response's own effects. So exactly two checks fail and the body still replays.
  member(receipt_of(tampered), "executionId") = "TGSX-1";
  member(member(tampered, "effects"), "publishes") = true;
  const std::string bad_text = text_of(tampered);
  write_file(bad, bad_text);

  auto run = verify({good});
  EXPECT_EQ(run.exit_code(), 0);
  EXPECT_EQ(run.out, good + ": ok: slice 1, TGSX-E7D57B9EB68B7C598B04\n");
  EXPECT_EQ(run.err, "");

  // The tampered text comes through standard input while the good one is a file. Results follow
  // the order of the arguments, and one rejection makes the whole run exit with 1, though the
  // first response is accepted.
  run = verify({"--replay", good, "-"}, &bad_text);
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_EQ(run.out, good +
                         ": ok: slice 1, TGSX-E7D57B9EB68B7C598B04\n"
                         "-: rejected: response.effects: effects are "
                         "{\"createsRun\":false,\"externalActions\":false,\"opensHoldout\":false,"
                         "\"publishes\":true,\"writesLedger\":false}\n"
                         "-: rejected: receipt.executionId: executionId is \"TGSX-1\", expected "
                         "TGSX-A5CFC136A8DC709507E5\n");

  run = verify({"--format", "json", good, bad});
  EXPECT_EQ(run.exit_code(), 1);
  // Drops the final line feed before parsing. If the output is empty, size() - 1 wraps round,
  // substr still returns an empty string, and the assertion below reports the failure.
  auto report = canonical_json::parse(run.out.substr(0, run.out.size() - 1));
  ASSERT_TRUE(report.has_value()) << run.out;
  // Writing the parsed report again must give the same bytes, which shows that the tool's JSON is
  // canonical text with one line feed.
  EXPECT_EQ(canonical_json::to_text(*report) + "\n", run.out);
  const Array& items = report->as_array();
  ASSERT_EQ(items.size(), 2u);
  // The path is put between the quotes as it is, so this holds only while the temporary path has
  // no character that JSON escapes.
  EXPECT_EQ(canonical_json::to_text(items[0]),
            "{\"executionId\":\"TGSX-E7D57B9EB68B7C598B04\",\"failures\":[],\"file\":\"" + good +
                "\",\"ok\":true,\"sliceIndex\":1}");
  EXPECT_EQ(items[1].find("ok")->as_bool(), false);
  EXPECT_EQ(*items[1].find("sliceIndex"), Value::unsigned_int(2));
  // The report shows the id the response claims, not the one it should have. The expected id
  // appears only in the failure's detail.
  EXPECT_EQ(*items[1].find("executionId"), Value("TGSX-1"));
  ASSERT_EQ(items[1].find("failures")->as_array().size(), 2u);
  // The failures keep the order of the checks: the response's effects come first and the receipt's
  // execution id second.
  EXPECT_EQ(*items[1].find("failures")->as_array()[1].find("check"), Value("receipt.executionId"));
}

TEST(VerifyCli, UsageErrorsUnreadableAndOversizedFiles) {
  test_support::TempDir dir;
  const std::string big = (dir.path() / "big.json").string();
  // Ten million opening brackets are over the bound of 4194304 bytes and would also be very deep
  // JSON. The expected "size" failure shows that the length is judged before any parsing.
  write_file(big, std::string(10 * 1000 * 1000, '['));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stream_has;  // on stdout for results, stderr for usage
  };
  // An unreadable path gives 2, like a usage error, although its message is printed as a result.
  // The oversized file could be read and was refused, so it gives 1.
  const std::vector<Case> cases = {
      {{}, 2, "no response given"},
      {{"--format", "yaml", "x"}, 2, "unknown format yaml"},
      {{"--format"}, 2, "--format needs a value"},
      {{"--frobnicate", "x"}, 2, "unknown option --frobnicate"},
      {{(dir.path() / "missing.json").string()}, 2, "rejected: read: cannot open: No such file"},
      {{dir.path().string()}, 2, "rejected: read: cannot read: Is a directory"},
      {{big}, 1, "rejected: size: response exceeds 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto run = verify(c.args);
    EXPECT_EQ(run.exit_code(), c.status);
    // Searches both streams joined together, since rejections go to standard output and usage
    // errors to standard error. The next test pins down which stream is used.
    EXPECT_NE((run.out + run.err).find(c.stream_has), std::string::npos) << run.out << run.err;
  }
}

// The exact streams of help and of every kind of usage error: the first
// problem from the left is the one reported.
TEST(VerifyCli, HelpAndUsageErrorsExactly) {
  // Each row gives the arguments, the exit status, and the exact standard output and standard
  // error. Reading stops at the first decisive argument: "--help --frob" prints help, while
  // "--frob --help" is an error. A missing response is reported only once the options themselves
  // are fine, as with "--replay" alone. After "--" even "-x" and "--help" are file names, so they
  // end as unreadable files.
  torvo_test::expect_runs(
      VERIFY_PATH,
      {
          {{"--help"}, 0, kUsage, ""},
          {{"-h"}, 0, kUsage, ""},
          {{"--help", "--frob"}, 0, kUsage, ""},
          {{"x", "--help"}, 0, kUsage, ""},
          {{"--frob", "--help"}, 2, "", refused("unknown option --frob")},
          {{"-x"}, 2, "", refused("unknown option -x")},
          // Forms an option parser may read otherwise: still unknown options.
          {{"--replay=1", "x"}, 2, "", refused("unknown option --replay=1")},
          {{"-hx"}, 2, "", refused("unknown option -hx")},
          {{"-5", "--help"}, 2, "", refused("unknown option -5")},
          {{"x", "---x"}, 2, "", refused("unknown option ---x")},
          {{"--format=", "x"}, 2, "", refused("unknown format ")},
          {{"--format", "-5", "x"}, 2, "", refused("unknown format -5")},
          {{"--replay"}, 2, "", refused("no response given")},
          {{"--format=yaml", "x"}, 2, "", refused("unknown format yaml")},
          {{"--format", "yaml", "--frob", "x"}, 2, "", refused("unknown format yaml")},
          {{"--frob", "--format", "yaml", "x"}, 2, "", refused("unknown option --frob")},
          {{"--frob", "--format"}, 2, "", refused("unknown option --frob")},
          {{"--format", "json", "--format", "yaml", "x"}, 2, "", refused("unknown format yaml")},
          {{"x", "--replay", "--format"}, 2, "", refused("--format needs a value")},
          {{"--", "-x"}, 2, "-x: rejected: read: cannot open: No such file or directory\n", ""},
          {{"--format", "json", "--", "--help"},
           2,
           "[{\"executionId\":null,\"failures\":[{\"check\":\"read\",\"detail\":\"cannot open: No "
           "such file or directory\"}],\"file\":\"--help\",\"ok\":false,\"sliceIndex\":null}]\n",
           ""},
      });
}

// Options and files in any order; the last --format wins; - is standard input.
TEST(VerifyCli, OptionsAnywhereAndStandardInput) {
  test_support::TempDir dir;
  const std::string good = (dir.path() / "good.json").string();
  const std::string text = text_of(golden_response(0));
  write_file(good, text);
  // The end of the text line for slice 0. Each case puts the name it passed in front, the path or
  // "-".
  const std::string ok = ": ok: slice 0, TGSX-313BE01B4BCB323EF1E3\n";
  struct Case {
    std::vector<std::string> args;
    // True sends the good response to standard input. It goes with the cases that name "-" as a
    // file.
    bool stdin_is_good;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{good, "--format=text"}, false, good + ok},
      {{"--format", "json", "--format", "text", good}, false, good + ok},
      {{"-", "--replay"}, true, "-" + ok},
      {{"--format=json", "-"},
       true,
       "[{\"executionId\":\"TGSX-313BE01B4BCB323EF1E3\",\"failures\":[],\"file\":\"-\","
       "\"ok\":true,\"sliceIndex\":0}]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The null pointer and the address of the text share one type here, const std::string*. The
    // text is a local that outlives the call.
    const auto run = verify(c.args, c.stdin_is_good ? &text : nullptr);
    // Each case is an accepted response, so the status and the empty standard error are common to
    // them and only the output differs.
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
