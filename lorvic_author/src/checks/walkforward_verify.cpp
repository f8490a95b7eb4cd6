/*
 * Checks a walk-forward result by running parts of it again from the script and bars it was made
 * from. Both entry points read the document, the script and the bars, recompute the seal, and stop
 * early if the inputs are not those the document names. Each fold is then either swept again in
 * full or has just its test window re-run with the choice as written. The folds are stitched,
 * written out as a document and compared with the given one, first by value and then by bytes.
 * Differences gather in `diffs` for one report, while anything that prevents the check returns at
 * once through `cannot`.
 */
#include "lorvic_author/walkforward_verify.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "lorvic_author/market_files.h"
#include "lorvic_author/option_values.h"
#include "lorvic_author/script_file.h"
#include "lorvic_author/verify_command.h"
#include "lorvic_author/walkforward.h"
#include "lorvic_author/walkforward_document.h"
#include "lorvic_author/walkforward_markets.h"
#include "lorvic_cuda_engine/bars_file.h"

namespace lorvic_author {
namespace {

using canonical_json::Value;

// The check could not be carried out: code 2, with the message in the last field. Differing inputs
// are a finding instead, with code 1 and their text in the middle field.
VerifyOutcome cannot(std::string message) {
  return {2, "", "lorvic: " + std::move(message) + "\n"};
}

// Differences of the inputs a document names from the files given.
std::vector<std::string> input_differences(const VerifyArgs& args, const WalkforwardInputs& in,
                                           const std::string& script_sha,
                                           const std::string& bars_sha, std::size_t bars,
                                           double capital) {
  // Nothing returns early here, so one report names each input that differs. An empty result means
  // the re-run can be compared fairly.
  std::vector<std::string> out;
  if (script_sha != in.script_sha256) {
    out.push_back("inputs.scriptSha256 is " + in.script_sha256 + ", " + args.script_path +
                  " hashes to " + script_sha);
  }
  if (bars_sha != in.bars_fingerprint_sha256) {
    out.push_back("inputs.barsFingerprintSha256 is " + in.bars_fingerprint_sha256 + ", " +
                  args.bars_path + " fingerprints to " + bars_sha);
  }
  if (bars != in.bars) {
    out.push_back("inputs.bars is " + std::to_string(in.bars) + ", " + args.bars_path + " holds " +
                  std::to_string(bars));
  }
  // Compared as printed text, the form the message shows, so a difference that is reported can
  // also be seen in it.
  if (number_text(capital) != number_text(in.capital)) {
    out.push_back("inputs.capital is " + number_text(in.capital) + ", the script's is " +
                  number_text(capital));
  }
  return out;
}

// Canonical JSON text of an assignment, used both to compare two of them and to show them in a
// message.
std::string params_text(const lorvic::ParamAssignment& p) {
  return canonical_json::to_text(assignment_to_json(p));
}

// What verify prints for `diffs` after checking `n` folds, `swept` of them re-swept.
VerifyOutcome outcome_of(const std::vector<std::string>& diffs, const FoldSample& sample,
                         std::size_t n, std::size_t swept, const std::string& where) {
  // States how far the check went, so that a clean result from a sample is not taken for a full
  // one. With 12 folds and 3 swept from a fresh seed, it ends by naming the other 9 as not
  // re-swept.
  std::string checked = "checked the bytes, the seal, the inputs, the test windows of all " +
                        std::to_string(n) + " folds" + where +
                        " and the stitched curve; re-ran the in-sample sweeps of " +
                        std::to_string(swept) + (swept == 1 ? " fold" : " folds");
  // A sample that came to cover each fold counts as complete even when `sample.all` was not asked
  // for.
  if (sample.all || swept == n) {
    checked += " (every fold)";
  } else if (sample.fresh) {
    // A fresh seed is not known to the user beforehand, so it is printed with the option that
    // repeats the same draw.
    const std::string seed = std::to_string(sample.seed);
    checked += " (drawn with seed " + seed + " from the system's random source: --seed " + seed +
               " draws them again), not the other " + std::to_string(n - swept);
  } else {
    checked += " (drawn with seed " + std::to_string(sample.seed) + ")";
  }
  return verify_summary(diffs, "", checked);
}

}  // namespace

// `text` is the document's own bytes, needed for the last comparison; `args.result_path` names it
// for the reader.
VerifyOutcome verify_walkforward(const VerifyArgs& args, std::string_view text,
                                 const FoldSample& sample) {
  auto doc = read_walkforward_document(args.result_path, text);
  if (!doc) return cannot(std::move(doc.error()));
  auto script = load_script(args.script_path);
  if (!script) return cannot(std::move(script.error()));
  auto bars = read_fingerprinted_bars(args.bars_path, args.unordered, args.read, sample.workers);
  if (!bars) return cannot(std::move(bars.error()));
  const WalkforwardResult& written = doc->result;
  // Recomputed from the parsed value and held against the seal the document states.
  const std::string seal = walkforward_seal(doc->value);
  std::vector<std::string> diffs;
  // A wrong seal is recorded and the check goes on, so the report can also show which values
  // differ.
  if (seal != doc->seal) {
    diffs.push_back("seal: resultFingerprintSha256 is " + doc->seal + ", the document hashes to " +
                    seal);
  }
  std::vector<std::string> inputs =
      input_differences(args, written.inputs, canonical_json::sha256_bytes(script->text),
                        bars->fingerprint, bars->bars.size(), script->plan.capital);
  // Any seal difference found above is printed first, so it is not lost by returning here.
  if (!inputs.empty()) {
    // Every re-run would differ for that one reason.
    std::string out;
    for (const std::string& d : diffs) out += d + "\n";
    for (const std::string& d : inputs) out += "inputs: " + d + "\n";
    return VerifyOutcome{1, out + "the result was made from other inputs; nothing re-run\n", ""};
  }
  // The bars' fingerprint has been compared by now, so their timestamps can be dropped before the
  // re-runs.
  for (lorvic::Bar& bar : bars->bars) bar.timestamp.reset();
  const std::uint64_t universe = written.inputs.universe;
  // Builds the whole universe, from 0 up to `universe`, so a candidate's position can be checked
  // against the index the document gives. The 1 is the number of workers.
  auto candidates =
      lorvic::build_param_sweep_candidate_range(script->plan, universe, 0, universe, 1);
  if (!candidates) return cannot("inputs.universe: " + candidates.error().to_string());

  const std::size_t n = written.folds.size();
  // For a full check the count asked for is UINT64_MAX, more than any document's folds. The
  // positions must come back in ascending order, since both the cursor below and the later binary
  // search depend on it.
  const std::vector<std::size_t> swept =
      sample_positions(n, std::nullopt, sample.all ? UINT64_MAX : sample.count, sample.seed);
  WalkforwardResult rerun;
  rerun.inputs = written.inputs;
  std::size_t next = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const FoldResult& w = written.folds[k];
    // `next` walks `swept` in step with `k`. With positions 1 and 4, it stays at 0 for fold 0,
    // moves to 1 at fold 1, and waits there until fold 4.
    const bool sweep = next < swept.size() && swept[next] == k;
    if (sweep) ++next;
    if (sweep) {
      // Gets the fold's windows but not the written choice, so the sweep must arrive at that
      // choice by itself. A different one shows up when the documents are compared.
      auto f = run_fold(script->plan, bars->bars, *candidates, written.inputs.fee_bps,
                        written.inputs.objective, w.fold, sample.workers);
      if (!f) return cannot("fold " + std::to_string(k) + ": " + f.error());
      rerun.folds.push_back(std::move(*f));
      continue;
    }
    // Not re-swept: its choice is taken as written, but must be the
    // script's candidate of that index, and its test window is re-run.
    FoldResult f = w;
    // A fold in which nothing was chosen skips these checks and goes straight to `test_fold`.
    if (f.chosen) {
      const std::uint64_t i = f.chosen->index;
      // The bounds test must come first, as the second half reads the candidate at `i`. That half
      // makes sure position and index agree before the parameters are compared.
      if (i >= candidates->size() || (*candidates)[i].index != i) {
        diffs.push_back("fold " + std::to_string(k) + ": inSample.chosen.index " +
                        std::to_string(i) + " is not a candidate of universe " +
                        std::to_string(universe));
        // The fold is kept as written although it was not tested, so that `rerun.folds[k]` still
        // lines up with `written.folds[k]`.
        rerun.folds.push_back(std::move(f));
        continue;
      }
      // Recorded without skipping the fold: its test window is still re-run below.
      if (params_text(f.chosen->params) != params_text((*candidates)[i].params)) {
        diffs.push_back("fold " + std::to_string(k) + ": inSample.chosen.params are " +
                        params_text(f.chosen->params) + " in the result, " +
                        params_text((*candidates)[i].params) + " from the script");
      }
    }
    // A test window that cannot run ends the whole check with code 2; it is not counted as a
    // difference.
    if (auto tested = test_fold(script->plan, bars->bars, written.inputs.fee_bps, f); !tested) {
      return cannot("fold " + std::to_string(k) + ": " + tested.error());
    }
    rerun.folds.push_back(std::move(f));
  }
  // Works on the complete list of folds, so it has to follow the loop.
  stitch(rerun);
  // The re-run goes through the same writer and parser as any document, so both sides are compared
  // as parsed JSON.
  const std::string again = walkforward_document_text(rerun);
  auto again_value = canonical_json::parse(again);
  if (!again_value) return cannot("the re-run document does not read back");
  const auto& a = doc->value.find("folds")->as_array();
  const auto& b = again_value->find("folds")->as_array();
  // Both arrays can be indexed up to `n`, because each pass of the loop above either added one
  // fold or returned.
  for (std::size_t k = 0; k < n; ++k) {
    if (!(a[k] == b[k])) {
      const std::string at = value_difference(a[k], b[k], "");
      // Tells the reader what was repeated: the sweep as well as the test, or the test window
      // alone.
      const bool resweep = std::binary_search(swept.begin(), swept.end(), k);
      diffs.push_back("fold " + std::to_string(k) + ": " + at + " differs from the re-run" +
                      (resweep ? "" : " of its test window"));
    }
  }
  // These belong to the result as a whole, so the key stands where a fold's message has its
  // number.
  for (const char* key : {"stitched", "efficiency"}) {
    if (!(*doc->value.find(key) == *again_value->find(key))) {
      diffs.push_back(value_difference(*doc->value.find(key), *again_value->find(key), key) +
                      " differs from the re-run");
    }
  }
  // Looked at just when no value differed, since a changed value changes the bytes too. It catches
  // what the comparisons above pass over, such as a top-level key they do not look at.
  if (diffs.empty() && again != text) {
    diffs.push_back("bytes: the document is not the re-run's bytes");
  }
  return outcome_of(diffs, sample, n, swept.size(), "");
}

// The same check for a result over several markets, where a fold's sweep covers all markets
// together. Files and markets are paired by position throughout.
VerifyOutcome verify_walkforward_markets(const MarketsVerifyArgs& args, std::string_view text,
                                         const FoldSample& sample) {
  const std::string& name = args.verify.result_path;
  auto doc = read_walkforward_markets_document(name, text);
  if (!doc) return cannot(std::move(doc.error()));
  auto script = load_script(args.verify.script_path);
  if (!script) return cannot(std::move(script.error()));
  auto files = market_files(args.bars, args.bars_list);
  if (!files) return cannot(std::move(files.error()));
  const WalkforwardMarketsResult& written = doc->result;
  // Must hold before the loop below, which uses one index for both lists.
  if (files->size() != written.symbols.size()) {
    return cannot(name + ": it holds " + std::to_string(written.symbols.size()) +
                  " markets, the command line names " + std::to_string(files->size()) +
                  " bars files");
  }
  std::vector<std::string> diffs;
  const std::string seal = walkforward_markets_seal(doc->value);
  if (seal != doc->seal) {
    diffs.push_back("seal: resultFingerprintSha256 is " + doc->seal + ", the document hashes to " +
                    seal);
  }
  // Gathered over all the markets before deciding, so one report covers each file that differs.
  std::vector<std::string> inputs;
  std::vector<std::vector<lorvic::Bar>> bars;
  const std::string script_sha = canonical_json::sha256_bytes(script->text);
  for (std::size_t s = 0; s < files->size(); ++s) {
    const MarketFile& file = (*files)[s];
    // The order counts: files for A then B against a document holding B then A stop at market 0.
    if (file.symbol != written.symbols[s].symbol) {
      return cannot(name + ": market " + std::to_string(s) + " is `" + written.symbols[s].symbol +
                    "`, the command line names `" + file.symbol + "` there");
    }
    auto read =
        read_fingerprinted_bars(file.path, args.verify.unordered, args.verify.read, sample.workers);
    if (!read) return cannot(std::move(read.error()));
    // A copy with this market's path, so the messages name the file that was really read.
    VerifyArgs one = args.verify;
    one.bars_path = file.path;
    for (std::string& d :
         input_differences(one, written.markets[s].inputs, script_sha, read->fingerprint,
                           read->bars.size(), script->plan.capital)) {
      inputs.push_back(file.symbol + ": " + std::move(d));
    }
    for (lorvic::Bar& bar : read->bars) bar.timestamp.reset();
    // Keeps `bars[s]` in step with `written.markets[s]`; the re-runs rely on it.
    bars.push_back(std::move(read->bars));
  }
  if (!inputs.empty()) {
    std::string out;
    for (const std::string& d : diffs) out += d + "\n";
    for (const std::string& d : inputs) out += "inputs: " + d + "\n";
    return VerifyOutcome{1, out + "the result was made from other inputs; nothing re-run\n", ""};
  }
  // Shape, objective, fee and universe are taken from the first market and used for the re-run of
  // all of them.
  const WalkforwardInputs& in = written.markets.front().inputs;
  WalkforwardSetup setup;
  setup.shape = in.shape;
  setup.objective = in.objective;
  setup.fee_bps = in.fee_bps;
  setup.workers = sample.workers;
  // The script's text was hashed before this move; from here on the plan is reached through
  // `setup`.
  setup.script = std::move(*script);
  setup.universe = in.universe;
  auto candidates = setup_candidates(setup);
  if (!candidates) return cannot("inputs.universe: " + candidates.error());

  const std::size_t n = written.markets.front().folds.size();
  const std::vector<std::size_t> swept =
      sample_positions(n, std::nullopt, sample.all ? UINT64_MAX : sample.count, sample.seed);
  WalkforwardMarketsResult rerun;
  rerun.across = written.across;
  rerun.symbols = written.symbols;
  // Each market starts with its inputs alone; its folds are added below and the rest is filled in
  // by `stitch`.
  for (const WalkforwardResult& m : written.markets)
    rerun.markets.push_back({m.inputs, {}, {}, {}});
  for (std::size_t k = 0; k < n; ++k) {
    const Fold& fold = written.markets.front().folds[k].fold;
    // `binary_search` needs `swept` in ascending order.
    if (std::binary_search(swept.begin(), swept.end(), k)) {
      // One call sweeps the fold over all markets and gives one result per market, in the order of
      // `bars`.
      auto f = run_markets_fold(setup, bars, *candidates, written.across, fold);
      if (!f) return cannot("fold " + std::to_string(k) + ": " + f.error());
      for (std::size_t s = 0; s < bars.size(); ++s) {
        rerun.markets[s].folds.push_back(std::move((*f)[s]));
      }
      continue;
    }
    // Not re-swept: the choice as written (the script's candidate of that
    // index), its test windows re-run on every market.
    for (std::size_t s = 0; s < bars.size(); ++s) {
      FoldResult f = written.markets[s].folds[k];
      // The choice is checked on the first market alone, so a wrong one is reported once and not
      // again for each market.
      if (f.chosen && s == 0) {
        const std::uint64_t i = f.chosen->index;
        if (i >= candidates->size() || (*candidates)[i].index != i) {
          diffs.push_back("fold " + std::to_string(k) + ": chosen.index " + std::to_string(i) +
                          " is not a candidate of universe " + std::to_string(in.universe));
        } else if (params_text(f.chosen->params) != params_text((*candidates)[i].params)) {
          diffs.push_back("fold " + std::to_string(k) + ": chosen.params are " +
                          params_text(f.chosen->params) + " in the result, " +
                          params_text((*candidates)[i].params) + " from the script");
        }
      }
      if (auto tested = test_fold(setup.script.plan, bars[s], in.fee_bps, f); !tested) {
        return cannot("fold " + std::to_string(k) + ": " + tested.error());
      }
      rerun.markets[s].folds.push_back(std::move(f));
    }
  }
  // Needs all of a market's folds, so it waits until the loop over folds is done.
  for (WalkforwardResult& m : rerun.markets) stitch(m);
  const std::string again = walkforward_markets_text(rerun);
  auto again_value = canonical_json::parse(again);
  if (!again_value) return cannot("the re-run document does not read back");
  // Compared as whole values, so a key adds at most one difference, with `key` as the start of its
  // path.
  for (const char* key : {"folds", "markets", "outOfSample"}) {
    if (!(*doc->value.find(key) == *again_value->find(key))) {
      diffs.push_back(value_difference(*doc->value.find(key), *again_value->find(key), key) +
                      " differs from the re-run");
    }
  }
  // As for a single market, the bytes are compared last and just when the values agree.
  if (diffs.empty() && again != text) {
    diffs.push_back("bytes: the document is not the re-run's bytes");
  }
  return outcome_of(diffs, sample, n, swept.size(),
                    " on all " + std::to_string(bars.size()) + " markets");
}

}  // namespace lorvic_author
