// `lorvic walkforward` and its `verify` through the built executable: every
// fold against the `run --holdout` of a file of exactly its bars (its
// in-sample choice and its test window) and its stitched returns against
// `backtest --equity` of the test window after its warm-up; the bytes for
// every --jobs; the refusals; and verify of honest and tampered documents.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "canonical_json/seal.h"
#include "canonical_json/value.h"
#include "lorvic_cli.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using lorvic_cli::at;
using lorvic_cli::lorvic;
using lorvic_cli::number;
using lorvic_cli::Outcome;
using lorvic_cli::parsed;
using lorvic_cli::resealed;

using canonical_json::Value;

constexpr const char* kScript = "testdata/sma_rsi.lvc";
constexpr const char* kCsv = "testdata/bars.csv";  // 120 bars

std::uint64_t count(const Value& v, const char* key) { return at(v, key).as_unsigned(); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A CSV file of bars [start, end) of the test bars.
std::string bars_between(const test_support::TempDir& dir, std::uint64_t start, std::uint64_t end) {
  const std::vector<std::string> all = lines_of(test_support::read_file(kCsv));
  std::string text = all[0] + "\n";
  for (std::uint64_t k = start; k < end; ++k) text += all[1 + k] + "\n";
  const std::string path =
      (dir.path() / ("bars_" + std::to_string(start) + "_" + std::to_string(end) + ".csv"))
          .string();
  test_support::write_file(path, text);
  return path;
}

std::vector<std::string> walkforward_args(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"walkforward", kScript, "--bars", kCsv,
                                   "--universe",  "24",    "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Each fold is the run it is made of: `run --objective O --holdout M` of a
// file of the fold's in-sample bars and test window chooses the same
// candidate with the same figures and tests it to the same figures; the
// fold's stitched returns are the test window's `backtest --equity` curve
// over its marks and its final equity.
TEST(LorvicWalkforward, FoldsAreTheRunsTheyAreMadeOf) {
  struct Case {
    std::vector<std::string> options;
    std::uint64_t folds;
  };
  const Case cases[] = {
      {{"--train", "70", "--test", "10", "--step", "15", "--objective", "sharpe"}, 3},
      {{"--train", "70", "--test", "10", "--step", "15", "--objective", "sharpe", "--anchored"}, 3},
      {{"--train", "65", "--test", "25"}, 2},
      {{"--train", "60", "--test", "20", "--anchored", "--objective", "profit_factor"}, 3},
  };
  const test_support::TempDir dir;
  for (const Case& c : cases) {
    const Outcome w = lorvic(walkforward_args(c.options));
    ASSERT_EQ(w.status, 0) << w.err;
    const Value doc = parsed(w.out);
    EXPECT_EQ(canonical_json::to_text(doc) + "\n", w.out);
    const Value& inputs = at(doc, "inputs");
    const std::uint64_t train = count(inputs, "train");
    const std::uint64_t test = count(inputs, "test");
    const std::uint64_t step = count(inputs, "step");
    const bool anchored = at(inputs, "anchored").as_bool();
    const std::string objective = at(inputs, "objective").as_string();
    const auto& folds = at(doc, "folds").as_array();
    ASSERT_EQ(folds.size(), c.folds);
    const auto& stitched = at(at(doc, "stitched"), "returns").as_array();
    EXPECT_EQ(stitched.size(), c.folds * test);
    for (std::uint64_t k = 0; k < folds.size(); ++k) {
      const Value& fold = folds[k];
      const std::uint64_t start = train + k * step;
      const Value& in = at(fold, "inSample");
      EXPECT_EQ(count(at(in, "bars"), "start"), anchored ? 0 : start - train);
      EXPECT_EQ(count(at(in, "bars"), "end"), start);
      const std::string file = bars_between(dir, anchored ? 0 : start - train, start + test);
      const Outcome r = lorvic({"run", kScript, "--bars", file, "--universe", "24", "--objective",
                                objective, "--holdout", std::to_string(test), "--quiet"});
      ASSERT_EQ(r.status, 0) << r.err;
      const Value run = parsed(r.out);
      const Value& chosen = at(in, "chosen");
      ASSERT_FALSE(chosen.is_null());
      ASSERT_EQ(at(run, "bestIndex"), at(chosen, "index")) << k;
      EXPECT_EQ(at(run, "benchmarkReturnPct"), at(in, "benchmarkReturnPct"));
      for (const Value& cand : at(run, "candidates").as_array()) {
        if (!(at(cand, "index") == at(chosen, "index"))) continue;
        for (const char* key : {"metrics", "params", "qualityScore", "statistics"}) {
          EXPECT_EQ(at(cand, key), at(chosen, key)) << key << " of fold " << k;
        }
      }
      const Value& held = at(run, "holdout");
      const Value& out = at(fold, "outOfSample");
      EXPECT_EQ(count(at(out, "bars"), "start"), start);
      EXPECT_EQ(count(at(out, "bars"), "end"), start + test);
      EXPECT_EQ(at(held, "benchmarkReturnPct"), at(out, "benchmarkReturnPct"));
      EXPECT_EQ(at(held, "warmupBars"), at(out, "warmupBars"));
      const Value& tested = at(held, "candidates").as_array().at(0);
      for (const char* key : {"metrics", "qualityScore", "statistics"}) {
        EXPECT_EQ(at(tested, key), at(out, key)) << key << " of fold " << k;
      }

      // The test window after its 55 warm-up bars, backtested on its own.
      const std::string window = bars_between(dir, start - 55, start + test);
      const std::string equity = (dir.path() / "equity.csv").string();
      const Outcome b =
          lorvic({"backtest", kScript, "--bars", window, "--params",
                  canonical_json::to_text(at(chosen, "params")), "--equity", equity, "--quiet"});
      ASSERT_EQ(b.status, 0) << b.err;
      const Value bt = parsed(b.out);
      EXPECT_EQ(at(at(out, "metrics"), "totalReturnPct"), at(bt, "pnl_pct"));
      EXPECT_EQ(at(at(out, "metrics"), "equityFinal"), at(bt, "equity_final"));
      for (const Value& t : at(bt, "trade_log").as_array()) {
        EXPECT_GE(number(at(t, "entry_index")), 55.0);
      }
      std::vector<double> marks;
      const std::vector<std::string> rows = lines_of(test_support::read_file(equity));
      for (std::size_t j = 1; j < rows.size(); ++j) {
        std::vector<std::string> cells;
        std::stringstream row(rows[j]);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        marks.push_back(std::stod(cells.at(4)));
      }
      ASSERT_EQ(marks.size(), test);
      EXPECT_EQ(marks[0], number(at(inputs, "capital")));
      marks.push_back(number(at(bt, "equity_final")));
      for (std::uint64_t j = 0; j < test; ++j) {
        EXPECT_NEAR(number(stitched[k * test + j]), marks[j + 1] / marks[j] - 1.0, 1e-15)
            << "fold " << k << " return " << j;
      }
    }
  }
}

// The same bytes for every --jobs, sealed like a run document; rolling and
// anchored folds test the same windows and differ only in sample.
TEST(LorvicWalkforward, SameBytesForEveryJobCountAndSealed) {
  const std::vector<std::string> rolling = {"--train", "60", "--test", "20"};
  std::vector<std::string> one = walkforward_args(rolling), eight = one;
  one.insert(one.end(), {"--jobs", "1"});
  eight.insert(eight.end(), {"--jobs", "8"});
  const Outcome a = lorvic(one);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(lorvic(eight).out, a.out);
  const Value doc = parsed(a.out);
  EXPECT_EQ(at(doc, "schema"), Value("lorvic.walkforward.v1"));
  EXPECT_EQ(at(doc, "resultFingerprintSha256"),
            Value(canonical_json::seal_fingerprint(doc, {"resultFingerprintSha256"})));

  std::vector<std::string> anchored_args = walkforward_args(rolling);
  anchored_args.push_back("--anchored");
  const Value anchored = parsed(lorvic(anchored_args).out);
  const auto& r = at(doc, "folds").as_array();
  const auto& n = at(anchored, "folds").as_array();
  ASSERT_EQ(r.size(), n.size());
  for (std::size_t k = 0; k < r.size(); ++k) {
    EXPECT_EQ(count(at(at(r[k], "inSample"), "bars"), "start"), 20 * k);
    EXPECT_EQ(count(at(at(n[k], "inSample"), "bars"), "start"), 0u);
    EXPECT_EQ(at(at(r[k], "inSample"), "bars").find("end")->as_unsigned(),
              at(at(n[k], "inSample"), "bars").find("end")->as_unsigned());
  }
  // The first fold's in-sample bars are the same either way.
  EXPECT_EQ(r[0], n[0]);
}

TEST(LorvicWalkforward, RefusesBadArgumentsInOneLine) {
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {{"--train", "59", "--test", "20"},
       "lorvic: --train 59: a fold chooses on at least 60 bars (a backtest needs that many)\n"},
      {{"--train", "60", "--test", "4"},
       "lorvic: --test 4: a fold tests at least 5 bars (its backtest reads 55 warm-up bars before "
       "them and needs 60)\n"},
      {{"--train", "60", "--test", "20", "--step", "10"},
       "lorvic: --step 10 is below --test 20: the test windows would overlap and the stitched "
       "curve would count their bars twice\n"},
      {{"--train", "100", "--test", "21"},
       "lorvic: too few bars for a fold: 120 bars, a fold needs --train + --test = 121\n"},
      {{"--train", "60", "--test", "20", "--objective", "calmar"},
       "lorvic: --objective: expected score, sharpe, return or profit_factor, got `calmar`\n"},
      {{"--train", "sixty", "--test", "20"},
       "lorvic: invalid --train `sixty`: expected an unsigned integer\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = lorvic(walkforward_args(c.options));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.message);
  }
}

// verify passes the document it re-runs and names the check each tampered
// one fails: bytes, seal, derived figures, inputs, folds re-run.
TEST(LorvicWalkforward, VerifyNamesTheCheckATamperedDocumentFails) {
  const test_support::TempDir dir;
  const Outcome w = lorvic(walkforward_args({"--train", "60", "--test", "20"}));
  ASSERT_EQ(w.status, 0) << w.err;
  const std::string path = (dir.path() / "wf.json").string();
  const auto verify = [&](const std::string& text, const std::string& sample,
                          const std::string& bars = kCsv) {
    test_support::write_file(path, text);
    return lorvic(
        {"verify", path, "--script", kScript, "--bars", bars, "--sample", sample, "--seed", "7"});
  };
  const Outcome honest = verify(w.out, "all");
  EXPECT_EQ(honest.status, 0) << honest.out << honest.err;
  EXPECT_NE(honest.out.find("verified: "), std::string::npos);
  EXPECT_EQ(verify(w.out, "1").status, 0);

  const auto fold = [](Value& v, std::size_t k) -> Value& {
    return v.as_object()["folds"].as_array()[k];
  };
  struct Case {
    const char* name;
    std::function<std::string(Value)> tamper;
    std::string sample;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"not canonical", [&](Value v) { return canonical_json::to_text(v) + " \n"; }, "0", 2,
       "canonical: the bytes are not the document's canonical text"},
      {"seal",
       [&](Value v) {
         v.as_object()["resultFingerprintSha256"] = std::string(64, '0');
         return canonical_json::to_text(v) + "\n";
       },
       "0", 1, "seal: resultFingerprintSha256 is 0000"},
      {"efficiency",
       [&](Value v) {
         v.as_object()["efficiency"] = Value::number(9.5);
         return resealed(v);
       },
       "0", 2, "derived: efficiency is not what the document's own figures give"},
      {"unknown member",
       [&](Value v) {
         v.as_object()["note"] = std::string("fine");
         return resealed(v);
       },
       "0", 2, "derived: note (unknown)"},
      {"fold dropped",
       [&](Value v) {
         v.as_object()["folds"].as_array().pop_back();
         return resealed(v);
       },
       "0", 2, "folds: 2 listed, the inputs make 3"},
      {"out-of-sample figure",
       [&](Value v) {
         fold(v, 1).as_object()["outOfSample"].as_object()["metrics"].as_object()["equityFinal"] =
             Value::number(12345.0);
         return resealed(v);
       },
       "0", 1,
       "fold 1: outOfSample.metrics.equityFinal differs from the re-run of its test window"},
      {"in-sample figure",
       [&](Value v) {
         fold(v, 2).as_object()["inSample"].as_object()["chosen"].as_object()["qualityScore"] =
             Value::number(99.0);
         return resealed(v);
       },
       "all", 1, "fold 2: inSample.chosen.qualityScore differs from the re-run"},
      {"chosen params",
       [&](Value v) {
         auto& params =
             fold(v, 0).as_object()["inSample"].as_object()["chosen"].as_object()["params"];
         params.as_array()[0].as_array()[1] = Value::number(3.0);
         return resealed(v);
       },
       "0", 1, "fold 0: inSample.chosen.params are"},
      {"stitched profit factor",
       [&](Value v) {
         v.as_object()["stitched"].as_object()["statistics"].as_object()["profitFactor"] =
             Value::number(1.5);
         return resealed(v);
       },
       "0", 1, "stitched.statistics.profitFactor differs from the re-run"},
  };
  const Value doc = parsed(w.out);
  for (const Case& c : cases) {
    const Outcome o = verify(c.tamper(doc), c.sample);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.out << o.err;
    EXPECT_NE((o.out + o.err).find(c.says), std::string::npos) << c.name << ": " << o.out << o.err;
  }
  // Other bars: named, nothing re-run.
  const Outcome other = verify(w.out, "all", bars_between(dir, 0, 119));
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("the result was made from other inputs; nothing re-run"),
            std::string::npos)
      << other.out;
}

}  // namespace

namespace {

// The report shows every fold, in sample beside out of sample, and the
// stitched curve; a document changed after its run is refused.
TEST(LorvicWalkforward, ReportShowsEveryFoldAndRefusesABrokenSeal) {
  const test_support::TempDir dir;
  const Outcome w = lorvic(walkforward_args({"--train", "60", "--test", "20"}));
  ASSERT_EQ(w.status, 0) << w.err;
  const std::string doc_path = (dir.path() / "wf.json").string();
  const std::string html_path = (dir.path() / "wf.html").string();
  test_support::write_file(doc_path, w.out);
  const Outcome r =
      lorvic({"report", doc_path, "--script", kScript, "--bars", kCsv, "-o", html_path});
  ASSERT_EQ(r.status, 0) << r.err;
  const Value doc = parsed(w.out);
  const std::string html = test_support::read_file(html_path);
  for (const char* id : {"id=\"folds\"", "id=\"per-bar\"", "id=\"stitched-equity\""}) {
    EXPECT_NE(html.find(id), std::string::npos) << id;
  }
  std::size_t rows = 0;
  for (std::size_t at = html.find("<tr><td>"); at != std::string::npos;
       at = html.find("<tr><td>", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, at(doc, "folds").as_array().size());
  for (const Value& fold : at(doc, "folds").as_array()) {
    const Value& in = at(at(fold, "inSample"), "bars");
    const Value& out = at(at(fold, "outOfSample"), "bars");
    EXPECT_NE(
        html.find("<td>" + std::to_string(count(in, "start")) + ":" +
                  std::to_string(count(in, "end")) + "</td><td>" +
                  std::to_string(count(out, "start")) + ":" + std::to_string(count(out, "end")) +
                  "</td><td>" + std::to_string(count(at(at(fold, "inSample"), "chosen"), "index")) +
                  "</td>"),
        std::string::npos);
  }
  EXPECT_NE(html.find(at(doc, "resultFingerprintSha256").as_string()), std::string::npos);

  Value broken = doc;
  broken.as_object()["resultFingerprintSha256"] = std::string(64, 'a');
  test_support::write_file(doc_path, canonical_json::to_text(broken) + "\n");
  const Outcome refused =
      lorvic({"report", doc_path, "--script", kScript, "--bars", kCsv, "-o", html_path});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the seal does not match"), std::string::npos) << refused.err;
}

}  // namespace
