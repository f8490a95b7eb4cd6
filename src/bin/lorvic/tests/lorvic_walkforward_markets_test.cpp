// `lorvic walkforward` over several bars files through the built executable:
// each fold's choice and tests against the many-market `run --holdout` of
// files of exactly that fold's bars; one market against the single-file
// walk-forward; the bytes for every --jobs; the refusals; and verify of
// honest and tampered documents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/seal.h"
#include "canonical_json/value.h"
#include "lorvic_cli.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using canonical_json::Value;
using lorvic_cli::at;
using lorvic_cli::lorvic;
using lorvic_cli::number;
using lorvic_cli::Outcome;
using lorvic_cli::parsed;
using lorvic_cli::resealed;
using lorvic_cli::with;

constexpr const char* kScript = "testdata/sma_rsi.lvc";

std::uint64_t count(const Value& v, const char* key) { return at(v, key).as_unsigned(); }

// Three markets of different lengths made from the committed bars: all 120
// as they are, the last 110 at half the price, the first 115 mirrored.
class WalkforwardMarkets : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::path(testing::TempDir()) / ("wfm." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    lorvic_cli::write_bars(file("AAA.csv"), [](double o, double h, double l, double c) {
      return std::array<double, 4>{o, h, l, c};
    });
    lorvic_cli::write_bars(
        file("BBB.csv"),
        [](double o, double h, double l, double c) {
          return std::array<double, 4>{o / 2, h / 2, l / 2, c / 2};
        },
        10);
    lorvic_cli::write_bars(
        file("CCC.csv"),
        [](double o, double h, double l, double c) {
          return std::array<double, 4>{300 - o, 300 - l, 300 - h, 300 - c};
        },
        0, 115);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static inline std::filesystem::path dir_;

  static std::string file(const std::string& name) { return (dir_ / name).string(); }
  static std::vector<std::string> bars() {
    return {"--bars", file("AAA.csv"), "--bars", "B=" + file("BBB.csv"), "--bars", file("CCC.csv")};
  }
  static std::vector<std::string> walkforward(const std::vector<std::string>& options) {
    return with(with({"walkforward", kScript, "--universe", "24", "--quiet"}, bars()), options);
  }
  // Rows [start, end) of a market's file, as a file of their own.
  static std::string rows_of(const std::string& market, std::uint64_t start, std::uint64_t end) {
    std::ifstream in(file(market));
    std::string header;
    std::getline(in, header);
    std::string text = header + "\n";
    std::uint64_t k = 0;
    for (std::string line; std::getline(in, line); ++k) {
      if (k >= start && k < end) text += line + "\n";
    }
    const std::string path =
        file(market + "_" + std::to_string(start) + "_" + std::to_string(end) + ".csv");
    test_support::write_file(path, text);
    return path;
  }
};

// Fold k is the many-market run it is made of: `run --objective O --across
// A --holdout M` over each market's fold bars chooses the same candidate with
// the same aggregates in and out of sample, and each market's record and
// held-out test of it are that market's figures in the fold. The document's
// out-of-sample aggregates are those of the markets' stitched returns.
TEST_F(WalkforwardMarkets, FoldsAreTheManyMarketRunsTheyAreMadeOf) {
  struct Case {
    std::vector<std::string> options;
    const char* objective;
    const char* across;
  };
  const Case cases[] = {
      {{"--train", "60", "--test", "20"}, "score", "median"},
      {{"--train", "70", "--test", "10", "--step", "15", "--objective", "sharpe", "--across",
        "mean"},
       "sharpe",
       "mean"},
      {{"--train", "60", "--test", "20", "--anchored", "--objective", "return", "--across", "min"},
       "return",
       "min"},
  };
  const char* symbols[] = {"AAA", "B", "CCC"};
  const char* files[] = {"AAA.csv", "BBB.csv", "CCC.csv"};
  for (const Case& c : cases) {
    const Outcome w = lorvic(walkforward(c.options));
    ASSERT_EQ(w.status, 0) << w.err;
    const Value doc = parsed(w.out);
    EXPECT_EQ(canonical_json::to_text(doc) + "\n", w.out);
    const Value& inputs = at(doc, "inputs");
    EXPECT_EQ(at(inputs, "across"), Value(c.across));
    EXPECT_EQ(at(inputs, "objective"), Value(c.objective));
    const std::uint64_t train = count(inputs, "train"), test = count(inputs, "test"),
                        step = count(inputs, "step");
    // The folds of the shortest market, 110 bars.
    const auto& folds = at(doc, "folds").as_array();
    ASSERT_EQ(folds.size(), (110 - train - test) / step + 1);
    const auto& markets = at(doc, "markets").as_array();
    ASSERT_EQ(markets.size(), 3u);
    for (std::size_t k = 0; k < folds.size(); ++k) {
      const Value& in_bars =
          at(at(at(at(markets[0], "walkforward"), "folds").as_array()[k], "inSample"), "bars");
      const std::uint64_t start = count(in_bars, "start"), end = count(in_bars, "end");
      EXPECT_EQ(end, train + k * step);
      std::vector<std::string> run = {
          "run",       kScript,    "--universe", "24",        "--objective",
          c.objective, "--across", c.across,     "--holdout", std::to_string(test),
          "--quiet"};
      for (std::size_t s = 0; s < 3; ++s) {
        run.insert(run.end(), {"--bars", std::string(symbols[s]) + "=" +
                                             rows_of(files[s], start, end + test)});
      }
      const Outcome r = lorvic(run);
      ASSERT_EQ(r.status, 0) << r.err;
      const Value many = parsed(r.out);
      const Value& chosen = at(folds[k], "chosen");
      ASSERT_FALSE(chosen.is_null());
      ASSERT_EQ(at(many, "bestIndex"), at(chosen, "index")) << "fold " << k;
      const Value& best = at(many, "candidates").as_array().at(count(chosen, "index"));
      EXPECT_EQ(at(best, "params"), at(chosen, "params"));
      EXPECT_EQ(at(best, "aggregates"), at(chosen, "inSample")) << "fold " << k;
      EXPECT_EQ(at(best, "outOfSample"), at(chosen, "outOfSample")) << "fold " << k;
      for (std::size_t s = 0; s < 3; ++s) {
        const Value& mine = at(at(markets[s], "walkforward"), "folds").as_array()[k];
        const Value& its = at(at(many, "markets").as_array()[s], "document");
        const Value& in = at(mine, "inSample");
        EXPECT_EQ(at(its, "benchmarkReturnPct"), at(in, "benchmarkReturnPct"));
        const Value& record = at(its, "candidates").as_array().at(count(chosen, "index"));
        for (const char* key : {"index", "metrics", "params", "qualityScore", "statistics"}) {
          EXPECT_EQ(at(record, key), at(at(in, "chosen"), key)) << key << " " << symbols[s];
        }
        const Value& held = at(its, "holdout");
        const Value& out = at(mine, "outOfSample");
        EXPECT_EQ(at(held, "benchmarkReturnPct"), at(out, "benchmarkReturnPct"));
        EXPECT_EQ(at(held, "warmupBars"), at(out, "warmupBars"));
        const Value& tested = at(held, "candidates").as_array().at(count(chosen, "index"));
        for (const char* key : {"metrics", "qualityScore", "statistics"}) {
          EXPECT_EQ(at(tested, key), at(out, key)) << key << " " << symbols[s] << " fold " << k;
        }
      }
    }
    std::vector<double> totals;
    for (const Value& m : markets) {
      totals.push_back(number(at(at(at(m, "walkforward"), "stitched"), "totalReturnPct")));
    }
    const Value& oos = at(doc, "outOfSample");
    EXPECT_EQ(number(at(oos, "mean")), (totals[0] + totals[1] + totals[2]) / 3.0);
    EXPECT_EQ(number(at(oos, "min")), *std::min_element(totals.begin(), totals.end()));
    std::sort(totals.begin(), totals.end());
    EXPECT_EQ(number(at(oos, "median")), totals[1]);
  }
}

// One market chooses as the single-file walk-forward does: its content is
// that document's, less its schema and seal; without --across one --bars is
// the single-file walk-forward itself.
TEST_F(WalkforwardMarkets, OneMarketIsTheSingleFileWalkforward) {
  const std::vector<std::vector<std::string>> cases = {
      {"--train", "60", "--test", "20"},
      {"--train", "70", "--test", "10", "--step", "15", "--objective", "sharpe"},
  };
  for (const auto& options : cases) {
    const std::vector<std::string> one =
        with({"walkforward", kScript, "--universe", "24", "--quiet", "--bars", file("AAA.csv")},
             options);
    const Outcome single = lorvic(one);
    ASSERT_EQ(single.status, 0) << single.err;
    Value expected = parsed(single.out);
    EXPECT_EQ(at(expected, "schema"), Value("lorvic.walkforward.v1"));
    const Outcome many = lorvic(with(one, {"--across", "median"}));
    ASSERT_EQ(many.status, 0) << many.err;
    const Value doc = parsed(many.out);
    EXPECT_EQ(at(doc, "schema"), Value("lorvic.walkforward_markets.v1"));
    expected.as_object().erase("schema");
    expected.as_object().erase("resultFingerprintSha256");
    EXPECT_EQ(at(at(doc, "markets").as_array().at(0), "walkforward"), expected);
  }
}

TEST_F(WalkforwardMarkets, SameBytesForEveryJobCountAndSealed) {
  const std::vector<std::string> options = {"--train", "60",          "--test",
                                            "20",      "--objective", "sharpe"};
  const Outcome a = lorvic(with(walkforward(options), {"--jobs", "1"}));
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(lorvic(with(walkforward(options), {"--jobs", "8"})).out, a.out);
  const Value doc = parsed(a.out);
  EXPECT_EQ(at(doc, "resultFingerprintSha256"),
            Value(canonical_json::seal_fingerprint(doc, {"resultFingerprintSha256"})));

  // report and merge do not take it, and say so in one line.
  const std::string path = file("walkforward.json");
  std::ofstream(path) << a.out;
  const Outcome report = lorvic({"report", path, "--script", kScript, "--bars", file("AAA.csv"),
                                 "--bars", file("BBB.csv"), "-o", file("report.html")});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(report.err, "lorvic: " + path +
                            ": a walk-forward over several bars files has no report; `lorvic "
                            "verify` checks it\n");
  const Outcome merge = lorvic({"merge", path});
  EXPECT_EQ(merge.status, 1);
  EXPECT_EQ(merge.err, "lorvic: " + path +
                           ": a walk-forward is one document, not a shard of a run: it has "
                           "nothing to merge\n");
}

TEST_F(WalkforwardMarkets, RefusesNamingTheFile) {
  lorvic_cli::write_bars(
      file("SHORT.csv"),
      [](double o, double h, double l, double c) {
        return std::array<double, 4>{o, h, l, c};
      },
      0, 70);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<std::string> base = {"walkforward", kScript,  "--universe", "24",     "--train",
                                         "60",          "--test", "20",         "--quiet"};
  const Case cases[] = {
      {with(base, {"--bars", file("AAA.csv"), "--bars", file("SHORT.csv")}),
       "lorvic: " + file("SHORT.csv") +
           ": too few bars for a fold: 70 bars, a fold needs --train + --test = 80\n"},
      {with(base, {"--bars", file("AAA.csv"), "--bars", file("NONE.csv")}), file("NONE.csv")},
      {with(base, {"--bars", "X=" + file("AAA.csv"), "--bars", "X=" + file("BBB.csv")}),
       file("BBB.csv")},
      {with(base, {"--bars", file("AAA.csv"), "--bars", file("BBB.csv"), "--across", "max"}),
       "lorvic: --across: expected mean, median or min, got `max`\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = lorvic(c.args);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  }
}

// verify passes the document it re-runs on every market and names the check
// each tampered one fails.
TEST_F(WalkforwardMarkets, VerifyNamesTheCheckATamperedDocumentFails) {
  const Outcome w = lorvic(walkforward({"--train", "60", "--test", "20"}));
  ASSERT_EQ(w.status, 0) << w.err;
  const std::string path = file("wfm.json");
  const auto verify = [&](const std::string& text, const std::string& sample,
                          std::vector<std::string> files = bars()) {
    test_support::write_file(path, text);
    return lorvic(with(with({"verify", path, "--script", kScript}, files),
                       {"--sample", sample, "--seed", "7"}));
  };
  const Outcome honest = verify(w.out, "all");
  EXPECT_EQ(honest.status, 0) << honest.out << honest.err;
  EXPECT_NE(honest.out.find("verified: "), std::string::npos);
  EXPECT_NE(honest.out.find("on all 3 markets"), std::string::npos) << honest.out;
  EXPECT_EQ(verify(w.out, "1").status, 0);

  const auto market_fold = [](Value& v, std::size_t s, std::size_t k) -> Value& {
    return v.as_object()["markets"]
        .as_array()[s]
        .as_object()["walkforward"]
        .as_object()["folds"]
        .as_array()[k];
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
      {"aggregate",
       [&](Value v) {
         v.as_object()["outOfSample"].as_object()["mean"] = Value::number(9.5);
         return resealed(v);
       },
       "0", 2, "derived: outOfSample.mean is not what the document's own figures give"},
      {"a market's choice",
       [&](Value v) {
         auto& chosen = market_fold(v, 1, 1).as_object()["inSample"].as_object()["chosen"];
         chosen.as_object()["index"] = Value::unsigned_int(count(chosen, "index") + 1);
         return resealed(v);
       },
       "0", 2, "market 1 (B): fold 1 chose another candidate than on the first market"},
      {"a market's efficiency",
       [&](Value v) {
         market_fold(v, 2, 0).as_object()["efficiency"] = Value::number(7.0);
         return resealed(v);
       },
       "0", 2, "market 2 (CCC): derived: folds[0].efficiency"},
      {"out-of-sample figure",
       [&](Value v) {
         market_fold(v, 1, 1)
             .as_object()["outOfSample"]
             .as_object()["metrics"]
             .as_object()["winRatePct"] = Value::number(12.5);
         return resealed(v);
       },
       "0", 1, "markets[1].walkforward.folds[1].outOfSample.metrics.winRatePct differs"},
      {"in-sample figure",
       [&](Value v) {
         market_fold(v, 2, 0)
             .as_object()["inSample"]
             .as_object()["chosen"]
             .as_object()["metrics"]
             .as_object()["maxDrawdownPct"] = Value::number(99.0);
         return resealed(v);
       },
       "all", 1, "markets[2].walkforward.folds[0].inSample.chosen.metrics.maxDrawdownPct differs"},
  };
  const Value doc = parsed(w.out);
  for (const Case& c : cases) {
    const Outcome o = verify(c.tamper(doc), c.sample);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.out << o.err;
    EXPECT_NE((o.out + o.err).find(c.says), std::string::npos) << c.name << ": " << o.out << o.err;
  }
  // Other bars for one market: named, nothing re-run.
  const Outcome other = verify(
      w.out, "all",
      {"--bars", file("AAA.csv"), "--bars", "B=" + file("CCC.csv"), "--bars", file("CCC.csv")});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("inputs: B: inputs.barsFingerprintSha256"), std::string::npos)
      << other.out;
  EXPECT_NE(other.out.find("nothing re-run"), std::string::npos) << other.out;
  const Outcome subset =
      lorvic(with(with({"verify", path, "--script", kScript}, bars()), {"--symbols", "AAA"}));
  EXPECT_EQ(subset.status, 2);
  EXPECT_NE(subset.err.find("without --symbols"), std::string::npos) << subset.err;
}

}  // namespace
