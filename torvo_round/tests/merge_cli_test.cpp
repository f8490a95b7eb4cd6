// The merge's command line, run as a subprocess: the round result or
// nothing on stdout, the reasons on stderr, help and the usage errors byte
// for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "golden_responses.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using torvo_test::golden_response;
using torvo_test::golden_round;
using torvo_test::text_of;

// Runs the merge program as a child process and compares its exit status, stdout and stderr with
// what is expected. One test writes the golden responses to a temporary directory and merges them,
// then tries sets that must fail with nothing on stdout. The other needs no files: it pins the
// order in which options, operand count and file names are judged, and builds its expected stderr
// from the usage text here.
const std::string kUsage =
    "usage: vantrel-torvo-grid-merge [--replay] R0 R1 R2\n"
    "  R0 R1 R2  the three slice responses of one round, in any order; - reads stdin\n"
    "  --replay  also re-execute each slice and require a byte-identical receipt body\n"
    "exit status: 0 round result on stdout, 1 refused, 2 usage error or unreadable file\n";

test_support::ProcessResult merge(std::vector<std::string> args) {
  return torvo_test::run_tool(MERGE_PATH, std::move(args));
}

TEST(MergeCli, WritesTheRoundResultOrNothing) {
  test_support::TempDir dir;
  std::vector<std::string> files;
  for (int slice = 0; slice < 3; ++slice) {
    const auto path = dir.path() / ("slice-" + std::to_string(slice) + ".json");
    test_support::write_file(path, text_of(golden_response(slice)));
    // Inserting at the front leaves the files in the order 2, 1, 0, so the golden result also has
    // to come out of operands that are not in slice order.
    files.insert(files.begin(), path.string());
  }
  std::vector<std::string> args = {"--replay"};
  args.insert(args.end(), files.begin(), files.end());
  auto run = merge(args);
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  EXPECT_EQ(run.out, golden_round());
  EXPECT_EQ(run.err, "");

  const std::string s0 = (dir.path() / "slice-0.json").string();
  // Three good files follow the bad option, so the option alone accounts for the refusal.
  args = {"--frob"};
  args.insert(args.end(), files.begin(), files.end());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_has;
  };
  // Status 2 covers a wrong count, a bad option or an unreadable file; status 1 is for three
  // readable responses that do not form a round, here slice 0 three times.
  const std::vector<Case> cases = {
      {{s0, s0}, 2, "a round needs 3 slice responses, got 2"},
      {args, 2, "unknown option --frob"},
      {{s0, s0, (dir.path() / "missing").string()}, 2, "missing: cannot open"},
      {{s0, s0, s0}, 1, "vantrel-torvo-grid-merge: slices: slice 0 is given 3 times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    run = merge(c.args);
    EXPECT_EQ(run.exit_code(), c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
  }
}

// The exact streams of help and of the usage errors.
TEST(MergeCli, HelpAndUsageErrorsExactly) {
  const auto refused = [](const std::string& problem) {
    return "vantrel-torvo-grid-merge: " + problem + "\n" + kUsage;
  };
  // An unreadable file gets its reason alone, without the usage text, although the exit status is
  // 2 as for a usage error.
  const auto unreadable = [](const std::string& file) {
    return "vantrel-torvo-grid-merge: " + file + ": cannot open: No such file or directory\n";
  };
  // Options are judged from left to right: help before --frob wins with status 0, help after it is
  // not reached. A wrong count is reported before any file is opened, and --replay does not count
  // as an operand. After "--" even "--help" is a file name, and all three unreadable names are
  // reported rather than just the first.
  torvo_test::expect_runs(
      MERGE_PATH,
      {
          {{"--help"}, 0, kUsage, ""},
          {{"-h", "a", "b"}, 0, kUsage, ""},
          {{"a", "--help", "--frob"}, 0, kUsage, ""},
          {{"--frob", "--help"}, 2, "", refused("unknown option --frob")},
          {{"a", "b", "-x"}, 2, "", refused("unknown option -x")},
          {{"--replay=true", "a", "b", "c"}, 2, "", refused("unknown option --replay=true")},
          {{"-hx", "a", "b", "c"}, 2, "", refused("unknown option -hx")},
          {{"a", "b", "c", "-5"}, 2, "", refused("unknown option -5")},
          {{}, 2, "", refused("a round needs 3 slice responses, got 0")},
          {{"--replay", "a", "b", "c", "d"},
           2,
           "",
           refused("a round needs 3 slice responses, got 4")},
          {{"--", "-x", "-y", "--help"},
           2,
           "",
           unreadable("-x") + unreadable("-y") + unreadable("--help")},
      });
}

}  // namespace
