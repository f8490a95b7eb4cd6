// `run --pbo` through the built executable: the same bytes for every
// number of workers and from merged shards, and what it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "canonical_json/seal.h"
#include "canonical_json/value.h"
#include "test_support/process.h"

namespace {

// Each test starts the built executable as a child process and judges it by exit status, stdout
// and stderr. `run` supplies the common arguments and hands them to `lorvic`; the JSON it returns
// is parsed in place or written to a temporary file that a later `merge`, `report` or `verify`
// call reads. The tests share no state beyond these constants, and each one makes the documents it
// needs. The paths are relative, so the tests depend on the working directory.
constexpr const char* kScript = "testdata/sma_rsi.lvc";
constexpr const char* kCsv = "testdata/bars.csv";  // 120 bars

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The child's stdin is the null device, so a command that read it would meet end of file instead
// of waiting for input.
Outcome lorvic(const std::vector<std::string>& args) {
  test_support::RunOptions options;
  options.args = args;
  options.in = test_support::Input::kDevNull;
  test_support::ProcessResult run = test_support::run_process(LORVIC_PATH, options);
  // Braced initialisation evaluates left to right: the exit code is read before the two strings
  // are moved out of `run`.
  return Outcome{run.exit_code(), std::move(run.out), std::move(run.err)};
}

// The process id keeps test processes running at the same time apart. Within one process the same
// name gives the same path, so a second write replaces the first.
std::string temp_path(const std::string& name) {
  return testing::TempDir() + name + "." + std::to_string(::getpid());
}

// The run of `extra` over candidates [from, to) of 30.
Outcome run(const std::vector<std::string>& extra, const std::string& range = "0:30") {
  std::vector<std::string> args = {"run", kScript,   "--bars", kCsv,     "--universe",
                                   "30",  "--range", range,    "--quiet"};
  // `extra` goes last, so a bare `--pbo` at its front follows `--quiet` and cannot take a fixed
  // argument as its value.
  args.insert(args.end(), extra.begin(), extra.end());
  return lorvic(args);
}

TEST(LorvicPbo, SameBytesForEveryJobsAndFromMergedShards) {
  // The first element spells out its type because the loop's list type is deduced from it; the
  // second, a bare braced list, then converts to it.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--pbo=4"}, {"--pbo", "--objective", "sharpe"}}) {
    SCOPED_TRACE(extra.front());
    std::vector<std::string> one = extra;
    one.insert(one.end(), {"--jobs", "1"});
    const Outcome whole = run(one);
    ASSERT_EQ(whole.status, 0) << whole.err;
    auto doc = canonical_json::parse(whole.out);
    ASSERT_TRUE(doc.has_value());
    const canonical_json::Value* pbo = doc->find("pbo");
    ASSERT_NE(pbo, nullptr);
    EXPECT_NE(doc->find("candidates")->as_array()[0].find("blockSums"), nullptr);
    std::vector<std::string> eight = extra;
    eight.insert(eight.end(), {"--jobs", "8"});
    EXPECT_EQ(run(eight).out, whole.out);
    std::vector<std::string> merge = {"merge"};
    // The shards cover all 30 candidates without overlap, in uneven sizes (10, 7 and 13) and out
    // of order, so the merge has to restore the order itself.
    const char* ranges[] = {"20:30", "0:7", "7:20"};
    for (const char* r : ranges) {
      // The first two characters suffice for distinct names: `shard20`, `shard0:` and `shard7:`.
      const std::string path = temp_path(std::string("shard") + r[0] + r[1]);
      // The unnamed stream closes at the end of the statement, so the shard is fully written
      // before `merge` opens it.
      std::ofstream(path) << run(extra, r).out;
      merge.push_back(path);
    }
    const Outcome merged = lorvic(merge);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(merged.out, whole.out);
    // Starts at 1 because `merge[0]` is the subcommand, not a file.
    for (std::size_t k = 1; k < merge.size(); ++k) std::remove(merge[k].c_str());
  }
}

// The report of a --pbo run says its probability in words and draws the
// logits and the in-sample against out-of-sample ratios; a plain run's has
// no such section.
TEST(LorvicPbo, TheReportShowsItsSection) {
  for (const bool with : {true, false}) {
    const std::string doc = temp_path(with ? "report-pbo.json" : "report-plain.json");
    const std::string html = temp_path("report.html");
    std::ofstream(doc)
        << run(with ? std::vector<std::string>{"--pbo=4"} : std::vector<std::string>{}).out;
    const Outcome o = lorvic({"report", doc, "--script", kScript, "--bars", kCsv, "-o", html});
    ASSERT_EQ(o.status, 0) << o.err;
    std::ifstream in(html);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("<h2>Probability of backtest overfitting</h2>") != std::string::npos, with);
    EXPECT_EQ(text.find("id=\"pbo-histogram\"") != std::string::npos, with);
    EXPECT_EQ(text.find("id=\"pbo-scatter\"") != std::string::npos, with);
    if (with) {
      auto value = canonical_json::parse(run({"--pbo=4"}).out);
      ASSERT_TRUE(value.has_value());
      // The document holds a fraction and the page a percentage with one decimal: 0.25 is looked
      // for as `25.0 %`.
      const double pbo = value->find("pbo")->find("pbo")->as_double();
      char shown[32];
      std::snprintf(shown, sizeof shown, "<b id=\"pbo\">%.1f %%</b>", pbo * 100.0);
      EXPECT_NE(text.find(shown), std::string::npos) << shown;
    }
    std::remove(doc.c_str());
    std::remove(html.c_str());
  }
}

// verify re-runs the statistics and block sums of its sample: a sealed
// document passes, and one with a block sum changed (of a candidate that is
// never the in-sample best, so the result still follows from the sums) and
// sealed again differs there.
TEST(LorvicPbo, VerifyReRunsTheBlockSums) {
  const std::string path = temp_path("verify-pbo.json");
  const Outcome made = run({"--pbo=4", "--objective", "sharpe"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::ofstream(path) << made.out;
  // `--sample all` makes sure the candidate changed below is among those re-run.
  const std::vector<std::string> verify = {"verify", path, "--script", kScript,
                                           "--bars", kCsv, "--sample", "all"};
  const Outcome passed = lorvic(verify);
  EXPECT_EQ(passed.status, 0) << passed.out << passed.err;

  auto doc = canonical_json::parse(made.out);
  ASSERT_TRUE(doc.has_value());
  const canonical_json::Value* pbo = doc->find("pbo");
  // One flag for each of the 30 candidates; the second element of a choice is the index to mark.
  // At least one flag must stay false for `never` to be a valid index.
  std::vector<bool> chosen(30, false);
  for (const canonical_json::Value& c : pbo->find("choices")->as_array())
    chosen[c.as_array()[1].as_unsigned()] = true;
  const auto never = std::find(chosen.begin(), chosen.end(), false) - chosen.begin();
  auto& candidate = doc->as_object()["candidates"].as_array()[never].as_object();
  auto& first = candidate["blockSums"].as_array()[0].as_array();
  first[0] = canonical_json::Value::unsigned_int(first[0].as_unsigned() + 1);
  // The old seal goes first and the new one is computed after the edit, so `verify` gets past the
  // fingerprint and has to find the changed sum by recomputing.
  doc->as_object().erase("resultFingerprintSha256");
  const std::string seal = canonical_json::seal_fingerprint(*doc, {"resultFingerprintSha256"});
  doc->as_object()["resultFingerprintSha256"] = canonical_json::Value(seal);
  // Writing to the same path lets the `verify` arguments above serve again.
  std::ofstream(path) << canonical_json::to_text(*doc) + "\n";
  const Outcome differs = lorvic(verify);
  // Status 1 goes with a difference reported on stdout, unlike the refusals in the next test,
  // which leave stdout empty.
  EXPECT_EQ(differs.status, 1) << differs.out << differs.err;
  EXPECT_NE(differs.out.find("candidate " + std::to_string(never) + ": blockSums[0] is"),
            std::string::npos)
      << differs.out;
  std::remove(path.c_str());
}

TEST(LorvicPbo, RefusesWhatItCannotDoInOneLine) {
  const std::string plain = temp_path("plain.json");
  const std::string with_pbo = temp_path("pbo.json");
  // The two ranges adjoin without overlapping, so the blocks of `pbo` are what keeps these
  // documents from merging.
  std::ofstream(plain) << run({}, "0:10").out;
  std::ofstream(with_pbo) << run({"--pbo=4"}, "10:20").out;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // 3 is inside the limits but odd; 22 is even, so only the upper limit rules it out.
  const Case cases[] = {
      {{"run", kScript, "--bars", kCsv, "--universe", "4", "--pbo=3"},
       "--pbo: expected an even number of blocks from 2 to 20, got `3`"},
      {{"run", kScript, "--bars", kCsv, "--universe", "4", "--pbo=22"},
       "--pbo: expected an even number of blocks from 2 to 20"},
      {{"run", kScript, "--bars", kCsv, "--universe", "4", "--pbo", "--format", "table"},
       "--pbo writes its result in the JSON document only"},
      {{"merge", plain, with_pbo}, "differ in the blocks of `pbo`"},
  };
  for (const Case& c : cases) {
    const Outcome o = lorvic(c.args);
    EXPECT_NE(o.status, 0) << c.error;
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
    // Exactly one newline means the whole message is a single line, with no usage text after it.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  std::remove(plain.c_str());
  std::remove(with_pbo.c_str());
}

}  // namespace
