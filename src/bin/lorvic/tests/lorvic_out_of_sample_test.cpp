// `run --objective`, `run --holdout` and `run --pbo` through the built
// executable (with the merge, verify and report of --pbo runs): the
// holdout's figures against `backtest` of the same candidate on the
// held-out bars with their warm-up, and its statistics against the returns
// recomputed here from that backtest's --equity curve.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "canonical_json/seal.h"
#include "canonical_json/value.h"
#include "lorvic_cli.h"
#include "test_support/process.h"

namespace {

using lorvic_cli::at;
using lorvic_cli::lorvic;
using lorvic_cli::number;
using lorvic_cli::Outcome;
using lorvic_cli::parsed;
using lorvic_cli::temp_path;

using canonical_json::Value;

constexpr const char* kScript = "testdata/sma_rsi.lvc";
constexpr const char* kCsv = "testdata/bars.csv";  // 120 bars

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The returns of an --equity CSV's equity column, and their moments as the
// statistics define them, computed in the plainest way.
struct Moments {
  double n = 0, mean = 0, sd = 0, skew = 0, kurt = 0;
};

Moments moments_of_equity_csv(const std::string& path) {
  std::vector<double> equity;
  const std::vector<std::string> lines = lines_of(path);
  for (std::size_t k = 1; k < lines.size(); ++k) {
    std::vector<std::string> cells;
    std::stringstream row(lines[k]);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    equity.push_back(std::stod(cells.at(4)));
  }
  std::vector<double> r;
  for (std::size_t k = 1; k < equity.size(); ++k) r.push_back(equity[k] / equity[k - 1] - 1);
  Moments m;
  m.n = static_cast<double>(r.size());
  for (double x : r) m.mean += x / m.n;
  double s2 = 0, s3 = 0, s4 = 0;
  for (double x : r) {
    s2 += std::pow(x - m.mean, 2);
    s3 += std::pow(x - m.mean, 3);
    s4 += std::pow(x - m.mean, 4);
  }
  m.sd = std::sqrt(s2 / (m.n - 1));
  m.skew = s3 / m.n / std::pow(m.sd, 3);
  m.kurt = s4 / m.n / std::pow(m.sd, 4);
  return m;
}

// Every candidate on the last 40 bars equals `backtest` of its parameters
// on a file of those bars after the 55 bars before them, and the in-sample
// search saw only the first 80 bars.
TEST(LorvicHoldout, EqualsTheBacktestOfTheHeldOutBarsAfterTheirWarmUp) {
  const std::vector<std::string> args = {"run",           kScript,  "--bars",    kCsv,
                                         "--universe",    "8",      "--holdout", "40",
                                         "--holdout-all", "--quiet"};
  std::vector<std::string> one = args, eight = args;
  one.insert(one.end(), {"--jobs", "1"});
  eight.insert(eight.end(), {"--jobs", "8"});
  const Outcome a = lorvic(one);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(lorvic(eight).out, a.out);
  const Value doc = parsed(a.out);
  EXPECT_EQ(canonical_json::to_text(doc) + "\n", a.out);
  const Value& holdout = at(doc, "holdout");
  EXPECT_EQ(number(at(at(holdout, "bars"), "start")), 80.0);
  EXPECT_EQ(number(at(at(holdout, "bars"), "end")), 120.0);
  EXPECT_EQ(number(at(holdout, "warmupBars")), 55.0);
  EXPECT_EQ(at(doc, "objective"), Value("score"));

  // The search: the same as a run over a file of the first 80 bars.
  const std::vector<std::string> all = lines_of(kCsv);
  ASSERT_EQ(all.size(), 121u);
  std::string head = all[0] + "\n";
  for (std::size_t k = 1; k <= 80; ++k) head += all[k] + "\n";
  const std::string head_path = temp_path("head.csv");
  write(head_path, head);
  const Value in_sample = parsed(lorvic({"run", kScript, "--bars", head_path, "--universe", "8",
                                         "--objective", "score", "--quiet"})
                                     .out);
  EXPECT_EQ(at(in_sample, "candidates"), at(doc, "candidates"));
  EXPECT_EQ(at(in_sample, "bestIndex"), at(doc, "bestIndex"));

  // The holdout: bars 25 to 119 of the file (55 warm-up bars, then 40).
  std::string tail = all[0] + "\n";
  for (std::size_t k = 1 + 25; k < all.size(); ++k) tail += all[k] + "\n";
  const std::string tail_path = temp_path("tail.csv");
  write(tail_path, tail);
  const auto& list = at(holdout, "candidates").as_array();
  ASSERT_EQ(list.size(), 8u);
  for (const Value& c : list) {
    EXPECT_EQ(at(c, "best").as_bool(), at(c, "index") == at(doc, "bestIndex"));
    const std::string params = canonical_json::to_text(at(c, "params"));
    const std::string equity_path = temp_path("equity.csv");
    const Outcome b = lorvic({"backtest", kScript, "--bars", tail_path, "--params", params,
                              "--equity", equity_path, "--quiet"});
    ASSERT_EQ(b.status, 0) << b.err;
    const Value bt = parsed(b.out);
    const Value& m = at(c, "metrics");
    EXPECT_EQ(at(m, "equityFinal"), at(bt, "equity_final")) << params;
    EXPECT_EQ(at(m, "totalReturnPct"), at(bt, "pnl_pct")) << params;
    EXPECT_EQ(at(m, "maxDrawdownPct"), at(bt, "max_drawdown_pct")) << params;
    EXPECT_EQ(number(at(m, "closedTrades")), number(at(bt, "trades"))) << params;
    EXPECT_EQ(at(m, "winRatePct"), at(bt, "win_rate_pct")) << params;
    for (const Value& t : at(bt, "trade_log").as_array()) {
      EXPECT_GE(number(at(t, "entry_index")), 55.0);  // no entry before the holdout
    }
    // The curve starts at the holdout's first bar: 40 marks, 39 returns.
    EXPECT_EQ(lines_of(equity_path).size(), 41u);
    const Value& s = at(c, "statistics");
    const Moments x = moments_of_equity_csv(equity_path);
    EXPECT_EQ(number(at(s, "count")), x.n);
    EXPECT_NEAR(number(at(s, "mean")), x.mean, 1e-15);
    EXPECT_NEAR(number(at(s, "sd")), x.sd, 1e-15);
    if (x.sd > 0) {
      EXPECT_NEAR(number(at(s, "sharpe")), x.mean / x.sd, 1e-11);
      EXPECT_NEAR(number(at(s, "skewness")), x.skew, 1e-9);
      EXPECT_NEAR(number(at(s, "kurtosis")), x.kurt, 1e-9);
      // backtest's analysis is the same Sharpe ratio, scaled to a year.
      EXPECT_NEAR(number(at(s, "sharpe")) * std::sqrt(8760.0),
                  number(at(at(bt, "analysis"), "sharpe")), 1e-9);
    }
    EXPECT_EQ(at(s, "profitFactor"), at(at(bt, "analysis"), "profitFactor"));
  }
}

// Each objective picks the first candidate with the highest figure; the
// default run stays as it was, without the new members.
TEST(LorvicObjective, TheBestIsTheFirstHighestFigure) {
  const std::vector<std::string> base = {"run",        kScript, "--bars", kCsv,
                                         "--universe", "24",    "--quiet"};
  const Value plain = parsed(lorvic(base).out);
  EXPECT_EQ(plain.find("objective"), nullptr);
  EXPECT_EQ(at(plain, "candidates").as_array()[0].find("statistics"), nullptr);
  struct Case {
    const char* objective;
    std::function<const Value*(const Value&)> figure;
  };
  const Case cases[] = {
      {"score", [](const Value& c) { return c.find("qualityScore"); }},
      {"sharpe", [](const Value& c) { return at(c, "statistics").find("sharpe"); }},
      {"return", [](const Value& c) { return at(c, "metrics").find("totalReturnPct"); }},
      {"profit_factor", [](const Value& c) { return at(c, "statistics").find("profitFactor"); }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--objective", c.objective});
    const Outcome o = lorvic(args);
    ASSERT_EQ(o.status, 0) << o.err;
    const Value doc = parsed(o.out);
    EXPECT_EQ(at(doc, "objective"), Value(c.objective));
    std::optional<std::uint64_t> best;
    double top = 0;
    for (const Value& cand : at(doc, "candidates").as_array()) {
      const Value* f = c.figure(cand);
      ASSERT_NE(f, nullptr);
      if (f->is_null()) continue;
      if (!best || number(*f) > top) {
        best = at(cand, "index").as_unsigned();
        top = number(*f);
      }
    }
    ASSERT_TRUE(best.has_value()) << c.objective;
    // The deflated Sharpe ratio counts the candidates that have a Sharpe ratio.
    std::uint64_t with_sharpe = 0;
    for (const Value& cand : at(doc, "candidates").as_array()) {
      with_sharpe += at(at(cand, "statistics"), "sharpe").is_null() ? 0 : 1;
    }
    EXPECT_EQ(at(at(doc, "deflatedSharpe"), "candidates").as_unsigned(), with_sharpe);
    EXPECT_EQ(number(at(doc, "bestIndex")), static_cast<double>(*best)) << c.objective;
    // Beside the statistics, the candidates are the plain run's.
    if (std::string(c.objective) == "score") {
      EXPECT_EQ(at(doc, "bestIndex"), at(plain, "bestIndex"));
    }
  }
}

TEST(LorvicHoldout, RefusesWhatItCannotDoInOneLine) {
  const std::string doc_path = temp_path("objective.json");
  write(doc_path, lorvic({"run", kScript, "--bars", kCsv, "--universe", "4", "--objective",
                          "sharpe", "--quiet"})
                      .out);
  const std::string holdout_path = temp_path("holdout.json");
  write(holdout_path,
        lorvic({"run", kScript, "--bars", kCsv, "--universe", "4", "--holdout", "40", "--quiet"})
            .out);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<std::string> run = {"run", kScript, "--bars", kCsv, "--universe", "4"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = run;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const Case cases[] = {
      {with({"--holdout", "4"}), "--holdout: 4 bars held out; at least 5 are needed"},
      {with({"--holdout", "61"}), "--holdout: 61 of 120 bars held out leaves fewer than 60"},
      {with({"--holdout", "100%"}), "--holdout: expected N bars or P% with 0 < P < 100"},
      {with({"--holdout", "x%"}), "--holdout: expected N bars or P% with 0 < P < 100"},
      {with({"--holdout-all"}), "--holdout-all needs --holdout"},
      {with({"--objective", "luck"}), "--objective: expected score, sharpe, return or"},
      {with({"--holdout", "40", "--format", "table"}), "--holdout writes its out-of-sample"},
      {{"merge", holdout_path}, holdout_path + ": holds `holdout`"},
      {{"verify", holdout_path, "--script", kScript, "--bars", kCsv},
       holdout_path + ": holds `holdout`"},
  };
  for (const Case& c : cases) {
    const Outcome o = lorvic(c.args);
    EXPECT_NE(o.status, 0) << c.error;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  // A document with a member no reader knows, sealed again, is refused by
  // name; one with statistics and an objective reports as any other.
  // A document with a member no reader knows, or a deflated Sharpe ratio its
  // statistics do not give, sealed again, is refused by name; one with
  // statistics and an objective reports as any other.
  struct Tamper {
    std::function<void(canonical_json::Object&)> edit;
    std::string error;
  };
  const Tamper tampers[] = {
      {[](canonical_json::Object& o) {
         o["candidates"].as_array()[0].as_object()["statistics"].as_object()["luck"] =
             Value::number(1.0);
       },
       "unknown member `luck` in the statistics of candidate 0"},
      {[](canonical_json::Object& o) {
         o["deflatedSharpe"].as_object()["probability"] = Value::number(0.999);
       },
       "member `deflatedSharpe` is not the deflated Sharpe ratio of the candidates' statistics"},
  };
  for (const Tamper& t : tampers) {
    Value tampered = parsed(read_text(doc_path));
    t.edit(tampered.as_object());
    tampered.as_object().erase("resultFingerprintSha256");
    tampered.as_object()["resultFingerprintSha256"] =
        canonical_json::seal_fingerprint(tampered, {"resultFingerprintSha256"});
    const std::string tampered_path = temp_path("tampered.json");
    write(tampered_path, canonical_json::to_text(tampered) + "\n");
    const Outcome refused = lorvic({"merge", tampered_path});
    EXPECT_NE(refused.err.find(t.error), std::string::npos) << refused.err;
  }
  const std::string html = temp_path("objective.html");
  const Outcome made =
      lorvic({"report", doc_path, "--script", kScript, "--bars", kCsv, "-o", html});
  EXPECT_EQ(made.status, 0) << made.err;
  std::remove(html.c_str());

  // A percentage: 25% of 120 bars holds out the last 30.
  const Value doc = parsed(lorvic(with({"--holdout", "25%", "--quiet"})).out);
  EXPECT_EQ(number(at(at(at(doc, "holdout"), "bars"), "start")), 90.0);
}

// The report of a run with statistics shows them and the deflated Sharpe
// ratio in words; of one with a holdout, the best (and with --holdout-all
// every candidate) in sample against out of sample, and the best drawn on
// the held-out bars.
TEST(LorvicHoldout, ReportSetsInSampleAgainstOutOfSample) {
  // The committed bars with their times as unix seconds, read with
  // --epoch-unit: the bars carry ISO times then, the fingerprint the file's.
  const std::vector<std::string> rows = lines_of(kCsv);
  std::string epoch = rows.front() + "\n";
  for (std::size_t k = 1; k < rows.size(); ++k) {
    // 2026-01-05T00:00:00Z is 1767571200, the bars an hour apart.
    epoch += std::to_string(1767571200 + 3600 * (k - 1)) + rows[k].substr(rows[k].find(',')) + "\n";
  }
  const std::string epoch_path = temp_path("epoch.csv");
  write(epoch_path, epoch);
  struct Case {
    std::vector<std::string> extra;  // to run and report
    bool held;
    bool all;
    std::string bars = kCsv;
  };
  const std::vector<Case> cases = {
      {{"--holdout", "40"}, true, false},
      {{"--holdout", "40", "--holdout-all", "--objective", "sharpe"}, true, true},
      {{"--holdout", "25%", "--objective", "profit_factor"}, true, false},
      {{"--objective", "return"}, false, false},
      {{"--holdout", "40", "--epoch-unit", "s"}, true, false, epoch_path},
  };
  const std::string doc_path = temp_path("report-holdout.json");
  const std::string html = temp_path("report-holdout.html");
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run",        kScript, "--bars", c.bars,
                                     "--universe", "30",    "--quiet"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(c.extra.back());
    const std::string text = lorvic(args).out;
    write(doc_path, text);
    std::vector<std::string> report = {"report", doc_path, "--script", kScript,
                                       "--bars", c.bars,   "-o",       html};
    if (c.bars != kCsv) report.insert(report.end(), {"--epoch-unit", "s"});
    const Outcome made = lorvic(report);
    ASSERT_EQ(made.status, 0) << made.err;
    const Value doc = parsed(text);
    const std::string page = read_text(html);
    const auto has = [&](const std::string& part) { return page.find(part) != std::string::npos; };
    // The best as the document marks it, by its objective.
    const std::string best = std::to_string(at(doc, "bestIndex").as_unsigned());
    EXPECT_TRUE(has("<b id=\"best-index\">" + best + "</b>")) << best;
    const Value& dsr = at(doc, "deflatedSharpe");
    EXPECT_TRUE(has("DSR = <b id=\"dsr\">" + canonical_json::to_text(at(dsr, "probability")) +
                    "</b>: the chance that the best's Sharpe is above what " +
                    std::to_string(at(dsr, "candidates").as_unsigned()) +
                    " tries of pure noise would give"));
    EXPECT_TRUE(has("<h2>Per-bar statistics of the best</h2>"));
    EXPECT_EQ(has("<h2>In sample against out of sample</h2>"), c.held);
    EXPECT_EQ(has("<h3>The best on the held-out bars</h3>"), c.held);
    EXPECT_EQ(has("<th>out of sample</th>"), c.held);
    if (c.held) {
      const Value& h = at(doc, "holdout");
      const std::string start = std::to_string(at(at(h, "bars"), "start").as_unsigned());
      EXPECT_TRUE(has("bars " + start + " to 119 were held out"));
      EXPECT_TRUE(has("<th>best candidate " + best + "</th>"));
      const std::size_t listed = at(h, "candidates").as_array().size();
      EXPECT_EQ(listed, c.all ? 30u : 1u);
      EXPECT_EQ(has("30 candidates tested out of sample"), c.all);
      EXPECT_EQ(has("aria-label=\"in-sample against out-of-sample Sharpe ratio of every "
                    "candidate\""),
                c.all);
    }
  }
  std::remove(doc_path.c_str());
  std::remove(html.c_str());
  std::remove(epoch_path.c_str());
}

// The run of `extra` over candidates [from, to) of 30.
Outcome range_run(const std::vector<std::string>& extra, const std::string& range = "0:30") {
  std::vector<std::string> args = {"run", kScript,   "--bars", kCsv,     "--universe",
                                   "30",  "--range", range,    "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  return lorvic(args);
}

TEST(LorvicPbo, SameBytesForEveryJobsAndFromMergedShards) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--pbo=4"}, {"--pbo", "--objective", "sharpe"}}) {
    SCOPED_TRACE(extra.front());
    std::vector<std::string> one = extra;
    one.insert(one.end(), {"--jobs", "1"});
    const Outcome whole = range_run(one);
    ASSERT_EQ(whole.status, 0) << whole.err;
    auto doc = canonical_json::parse(whole.out);
    ASSERT_TRUE(doc.has_value());
    const canonical_json::Value* pbo = doc->find("pbo");
    ASSERT_NE(pbo, nullptr);
    EXPECT_NE(doc->find("candidates")->as_array()[0].find("blockSums"), nullptr);
    std::vector<std::string> eight = extra;
    eight.insert(eight.end(), {"--jobs", "8"});
    EXPECT_EQ(range_run(eight).out, whole.out);
    std::vector<std::string> merge = {"merge"};
    const char* ranges[] = {"20:30", "0:7", "7:20"};
    for (const char* r : ranges) {
      const std::string path = temp_path(std::string("shard") + r[0] + r[1]);
      std::ofstream(path) << range_run(extra, r).out;
      merge.push_back(path);
    }
    const Outcome merged = lorvic(merge);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(merged.out, whole.out);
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
        << range_run(with ? std::vector<std::string>{"--pbo=4"} : std::vector<std::string>{}).out;
    const Outcome o = lorvic({"report", doc, "--script", kScript, "--bars", kCsv, "-o", html});
    ASSERT_EQ(o.status, 0) << o.err;
    std::ifstream in(html);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("<h2>Probability of backtest overfitting</h2>") != std::string::npos, with);
    EXPECT_EQ(text.find("id=\"pbo-histogram\"") != std::string::npos, with);
    EXPECT_EQ(text.find("id=\"pbo-scatter\"") != std::string::npos, with);
    if (with) {
      auto value = canonical_json::parse(range_run({"--pbo=4"}).out);
      ASSERT_TRUE(value.has_value());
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
  const Outcome made = range_run({"--pbo=4", "--objective", "sharpe"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::ofstream(path) << made.out;
  const std::vector<std::string> verify = {"verify", path, "--script", kScript,
                                           "--bars", kCsv, "--sample", "all"};
  const Outcome passed = lorvic(verify);
  EXPECT_EQ(passed.status, 0) << passed.out << passed.err;

  auto doc = canonical_json::parse(made.out);
  ASSERT_TRUE(doc.has_value());
  const canonical_json::Value* pbo = doc->find("pbo");
  std::vector<bool> chosen(30, false);
  for (const canonical_json::Value& c : pbo->find("choices")->as_array())
    chosen[c.as_array()[1].as_unsigned()] = true;
  const auto never = std::find(chosen.begin(), chosen.end(), false) - chosen.begin();
  auto& candidate = doc->as_object()["candidates"].as_array()[never].as_object();
  auto& first = candidate["blockSums"].as_array()[0].as_array();
  first[0] = canonical_json::Value::unsigned_int(first[0].as_unsigned() + 1);
  doc->as_object().erase("resultFingerprintSha256");
  const std::string seal = canonical_json::seal_fingerprint(*doc, {"resultFingerprintSha256"});
  doc->as_object()["resultFingerprintSha256"] = canonical_json::Value(seal);
  std::ofstream(path) << canonical_json::to_text(*doc) + "\n";
  const Outcome differs = lorvic(verify);
  EXPECT_EQ(differs.status, 1) << differs.out << differs.err;
  EXPECT_NE(differs.out.find("candidate " + std::to_string(never) + ": blockSums[0] is"),
            std::string::npos)
      << differs.out;
  std::remove(path.c_str());
}

TEST(LorvicPbo, RefusesWhatItCannotDoInOneLine) {
  const std::string plain = temp_path("plain.json");
  const std::string with_pbo = temp_path("pbo.json");
  std::ofstream(plain) << range_run({}, "0:10").out;
  std::ofstream(with_pbo) << range_run({"--pbo=4"}, "10:20").out;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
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
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  std::remove(plain.c_str());
  std::remove(with_pbo.c_str());
}

}  // namespace
