// `lorvic run --jobs`, `lorvic merge` and `lorvic verify`, run as the built
// executable on the committed testdata. The expected bytes of `run` are the
// goldens in testdata/run_golden, printed by the single-threaded run before
// worker threads existed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "canonical_json/value.h"
#include "lorvic_author/verify_command.h"
#include "lorvic_cli.h"
#include "lorvic_cuda_engine/bar_json.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/training_market_profile.h"
#include "test_support/json_forms.h"
#include "test_support/process.h"

// Runs the command line program through `lorvic()` and compares its exit status, stdout and stderr
// with exact expected text. Small helpers produce genuine run documents, alter them as parsed
// values or as raw bytes, and write them to temporary files that later commands read back. A
// document carries a digest of its own content, so a test either recomputes it after an edit, to
// reach the check behind it, or leaves it stale to test the digest itself. Temporary paths are
// reused inside a test, so each file has to be written before the command that reads it.
extern char** environ;

namespace {

using lorvic_cli::lorvic;
using lorvic_cli::Outcome;
using lorvic_cli::parsed;

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

// Relative paths: the tests must be started from a directory that holds `testdata`.
constexpr const char* kCsv = "testdata/bars.csv";
constexpr const char* kScript = "testdata/sma_rsi.lvc";
// Each name is a stem for three files: `testdata/<name>.lvc` and, under `run_golden`,
// `<name>.json` and `<name>.txt`. A new entry needs all three.
const std::vector<std::string> kScripts = {"sma_rsi", "short_atr", "signal_exit"};

// Opening is not checked, so a missing file reads as empty text and shows up only as a failed
// comparison later. Binary mode keeps line endings as they are, which the digests and byte
// comparisons depend on.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files of this process only: runs of this test side by side share none.
std::string temp(const std::string& name) {
  // The same name gives the same path throughout the process, so writing it again replaces the
  // earlier file.
  return testing::TempDir() + "lorvic_shards_" + std::to_string(::getpid()) + "_" + name;
}

void write_file(const std::string& path, const std::string& text) {
  // The stream is a temporary that is destroyed at the end of this statement, so the text is
  // flushed and the file closed before a command is started on it. An existing file is truncated.
  std::ofstream(path, std::ios::binary) << text;
}

// stdout of a command that must succeed silently.
std::string ok(const std::vector<std::string>& args) {
  // The checks are EXPECT, because ASSERT cannot be used in a function that returns a value. After
  // a failure the caller still gets whatever was printed and carries on with it.
  const Outcome o = lorvic(args);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  return o.out;
}

// The document without its seal, and the seal recomputed.
std::string reseal(Value doc) {
  // The seal is the digest of the document without the seal member, so the old one has to go
  // before hashing. `doc` is a copy, so the caller's document keeps its old seal.
  doc.as_object().erase("resultFingerprintSha256");
  const std::string seal = canonical_json::sha256_value(doc);
  doc.as_object()["resultFingerprintSha256"] = seal;
  return canonical_json::to_text(doc) + "\n";
}

// Candidate ranges [first, second).
using IndexRangeList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The universe is fixed at 40, so shards made here belong to the same run as long as their ranges
// lie within 0:40. The job count must not show in the result.
std::string run_range(const std::string& range, const std::string& jobs = "1") {
  return ok({"run", kScript, "--bars", kCsv, "--universe", "40", "--range", range, "--jobs", jobs});
}

TEST(LorvicRunJobs, EveryJobCountPrintsTheSingleThreadedBytes) {
  const std::string script_text = slurp(kScript);
  // The runs below read the CSV, while this JSON file gives the bars for the expected fingerprint,
  // so the two files must hold the same bars.
  auto bars = lorvic::bars_from_json_text(slurp("testdata/bars.json"));
  ASSERT_TRUE(bars.has_value());
  for (const std::string& name : kScripts) {
    SCOPED_TRACE(name);
    const std::string script = "testdata/" + name + ".lvc";
    const std::string golden_json = slurp("testdata/run_golden/" + name + ".json");
    const std::string golden_table = slurp("testdata/run_golden/" + name + ".txt");
    std::string first;
    // One job comes first, so `first` holds the single-threaded output that the runs with 2 and 8
    // jobs are compared with.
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
      // Parsing and printing again must reproduce the output, which shows that the command already
      // prints canonical text plus one line feed.
      EXPECT_EQ(canonical_json::to_text(doc) + "\n", json);
      // Copied, not pointed to, because `inputs` is erased from `doc` below and is still examined
      // after that.
      const Value inputs = *doc.find("inputs");
      const std::string seal = doc.find("resultFingerprintSha256")->as_string();
      doc.as_object().erase("resultFingerprintSha256");
      // The order matters here: the seal covers `inputs`, so it is checked after the seal member
      // is removed but before `inputs` is.
      EXPECT_EQ(seal, canonical_json::sha256_value(doc));
      doc.as_object().erase("inputs");
      // The goldens hold neither `inputs` nor the seal, so both are stripped before the
      // comparison.
      EXPECT_EQ(canonical_json::to_text(doc) + "\n", golden_json);

      EXPECT_EQ(*inputs.find("scriptSha256"), Value(canonical_json::sha256_bytes(slurp(script))));
      EXPECT_EQ(*inputs.find("barsFingerprintSha256"),
                Value(lorvic::fingerprint_market_bars(*bars)));
      EXPECT_EQ(*inputs.find("feeBps"), Value::number(0.0));
      EXPECT_EQ(*inputs.find("universe"), Value::unsigned_int(40));
      // Without `--range` the run covers the whole universe, recorded as the half-open range 0 to
      // 40.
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
    // 31 lines are the header and 30 bars, which is why the message expected below says `got 30`.
    for (int k = 0; k < 31 && std::getline(in, line); ++k) out << line << '\n';
  }
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(jobs);
    // The range starts at 7 to show that the message gives the candidate's index in the universe;
    // its position in the range would be 0.
    const Outcome o = lorvic({"run", kScript, "--bars", short_bars, "--universe", "40", "--range",
                              "7:30", "--jobs", jobs});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The first candidate of the range, whichever worker failed first.
    EXPECT_EQ(o.err, "lorvic: candidate 7 failed: not enough bars: need at least 60, got 30\n");
  }
  // A fee that is not a whole number must come through eight workers with the same bytes as
  // through one.
  EXPECT_EQ(
      ok({"run", kScript, "--bars", kCsv, "--universe", "40", "--fee-bps", "12.5", "--jobs", "1"}),
      ok({"run", kScript, "--bars", kCsv, "--universe", "40", "--fee-bps", "12.5", "--jobs", "8"}));
  // Zero, a negative number and a word all get the same message, which quotes the argument as it
  // was typed.
  for (const char* bad : {"0", "-2", "many"}) {
    const Outcome o = lorvic({"run", kScript, "--bars", kCsv, "--universe", "4", "--jobs", bad});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "lorvic: invalid --jobs `" + std::string(bad) + "`: expected a positive integer\n");
  }
}

TEST(LorvicMerge, ShardsInAnyOrderGiveTheUnshardedBytes) {
  const std::string whole = run_range("0:40");
  // The ranges of each split cover 0:40 exactly once. The second split is out of order, and the
  // third has uneven shards, two of them holding a single candidate.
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
      // Shards alternate between one job and three, so the merge also mixes files made with
      // different job counts.
      write_file(path, run_range(split[k], k % 2 == 0 ? "1" : "3"));
      args.push_back(path);
    }
    // `whole` includes the inputs and the seal, so the merge must restore the range 0:40 and seal
    // the joined document anew.
    EXPECT_EQ(ok(args), whole);
    args.push_back("--format");
    args.push_back("table");
    // The table made from merged shards must equal the one a direct run prints.
    EXPECT_EQ(ok(args),
              ok({"run", kScript, "--bars", kCsv, "--universe", "40", "--format", "table"}));
  }
}

TEST(LorvicMerge, RefusesShardsThatAreNotOneRun) {
  const std::string a = temp("a.json"), b = temp("b.json"), c = temp("c.json");
  const std::string fee = temp("fee.json"), other = temp("other.json"),
                    forged = temp("forged.json");
  // `a` and `b` share candidates 10 to 12, while `a` and `c` leave 13:30 uncovered.
  write_file(a, run_range("0:13"));
  write_file(b, run_range("10:30"));
  write_file(c, run_range("30:40"));
  // This shard and the next two all cover 13:30, which joins on to `a` without gap or overlap at
  // 13. That leaves the differing input, not the ranges, as the thing to report.
  write_file(fee, ok({"run", kScript, "--bars", kCsv, "--universe", "40", "--range", "13:30",
                      "--fee-bps", "5"}));
  write_file(other, ok({"run", "testdata/short_atr.lvc", "--bars", kCsv, "--universe", "40",
                        "--range", "13:30"}));
  const std::string wider = temp("wider.json");
  write_file(wider, ok({"run", kScript, "--bars", kCsv, "--universe", "41", "--range", "13:30"}));
  // The key with its quotes and colon is 15 characters, so replacing 16 also takes the first digit
  // of the value: 3 would become 9, and 12 would become 92. The length and the old seal stay, and
  // only the digest can tell, provided that digit was not 9 already.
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
  // Each case pairs `a` with one other shard, and the messages list the files in the order they
  // were given.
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
  // The gap follows from the shards alone: 0:13 and 30:40 leave 13:30. Giving `c` before `a` makes
  // no difference.
  EXPECT_EQ(canonical_json::to_text(*merged.find("gaps")), R"([{"end":30,"start":13}])");
  // The range runs from the first shard's start to the last one's end, with the gap inside it.
  EXPECT_EQ(canonical_json::to_text(*merged.pointer("/inputs/range")), R"({"end":40,"start":0})");
  // 13 candidates from 0:13 and 10 from 30:40.
  EXPECT_EQ(merged.find("candidates")->as_array().size(), 23u);
  Value unsealed = merged;
  unsealed.as_object().erase("resultFingerprintSha256");
  // `gaps` is still in `unsealed` when it is hashed, so the seal covers the list of gaps too.
  EXPECT_EQ(*merged.find("resultFingerprintSha256"), Value(canonical_json::sha256_value(unsealed)));
  const std::string gapped = temp("gapped.json");
  write_file(gapped, canonical_json::to_text(merged) + "\n");
  // verify checks it only when told that gaps are expected, and names them.
  const Outcome v = lorvic(
      {"verify", gapped, "--script", kScript, "--bars", kCsv, "--sample", "all", "--allow-gaps"});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_TRUE(v.out.starts_with("gap 13:30: not in the result")) << v.out;
  // A gapped merge fills up with the missing shard.
  write_file(b, run_range("13:30"));
  // By now `b` holds 13:30 in place of the overlapping 10:30 used above. Equality with a full run
  // also means that the `gaps` member is gone and the document is sealed again.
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
  // An untouched result must pass with the default sample, with every candidate, and with a small
  // sample drawn from a given seed.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"--sample", "all"}, {"--sample", "3", "--seed", "9"}}) {
    const Outcome o = verify(good, extra);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(o.out.starts_with("verified: ")) << o.out;
  }

  const Value doc = parsed(text);
  const std::uint64_t best = doc.find("bestIndex")->as_unsigned();
  // Some candidate that is certainly not the best: 25, or 26 when 25 is the best.
  const std::uint64_t other = best == 25 ? 26 : 25;
  // Changes one metric of one candidate in a copy of `doc`. With `seal` false the old seal stays
  // in the file. Every call writes the same path, so its result has to be verified before the next
  // call.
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
    // The edit was resealed, so the seal must not be among the differences; only the re-run can
    // have found it.
    EXPECT_EQ(o.out.find("resultFingerprintSha256"), std::string::npos) << o.out;
  }
  {  // Any candidate with --sample all.
    const std::string path = edited(other, "closedTrades", Value::unsigned_int(99), true);
    const Outcome o = verify(path, {"--sample", "all"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("candidate " + std::to_string(other) + ": metrics.closedTrades is 99"),
              std::string::npos)
        << o.out;
    // A single altered metric counts as one difference, and the summary still reports the full
    // extent of the check: all 40 candidates re-run.
    EXPECT_TRUE(
        o.out.ends_with("1 difference; checked the seal, the inputs, 40 listed candidates "
                        "and the best; re-ran 40 candidates (every candidate listed)\n"))
        << o.out;
  }
  {  // Unsealed edits break the seal.
    // The same edit as in the block above, but with the old seal, so the first line of the report
    // is about the digest.
    const Outcome o = verify(edited(other, "closedTrades", Value::unsigned_int(99), false), {});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.out.starts_with("resultFingerprintSha256 is ")) << o.out;
  }
  {  // A score edited to beat the best moves nothing but the claim.
    Value copy = doc;
    for (Value& c : copy.as_object()["candidates"].as_array()) {
      // `bestIndex` is left as it was, so it now disagrees with the scores listed.
      if (c.find("index")->as_unsigned() == other)
        c.as_object()["qualityScore"] = Value::number(1e6);
    }
    const std::string path = temp("score.json");
    write_file(path, reseal(copy));
    // With a sample of 0 the edited candidate is not re-run. The contradiction has to be found by
    // comparing the listed scores with `bestIndex`.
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
    // Stops here if the bars no longer contain that text, since `replace` throws when given
    // `npos`.
    ASSERT_NE(at, std::string::npos);
    // 7 is the length of the text searched for, so 1003.5 becomes 1003.25 and the rest of the line
    // stays.
    bars.replace(at, 7, ",1003.25");
    write_file(changed, bars);
  }
  // `found` is a fragment that must occur in the one line printed.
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
    // The sample size must not matter, because the inputs are compared before any candidate is
    // run.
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
    // Status 2 keeps a check that could not be carried out apart from status 1, which means that
    // differences were found.
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("lorvic: ")) << o.err;
  }
}

// ---- only the canonical bytes of a run document, each member once and known

// `doc` with `member` set to `value` in the object at `pointer`, resealed, so
// that only the check aimed at can see the change.
std::string resealed_with(Value doc, const std::string& pointer, const std::string& member,
                          Value value) {
  // Starts at the root, so an empty pointer changes the document itself.
  Value* object = &doc;
  std::string rest = pointer;
  while (!rest.empty()) {
    const std::size_t next = rest.find('/', 1);
    // For `/candidates/3/metrics` the next slash is at 11, so the step is the 10 characters
    // `candidates` and `/3/metrics` remains. At the last step `npos` is passed on as the length
    // and takes everything left.
    const std::string step = rest.substr(1, next == std::string::npos ? next : next - 1);
    // A step into an array is read as a decimal position, otherwise as a member name. The path
    // should name members that exist, because indexing an object by name can add one.
    object =
        object->is_array() ? &object->as_array()[std::stoul(step)] : &object->as_object()[step];
    rest = next == std::string::npos ? "" : rest.substr(next);
  }
  // Adds the member or overwrites it. This must come before `doc` is moved from, since `object`
  // points into it.
  object->as_object()[member] = std::move(value);
  return reseal(std::move(doc));
}

// Another spelling of the same values is refused by the check "canonical",
// naming the first byte where it departs; a repeated member name is refused
// as the document is read, naming it and where it was repeated; a member the
// document does not define is refused at every level, also resealed. Each form
// is built from a genuine run, and merge, verify and report refuse it with
// the same message (verify exits 2: it cannot check it).
TEST(LorvicDocuments, OnlyTheCanonicalBytesWithEachMemberOnceAndKnownAreRead) {
  const std::string genuine = run_range("0:40");
  const Value doc = parsed(genuine);
  // The canonical text without its final line feed, used to build the forms that end differently.
  const std::string body = genuine.substr(0, genuine.size() - 1);
  const std::string html = temp("documents.html");
  const std::string path = temp("document.json");
  // The first score of the list, and another spelling of it.
  const std::size_t score_at = genuine.find("\"qualityScore\":") + 15;
  // The score is cut at the next closing brace, which works because `qualityScore` is the last
  // member of its object in canonical order.
  const std::string score = genuine.substr(score_at, genuine.find('}', score_at) - score_at);
  const std::size_t point = score.find('.');
  ASSERT_NE(point, std::string::npos) << score;
  // Drops the point and makes up for it in the exponent: 5.025 has 5 characters and its point at
  // 1, so it becomes 5025e-3, the same value in other bytes.
  const std::string exponent = score.substr(0, point) + score.substr(point + 1) + "e-" +
                               std::to_string(score.size() - point - 1);
  // A repeated member put in front of the first `name`; the reader stops just
  // past the name's second occurrence.
  struct Repeat {
    // The whole file to write, with the old seal left in place.
    std::string bytes;
    std::string detail;
  };
  auto repeated = [&](const std::string& name, const std::string& first_value) {
    // The quotes and the colon belong to the search text, so looking for `best` does not stop at
    // `bestIndex`.
    const std::string key = "\"" + name + "\":";
    const std::string insert = key + first_value + ",";
    // Offset of the original member, which the inserted text pushes back. For `bestIndex` with the
    // value 5 the insert is 14 characters and the quoted name 11, so the expected column is
    // `where` + 25.
    const std::size_t where = genuine.find(key);
    return Repeat{test_support::edited(genuine, key, "", insert),
                  "duplicate member \"" + name + "\" at line 1 column " +
                      std::to_string(where + insert.size() + name.size() + 2)};
  };
  // Offsets count from 0. Pretty printing departs at 1, right after the opening brace, and
  // reordered keys at 2, after the brace and the first quote.
  const std::string differ =
      "canonical: the bytes are not the document's canonical text and one line feed; they first "
      "differ at byte offset ";
  // Markup as a value: the expected messages name the member and do not repeat what it holds.
  const std::string script_note = "</script><script>alert(1)</script>";
  // `detail` is what stderr must say after the program name and the path.
  struct Case {
    std::string name;
    std::string bytes;
    std::string detail;
  };
  // Offsets point at the first differing byte. `"inputs":{` has its brace at 9, where the space
  // now stands, and in `"closedTrades"` the escaped letter is at 3. CRLF and a missing line feed
  // both depart at the end of `body`. The resealed cases are canonical with a valid seal, so only
  // the unknown member is left to refuse.
  std::vector<Case> cases = {
      {"pretty-printed", test_support::pretty(doc) + "\n", differ + "1"},
      {"keys in another order", test_support::reordered(doc), differ + "2"},
      {"a space after a colon", test_support::edited(genuine, "\"inputs\":{", "\"inputs\": {"),
       differ + std::to_string(genuine.find("\"inputs\":{") + 9)},
      {"a leading space", " " + genuine, differ + "0"},
      {"a letter as \\u006f",
       test_support::edited(genuine, "\"closedTrades\"", "\"cl\\u006fsedTrades\""),
       differ + std::to_string(genuine.find("\"closedTrades\"") + 3)},
      {score + "0 for " + score,
       test_support::edited(genuine, "\"qualityScore\":" + score,
                            "\"qualityScore\":" + score + "0"),
       differ + std::to_string(score_at + score.size())},
      {exponent + " for " + score,
       test_support::edited(genuine, "\"qualityScore\":" + score, "\"qualityScore\":" + exponent),
       differ + std::to_string(score_at + point)},
      {"CRLF", body + "\r\n", differ + std::to_string(body.size())},
      {"no final line feed", body, differ + std::to_string(body.size())},
      {"two final line feeds", genuine + "\n", differ + std::to_string(genuine.size())},
      {"a note, resealed", resealed_with(doc, "", "note", Value(script_note)),
       "unknown member `note`"},
      {"an input more, resealed", resealed_with(doc, "/inputs", "engine", Value("gpu")),
       "unknown member `engine` in `inputs`"},
      {"a range member more, resealed",
       resealed_with(doc, "/inputs/range", "step", Value::unsigned_int(2)),
       "unknown member `step` in `inputs.range`"},
      {"a candidate member more, resealed",
       resealed_with(doc, "/candidates/3", "note", Value(script_note)),
       "unknown member `note` in candidate 3"},
      {"a metric more, resealed",
       resealed_with(doc, "/candidates/3/metrics", "sharpe", Value::number(9.5)),
       "unknown member `sharpe` in the metrics of candidate 3"},
  };
  // The second item is the value put in the earlier copy of the member. These files are not
  // resealed: the repeated name has to be reported before the seal comes into it.
  for (const auto& [name, first] : std::vector<std::pair<std::string, std::string>>{
           {"bestIndex", "5"}, {"best", "false"}, {"universe", "4000"}, {"qualityScore", "99.0"}}) {
    Repeat r = repeated(name, first);
    cases.push_back({name + " twice", std::move(r.bytes), std::move(r.detail)});
  }
  // All three commands read whatever `path` holds at the time of the call. Verify gets a fixed
  // seed so that its sample is the same in each run.
  auto lorvic_on = [&](const std::string& command) {
    if (command == "merge") return lorvic({"merge", path});
    if (command == "verify")
      return lorvic({"verify", path, "--script", kScript, "--bars", kCsv, "--seed", "0"});
    return lorvic({"report", path, "--script", kScript, "--bars", kCsv, "-o", html});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Catches an edit that changed nothing, since the genuine bytes would be accepted and the case
    // would test nothing.
    ASSERT_NE(c.bytes, genuine);
    write_file(path, c.bytes);
    for (const std::string command : {"merge", "verify", "report"}) {
      SCOPED_TRACE(command);
      const Outcome o = lorvic_on(command);
      EXPECT_EQ(o.status, command == "verify" ? 2 : 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "lorvic: " + path + ": " + c.detail + "\n");
    }
  }
  // Clears any earlier report, so that the page looked for below can only come from the genuine
  // document.
  std::remove(html.c_str());
  // The genuine bytes: merged into themselves, verified, reported.
  write_file(path, genuine);
  // A merge of one complete document must give it back byte for byte.
  EXPECT_EQ(ok({"merge", path}), genuine);
  EXPECT_TRUE(lorvic_on("verify").out.starts_with("verified: "));
  EXPECT_EQ(lorvic_on("report").status, 0);
  EXPECT_NE(slurp(html).find("<!DOCTYPE html>"), std::string::npos);
  std::remove(html.c_str());
  std::remove(path.c_str());
}

// ---- gaps

// `doc` without the candidates of `dropped`, with `gaps` and the best of what
// is left marked as a run marks it, resealed.
std::string with_gaps(Value doc, const IndexRangeList& dropped, const std::string& gaps) {
  Array kept;
  for (Value& c : doc.as_object()["candidates"].as_array()) {
    const std::uint64_t index = c.find("index")->as_unsigned();
    // Each dropped range is half-open: {0, 1} removes candidate 0 only.
    const bool drop = std::any_of(dropped.begin(), dropped.end(), [&](const auto& r) {
      return index >= r.first && index < r.second;
    });
    // Moving out of the old array is fine because `kept` replaces it below.
    if (!drop) kept.push_back(std::move(c));
  }
  // Stays unset when every candidate was dropped.
  std::optional<std::size_t> best;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const auto score = [&](std::size_t i) { return kept[i].find("qualityScore")->as_double(); };
    // Only a strictly higher score takes over, so among equal scores the one listed first stays
    // the best.
    if (!best || score(k) > score(*best)) best = k;
  }
  // Comparing an unset `best` with `k` is false, and otherwise exactly one candidate is marked.
  for (std::size_t k = 0; k < kept.size(); ++k) kept[k].as_object()["best"] = Value(best == k);
  // Has to be read before `kept` is moved into the document on the next line. With no candidates
  // left, `bestIndex` becomes a default `Value`.
  doc.as_object()["bestIndex"] = best ? *kept[*best].find("index") : Value();
  doc.as_object()["candidates"] = Value(std::move(kept));
  // The text is written as given and not compared with `dropped`, so callers can make lists that
  // contradict the candidates. `[]` still adds the member.
  if (!gaps.empty()) doc.as_object()["gaps"] = parsed(gaps);
  return reseal(std::move(doc));
}

// A result that leaves out its true best behind a gap: verify and report
// refuse it unless gaps are allowed, and then name the gap and say that the
// best may lie in it. Gaps that could hide a listed candidate or name one
// stretch twice are refused by every reader, gaps allowed or not.
TEST(LorvicGaps, AreRefusedUnlessAllowedAndThenNamedAndMalformedOnesAlways) {
  const std::string genuine = ok({"run", kScript, "--bars", kCsv, "--universe", "100"});
  const Value doc = parsed(genuine);
  // The cases below rely on candidate 0 being the best, so that leaving it out changes the answer.
  ASSERT_EQ(doc.find("bestIndex")->as_unsigned(), 0u);
  const std::string path = temp("gaps.json");
  const std::string html = temp("gaps.html");
  auto verify = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"verify", path, "--script", kScript, "--bars", kCsv};
    args.insert(args.end(), extra.begin(), extra.end());
    return lorvic(args);
  };
  auto report = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"report", path, "--script", kScript,
                                     "--bars", kCsv, "-o",       html};
    args.insert(args.end(), extra.begin(), extra.end());
    return lorvic(args);
  };

  // Candidate 0 (the best) left out behind the gap 0:1, 20 marked best.
  write_file(path, with_gaps(doc, {{0, 1}}, R"([{"end":1,"start":0}])"));
  // Confirms that the helper moved the mark to the runner-up before the commands are judged on it.
  ASSERT_EQ(parsed(slurp(path)).find("bestIndex")->as_unsigned(), 20u);
  {
    const Outcome o = verify({"--sample", "all"});
    // The candidates that remain are genuine, so the gap itself is the one difference counted.
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(
        o.out.starts_with("gap 0:1: the result holds no candidate of it (--allow-gaps "
                          "checks the rest and names the gaps)\n1 difference; "))
        << o.out;
  }
  const std::string named =
      "gap 0:1: not in the result, so not checked; the best is the best of the candidates "
      "listed, and the true best may lie in the gap\n";
  {
    const Outcome o = verify({"--sample", "all", "--allow-gaps"});
    // The note about the gap comes before the verdict, and the count falls from 100 to 99.
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(o.out.starts_with(named + "verified: checked the seal, the inputs, 99 listed "))
        << o.out;
  }
  {
    const Outcome o = report({});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "lorvic: " + path +
                         " has gaps (0:1): no candidate there was run, and its best may be one "
                         "of them (--allow-gaps reports it anyway and names the gaps)\n");
    // The flag turns the refusal into a report, but the gap must be named both on stdout and in
    // the page.
    const Outcome allowed = report({"--allow-gaps"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(allowed.out, "wrote " + html +
                               ": best candidate 20, score 5.025 (of the candidates listed; gaps "
                               "0:1)\n");
    EXPECT_NE(slurp(html).find("0:1 (not in the result: the best shown is the best of the "
                               "candidates listed)"),
              std::string::npos);
  }
  // No candidate at all, one gap over the whole range.
  write_file(path, with_gaps(doc, {{0, 100}}, R"([{"end":100,"start":0}])"));
  {
    // With nothing listed, the gap alone still makes the check fail unless gaps are allowed.
    const Outcome o = verify({});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.out.starts_with("gap 0:100: the result holds no candidate of it")) << o.out;
    const Outcome allowed = verify({"--allow-gaps"});
    EXPECT_EQ(allowed.status, 0) << allowed.out;
    EXPECT_TRUE(allowed.out.starts_with("gap 0:100: not in the result")) << allowed.out;
    // Allowing gaps is enough for verify but not for report, which has no best candidate to show.
    EXPECT_EQ(report({"--allow-gaps"}).err, "lorvic: " + path + " holds no candidates\n");
  }

  // `dropped` is what is really removed and `gaps` is what the document claims; the two are set
  // separately so that they can disagree.
  struct Malformed {
    std::string name;
    IndexRangeList dropped;
    std::string gaps;
    std::string err;
  };
  // Where the gaps lie over candidates, those are dropped too, so that one rule at a time is
  // broken. The overlapping pair 0:5 and 3:8, for example, drops 0:8, or it would also cover
  // listed candidates. Only the case named for that rule keeps the candidate listed.
  const std::vector<Malformed> malformed = {
      {"outside the range",
       {},
       R"([{"end":600,"start":500}])",
       "gap 500:600 lies outside the range 0:100"},
      {"the same gap twice",
       {{0, 1}},
       R"([{"end":1,"start":0},{"end":1,"start":0}])",
       "gap 0:1 is listed twice"},
      {"overlapping",
       {{0, 8}},
       R"([{"end":5,"start":0},{"end":8,"start":3}])",
       "gaps 0:5 and 3:8 overlap"},
      {"touching",
       {{0, 2}},
       R"([{"end":1,"start":0},{"end":2,"start":1}])",
       "gaps 0:1 and 1:2 touch (one gap is written as one range)"},
      {"out of order",
       {{0, 1}, {5, 6}},
       R"([{"end":6,"start":5},{"end":1,"start":0}])",
       "gap 0:1 is listed after gap 5:6 (gaps are listed in index order)"},
      {"empty", {}, R"([{"end":5,"start":5}])", "gap 5:5 is empty"},
      {"over a listed candidate",
       {},
       R"([{"end":1,"start":0}])",
       "gap 0:1 covers candidate 0, which the result lists"},
      {"an empty list",
       {},
       "[]",
       "member `gaps` is empty (a result without gaps has no such member)"},
  };
  for (const Malformed& m : malformed) {
    SCOPED_TRACE(m.name);
    write_file(path, with_gaps(doc, m.dropped, m.gaps));
    const std::string err = "lorvic: " + path + ": " + m.err + "\n";
    // The flag is given to all three commands to show that it excuses a missing stretch, not a
    // malformed list.
    const Outcome merged = lorvic({"merge", "--allow-gaps", path});
    EXPECT_EQ(merged.status, 1);
    EXPECT_EQ(merged.err, err);
    const Outcome verified = verify({"--allow-gaps"});
    // Only verify ends with 2 here, and with no findings on stdout, because the document is
    // refused before any check.
    EXPECT_EQ(verified.status, 2);
    EXPECT_EQ(verified.out, "");
    EXPECT_EQ(verified.err, err);
    const Outcome reported = report({"--allow-gaps"});
    EXPECT_EQ(reported.status, 1);
    EXPECT_EQ(reported.err, err);
  }
  std::remove(path.c_str());
  std::remove(html.c_str());
}

// ---- samples nobody can predict

// The seed a default verify printed, or nothing.
std::optional<std::uint64_t> printed_seed(const std::string& out) {
  const std::string mark = "a sample drawn with seed ";
  const std::size_t at = out.find(mark);
  if (at == std::string::npos) return std::nullopt;
  const std::string rest = out.substr(at + mark.size());
  // The number ends at the next space. Output for a given seed has `0)` and a line feed there
  // instead, so the whole remainder is taken and the wording check below turns it away.
  const std::string number = rest.substr(0, rest.find(' '));
  // The same number must appear again in the `--seed` hint, so a seed counts only if the printed
  // way to repeat it agrees.
  if (rest.find(" from the system's random source: --seed " + number +
                " draws it again), not the "
                "other ") == std::string::npos) {
    return std::nullopt;
  }
  // Parsed as unsigned 64 bits, wide enough for any seed the type can hold.
  return std::stoull(number);
}

// Every candidate but the best and the sample seed 0 draws rewritten (score
// -99, no trades) and resealed: the fixed seed never sees it, every fresh
// seed nearly always does. Which seeds see it is worked out here from the
// sample the seed draws, so nothing rests on luck.
TEST(LorvicVerify, TheDefaultSampleIsDrawnFreshAndPrintedSoUnsampledEditsAreFound) {
  const std::string genuine = ok({"run", kScript, "--bars", kCsv, "--universe", "100"});
  const std::string path = temp("sampled.json");
  write_file(path, genuine);
  auto verify = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"verify", path, "--script", kScript, "--bars", kCsv};
    args.insert(args.end(), extra.begin(), extra.end());
    return lorvic(args);
  };
  // Two default runs draw two seeds (the same one twice: a chance of 2^-64),
  // print them, and say how many were not re-run.
  const Outcome first = verify({});
  const Outcome second = verify({});
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_EQ(second.status, 0) << second.out;
  const std::optional<std::uint64_t> a = printed_seed(first.out);
  const std::optional<std::uint64_t> b = printed_seed(second.out);
  ASSERT_TRUE(a && b) << first.out << second.out;
  EXPECT_NE(*a, *b);
  // 17 is the best plus a sample of 16, which leaves 83 of the 100.
  EXPECT_TRUE(first.out.ends_with("re-ran 17 candidates (the best and a sample drawn with seed " +
                                  std::to_string(*a) + " from the system's random source: --seed " +
                                  std::to_string(*a) + " draws it again), not the other 83\n"))
      << first.out;
  // A seed given repeats a check, and prints as it always did.
  EXPECT_EQ(verify({"--seed", "0"}).out,
            "verified: checked the seal, the inputs, 100 listed candidates and the best; re-ran 17 "
            "candidates (the best and a sample drawn with seed 0)\n");

  Value doc = parsed(genuine);
  const std::uint64_t best = doc.find("bestIndex")->as_unsigned();
  // The result is positions in the list, excluding the best. All 100 candidates are listed in
  // index order, so a position is also an index and can be compared with one below.
  const std::vector<std::size_t> seen = lorvic_author::sample_positions(100, best, 16, 0);
  std::vector<bool> edited(100, false);
  for (Value& c : doc.as_object()["candidates"].as_array()) {
    const std::uint64_t index = c.find("index")->as_unsigned();
    // Leaves alone what seed 0 will re-run. The binary search relies on the positions being
    // sorted.
    if (index == best || std::binary_search(seen.begin(), seen.end(), index)) continue;
    // Lowering the scores keeps `bestIndex` true, so comparing scores with the claim gives nothing
    // away and only a re-run can.
    c.as_object()["qualityScore"] = Value::number(-99.0);
    c.as_object()["metrics"].as_object()["closedTrades"] = Value::unsigned_int(0);
    edited[index] = true;
  }
  // 100 less the best and 16 sampled. Another number would mean that the sample held duplicates or
  // the best itself.
  ASSERT_EQ(std::count(edited.begin(), edited.end(), true), 83);
  write_file(path, reseal(doc));
  // Works out from the drawn positions whether verify with this seed must fail.
  auto sees_an_edit = [&](std::uint64_t seed) {
    const std::vector<std::size_t> drawn = lorvic_author::sample_positions(100, best, 16, seed);
    return std::any_of(drawn.begin(), drawn.end(), [&](std::size_t p) { return edited[p]; });
  };
  ASSERT_FALSE(sees_an_edit(0));
  EXPECT_EQ(verify({"--seed", "0"}).status, 0) << "the fixed sample should miss every edit";
  {
    const Outcome o = verify({"--sample", "all"});
    EXPECT_EQ(o.status, 1);
    // Counts the reported scores, one for each edited candidate; stepping `at` forward by one
    // keeps the search from finding the same match again.
    std::size_t scores = 0;
    for (std::size_t at = 0;
         (at = o.out.find(": qualityScore is -99.0 in the result", at)) != std::string::npos;
         ++at) {
      ++scores;
    }
    EXPECT_EQ(scores, 83u) << o.out;
    EXPECT_TRUE(o.out.ends_with("re-ran 100 candidates (every candidate listed)\n")) << o.out;
  }
  // Makes sure seed 1 really draws an edited candidate, so that the failure expected next is
  // certain.
  ASSERT_TRUE(sees_an_edit(1));
  EXPECT_EQ(verify({"--seed", "1"}).status, 1);
  // A fresh seed: the outcome is the one its printed sample gives.
  const Outcome fresh = verify({});
  const std::optional<std::uint64_t> drawn = printed_seed(fresh.out);
  ASSERT_TRUE(drawn) << fresh.out;
  // A fresh sample misses the edits only if it draws exactly the 16 positions left alone. That is
  // allowed for here, so the test does not depend on the draw.
  EXPECT_EQ(fresh.status, sees_an_edit(*drawn) ? 1 : 0) << fresh.out;
  std::remove(path.c_str());
}

}  // namespace
