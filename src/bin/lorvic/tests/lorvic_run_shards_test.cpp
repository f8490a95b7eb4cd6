// `lorvic run --jobs`, `lorvic merge` and `lorvic verify`, run as the built
// executable on the committed testdata. The expected bytes of `run` are the
// goldens in testdata/run_golden, printed by the single-threaded run before
// worker threads existed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "canonical_json/value.h"
#include "lorvic_cuda_engine/bar_json.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/training_market_profile.h"
#include "test_support/process.h"

extern char** environ;

namespace {

using canonical_json::Object;
using canonical_json::Value;

constexpr const char* kCsv = "testdata/bars.csv";
constexpr const char* kScript = "testdata/sma_rsi.lvc";
const std::vector<std::string> kScripts = {"sma_rsi", "short_atr", "signal_exit"};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files of this process only: runs of this test side by side share none.
std::string temp(const std::string& name) {
  return testing::TempDir() + "lorvic_shards_" + std::to_string(::getpid()) + "_" + name;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs lorvic with `args` and stdin on /dev/null, stdout and stderr captured
// (in memory: concurrent runs of this test share no files).
Outcome lorvic(const std::vector<std::string>& args) {
  test_support::RunOptions options;
  options.args = args;
  options.in = test_support::Input::kDevNull;
  options.timeout = std::chrono::minutes(5);  // emulated runs are slow
  test_support::ProcessResult run = test_support::run_process(LORVIC_PATH, options);
  EXPECT_FALSE(run.timed_out) << "lorvic timed out";
  return Outcome{run.exit_code(), std::move(run.out), std::move(run.err)};
}

// stdout of a command that must succeed silently.
std::string ok(const std::vector<std::string>& args) {
  const Outcome o = lorvic(args);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  return o.out;
}

Value parsed(const std::string& text) {
  auto v = canonical_json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// The document without its seal, and the seal recomputed.
std::string reseal(Value doc) {
  doc.as_object().erase("resultFingerprintSha256");
  const std::string seal = canonical_json::sha256_value(doc);
  doc.as_object()["resultFingerprintSha256"] = seal;
  return canonical_json::to_text(doc) + "\n";
}

std::string run_range(const std::string& range, const std::string& jobs = "1") {
  return ok({"run", kScript, "--bars", kCsv, "--universe", "40", "--range", range, "--jobs", jobs});
}

TEST(LorvicRunJobs, EveryJobCountPrintsTheSingleThreadedBytes) {
  const std::string script_text = slurp(kScript);
  auto bars = lorvic::bars_from_json_text(slurp("testdata/bars.json"));
  ASSERT_TRUE(bars.has_value());
  for (const std::string& name : kScripts) {
    SCOPED_TRACE(name);
    const std::string script = "testdata/" + name + ".lvc";
    const std::string golden_json = slurp("testdata/run_golden/" + name + ".json");
    const std::string golden_table = slurp("testdata/run_golden/" + name + ".txt");
    std::string first;
    for (const char* jobs : {"1", "2", "8"}) {
      SCOPED_TRACE(jobs);
      const std::string json =
          ok({"run", script, "--bars", kCsv, "--universe", "40", "--jobs", jobs});
      if (first.empty()) first = json;
      EXPECT_EQ(json, first);
      EXPECT_EQ(ok({"run", script, "--bars", kCsv, "--universe", "40", "--jobs", jobs, "--format",
                    "table"}),
                golden_table);
      Value doc = parsed(json);
      ASSERT_TRUE(doc.is_object());
      EXPECT_EQ(canonical_json::to_text(doc) + "\n", json);
      const Value inputs = *doc.find("inputs");
      const std::string seal = doc.find("resultFingerprintSha256")->as_string();
      doc.as_object().erase("resultFingerprintSha256");
      EXPECT_EQ(seal, canonical_json::sha256_value(doc));
      doc.as_object().erase("inputs");
      EXPECT_EQ(canonical_json::to_text(doc) + "\n", golden_json);

      EXPECT_EQ(*inputs.find("scriptSha256"), Value(canonical_json::sha256_bytes(slurp(script))));
      EXPECT_EQ(*inputs.find("barsFingerprintSha256"),
                Value(lorvic::fingerprint_market_bars(*bars)));
      EXPECT_EQ(*inputs.find("feeBps"), Value::number(0.0));
      EXPECT_EQ(*inputs.find("universe"), Value::unsigned_int(40));
      EXPECT_EQ(canonical_json::to_text(*inputs.find("range")), R"({"end":40,"start":0})");
    }
  }
  (void)script_text;
}

TEST(LorvicRunJobs, FailuresAndFeesAreTheSameForEveryJobCount) {
  const std::string short_bars = temp("short.csv");
  {
    std::istringstream in(slurp(kCsv));
    std::ofstream out(short_bars, std::ios::binary);
    std::string line;
    for (int k = 0; k < 31 && std::getline(in, line); ++k) out << line << '\n';
  }
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(jobs);
    const Outcome o = lorvic({"run", kScript, "--bars", short_bars, "--universe", "40", "--range",
                              "7:30", "--jobs", jobs});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The first candidate of the range, whichever worker failed first.
    EXPECT_EQ(o.err, "lorvic: candidate 7 failed: not enough bars: need at least 60, got 30\n");
  }
  EXPECT_EQ(
      ok({"run", kScript, "--bars", kCsv, "--universe", "40", "--fee-bps", "12.5", "--jobs", "1"}),
      ok({"run", kScript, "--bars", kCsv, "--universe", "40", "--fee-bps", "12.5", "--jobs", "8"}));
  for (const char* bad : {"0", "-2", "many"}) {
    const Outcome o = lorvic({"run", kScript, "--bars", kCsv, "--universe", "4", "--jobs", bad});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "lorvic: invalid --jobs `" + std::string(bad) + "`: expected a positive integer\n");
  }
}

TEST(LorvicMerge, ShardsInAnyOrderGiveTheUnshardedBytes) {
  const std::string whole = run_range("0:40");
  const std::vector<std::vector<std::string>> splits = {
      {"0:40"},
      {"30:40", "0:13", "13:30"},
      {"0:1", "1:6", "6:11", "11:17", "17:29", "29:39", "39:40"},
  };
  for (const auto& split : splits) {
    SCOPED_TRACE(split.size());
    std::vector<std::string> args = {"merge"};
    for (std::size_t k = 0; k < split.size(); ++k) {
      const std::string path = temp("shard" + std::to_string(k) + ".json");
      write_file(path, run_range(split[k], k % 2 == 0 ? "1" : "3"));
      args.push_back(path);
    }
    EXPECT_EQ(ok(args), whole);
    args.push_back("--format");
    args.push_back("table");
    EXPECT_EQ(ok(args),
              ok({"run", kScript, "--bars", kCsv, "--universe", "40", "--format", "table"}));
  }
}

TEST(LorvicMerge, RefusesShardsThatAreNotOneRun) {
  const std::string a = temp("a.json"), b = temp("b.json"), c = temp("c.json");
  const std::string fee = temp("fee.json"), other = temp("other.json"),
                    forged = temp("forged.json");
  write_file(a, run_range("0:13"));
  write_file(b, run_range("10:30"));
  write_file(c, run_range("30:40"));
  write_file(fee, ok({"run", kScript, "--bars", kCsv, "--universe", "40", "--range", "13:30",
                      "--fee-bps", "5"}));
  write_file(other, ok({"run", "testdata/short_atr.lvc", "--bars", kCsv, "--universe", "40",
                        "--range", "13:30"}));
  const std::string wider = temp("wider.json");
  write_file(wider, ok({"run", kScript, "--bars", kCsv, "--universe", "41", "--range", "13:30"}));
  write_file(forged, [&] {
    std::string text = run_range("13:30");
    const std::size_t at = text.find("\"closedTrades\":");
    text.replace(at, 16, "\"closedTrades\":9");
    return text;
  }());
  struct Case {
    std::vector<std::string> shards;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{a, b}, "lorvic: overlapping ranges: " + a + " covers 0:13 and " + b + " covers 10:30\n"},
      {{a, c},
       "lorvic: no shard covers 13:30 (--allow-gaps merges the shards anyway and lists the "
       "gaps)\n"},
      {{a, fee},
       "lorvic: shards of different inputs: " + a + " and " + fee + " differ in feeBps\n"},
      {{a, other},
       "lorvic: shards of different inputs: " + a + " and " + other + " differ in scriptSha256\n"},
      {{a, wider},
       "lorvic: shards of different inputs: " + a + " and " + wider + " differ in universe\n"},
      {{a, forged},
       "lorvic: " + forged + ": resultFingerprintSha256 does not match the document\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.err);
    std::vector<std::string> args = {"merge"};
    args.insert(args.end(), k.shards.begin(), k.shards.end());
    const Outcome o = lorvic(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, k.err);
  }

  // With --allow-gaps the gap is named in the sealed output, and the best is
  // the best of what is there.
  const Value merged = parsed(ok({"merge", "--allow-gaps", c, a}));
  EXPECT_EQ(canonical_json::to_text(*merged.find("gaps")), R"([{"end":30,"start":13}])");
  EXPECT_EQ(canonical_json::to_text(*merged.pointer("/inputs/range")), R"({"end":40,"start":0})");
  EXPECT_EQ(merged.find("candidates")->as_array().size(), 23u);
  Value unsealed = merged;
  unsealed.as_object().erase("resultFingerprintSha256");
  EXPECT_EQ(*merged.find("resultFingerprintSha256"), Value(canonical_json::sha256_value(unsealed)));
  const std::string gapped = temp("gapped.json");
  write_file(gapped, canonical_json::to_text(merged) + "\n");
  const Outcome v =
      lorvic({"verify", gapped, "--script", kScript, "--bars", kCsv, "--sample", "all"});
  EXPECT_EQ(v.status, 0) << v.out;
  // A gapped merge fills up with the missing shard.
  write_file(b, run_range("13:30"));
  EXPECT_EQ(ok({"merge", gapped, b}), run_range("0:40"));
}

TEST(LorvicVerify, ReRunsTheBestAndASampleAndReportsEveryDifference) {
  const std::string good = temp("good.json");
  const std::string text = run_range("0:40", "4");
  write_file(good, text);
  const std::vector<std::string> base = {"--script", kScript, "--bars", kCsv};
  auto verify = [&](const std::string& path, std::vector<std::string> extra) {
    std::vector<std::string> args = {"verify", path};
    args.insert(args.end(), base.begin(), base.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return lorvic(args);
  };
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"--sample", "all"}, {"--sample", "3", "--seed", "9"}}) {
    const Outcome o = verify(good, extra);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(o.out.starts_with("verified: ")) << o.out;
  }

  const Value doc = parsed(text);
  const std::uint64_t best = doc.find("bestIndex")->as_unsigned();
  const std::uint64_t other = best == 25 ? 26 : 25;
  auto edited = [&](std::uint64_t index, const char* member, Value v, bool seal) {
    Value copy = doc;
    for (Value& c : copy.as_object()["candidates"].as_array()) {
      if (c.find("index")->as_unsigned() == index) c.as_object()["metrics"].as_object()[member] = v;
    }
    const std::string path = temp("edited.json");
    write_file(path, seal ? reseal(copy) : canonical_json::to_text(copy) + "\n");
    return path;
  };

  // The best is always re-run: a resealed edit of any of its metrics is
  // caught (no metric of this run is 0.5 or 12.25).
  for (const char* member : {"maxDrawdownPct", "winRatePct"}) {
    SCOPED_TRACE(member);
    const Value odd = Value::number(std::string_view(member) == "winRatePct" ? 12.25 : 0.5);
    const Outcome o = verify(edited(best, member, odd, true), {});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("candidate " + std::to_string(best) + ": metrics." + member + " is " +
                         canonical_json::to_text(odd)),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("resultFingerprintSha256"), std::string::npos) << o.out;
  }
  {  // Any candidate with --sample all.
    const std::string path = edited(other, "closedTrades", Value::unsigned_int(99), true);
    const Outcome o = verify(path, {"--sample", "all"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("candidate " + std::to_string(other) + ": metrics.closedTrades is 99"),
              std::string::npos)
        << o.out;
    EXPECT_TRUE(
        o.out.ends_with("1 difference; checked the seal, the inputs, 40 listed candidates "
                        "and the best; re-ran 40 candidates\n"))
        << o.out;
  }
  {  // Unsealed edits break the seal.
    const Outcome o = verify(edited(other, "closedTrades", Value::unsigned_int(99), false), {});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.out.starts_with("resultFingerprintSha256 is ")) << o.out;
  }
  {  // A score edited to beat the best moves nothing but the claim.
    Value copy = doc;
    for (Value& c : copy.as_object()["candidates"].as_array()) {
      if (c.find("index")->as_unsigned() == other)
        c.as_object()["qualityScore"] = Value::number(1e6);
    }
    const std::string path = temp("score.json");
    write_file(path, reseal(copy));
    const Outcome o = verify(path, {"--sample", "0"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("bestIndex is " + std::to_string(best) + ", the scores make it " +
                         std::to_string(other)),
              std::string::npos)
        << o.out;
  }
  // Another script, and other bars (one volume changed, so that only the
  // fingerprint and nothing a backtest reads can tell).
  const std::string changed = temp("changed.csv");
  {
    std::string bars = slurp(kCsv);
    const std::size_t at = bars.rfind(",1003.5");
    ASSERT_NE(at, std::string::npos);
    bars.replace(at, 7, ",1003.25");
    write_file(changed, bars);
  }
  struct Other {
    std::string script;
    std::string bars;
    std::string found;
  };
  // Wrong inputs stop verify at once: one line naming what differs, no re-run.
  for (const Other& k :
       {Other{"testdata/signal_exit.lvc", kCsv, "the script (inputs.scriptSha256 is "},
        Other{kScript, changed, "the bars (inputs.barsFingerprintSha256 is "},
        Other{"testdata/signal_exit.lvc", changed, ") and the bars (inputs.barsFingerprint"}}) {
    SCOPED_TRACE(k.found);
    for (const char* sample : {"0", "all"}) {
      const Outcome o =
          lorvic({"verify", good, "--script", k.script, "--bars", k.bars, "--sample", sample});
      EXPECT_EQ(o.status, 1);
      EXPECT_NE(o.out.find(k.found), std::string::npos) << o.out;
      EXPECT_TRUE(o.out.starts_with("the result was made from other inputs: the ")) << o.out;
      EXPECT_TRUE(o.out.ends_with("; nothing re-run\n")) << o.out;
      EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    }
  }
  // Unreadable files and usage errors: status 2, nothing on stdout.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify", temp("none.json"), "--script", kScript, "--bars", kCsv},
        {"verify", kCsv, "--script", kScript, "--bars", kCsv},
        {"verify", good, "--script", kScript},
        {"verify", good, "--script", kScript, "--bars", kCsv, "--sample", "some"}}) {
    const Outcome o = lorvic(args);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("lorvic: ")) << o.err;
  }
}

}  // namespace
