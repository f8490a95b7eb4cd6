/*
 * Walks several markets forward together with one shared choice per fold. For a fold, the
 * candidates are swept on each market, their figures are aggregated across the markets, and the
 * one candidate that comes out best is tested on all of them. The folds are cut from the shortest
 * market, so a fold covers the same bar positions everywhere. symbols, markets and bars run in
 * parallel, one entry per market in file order. The document embeds the single-market results, and
 * its reader rebuilds the aggregates from those and refuses any that differ.
 */
#include "lorvic_author/walkforward_markets.h"

#include <algorithm>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/seal.h"
#include "lorvic_author/market_files.h"
#include "lorvic_author/output.h"
#include "lorvic_author/walkforward_document.h"

namespace lorvic_author {
namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

// content leaves this member out; the writer adds it last and the reader erases it before
// comparing.
constexpr std::string_view kSeal = "resultFingerprintSha256";

// A market's stitched total return: its figure in the document's "outOfSample".
SymbolFigure stitched_figure(const WalkforwardResult& m) {
  const double total = (stitched_equity(m).back() / m.inputs.capital - 1.0) * 100.0;
  // Folds without a choice closed no trades, so only the others are added up.
  std::uint64_t trades = 0;
  for (const FoldResult& f : m.folds) {
    if (f.chosen) trades += f.out_summary.metrics.trades;
  }
  // By position: the total in percent, whether it is a gain (exactly zero is not), and whether the
  // market closed no trade in any test window.
  return {total, total > 0.0, trades == 0};
}

// Needs at least one market. The first one speaks for the rest on inputs, folds and choices, which
// holds because a run gives them all the same ones and the reader checks it with differing_run
// before calling this.
Value content(const WalkforwardMarketsResult& r) {
  Object doc;
  const WalkforwardResult& first = r.markets.front();
  Array folds;
  for (std::size_t k = 0; k < first.folds.size(); ++k) {
    Object f;
    // The position serves as the fold's number, since walkforward_folds numbers from 0 without
    // gaps.
    f["fold"] = Value::unsigned_int(k);
    const FoldResult& one = first.folds[k];
    if (one.chosen) {
      Object c;
      c["index"] = Value::unsigned_int(one.chosen->index);
      c["params"] = assignment_to_json(one.chosen->params);
      // The aggregates are worked out here from the embedded results and are not stored, so the
      // reader has nothing extra to read for them.
      c["inSample"] = aggregates_to_json(aggregate(chosen_figures(r, k, true)));
      c["outOfSample"] = aggregates_to_json(aggregate(chosen_figures(r, k, false)));
      f["chosen"] = Value(std::move(c));
    } else {
      f["chosen"] = Value();
    }
    folds.push_back(Value(std::move(f)));
  }
  doc["folds"] = Value(std::move(folds));
  const WalkforwardInputs& i = first.inputs;
  Object inputs;
  inputs["across"] = std::string(across_text(r.across));
  inputs["anchored"] = Value(i.shape.anchored);
  inputs["capital"] = Value::number(i.capital);
  inputs["feeBps"] = Value::number(i.fee_bps);
  inputs["objective"] = std::string(objective_text(i.objective));
  inputs["scriptSha256"] = i.script_sha256;
  inputs["step"] = Value::unsigned_int(i.shape.step);
  inputs["symbols"] = symbols_to_json(r.symbols);
  inputs["test"] = Value::unsigned_int(i.shape.test);
  inputs["train"] = Value::unsigned_int(i.shape.train);
  inputs["universe"] = Value::unsigned_int(i.universe);
  doc["inputs"] = Value(std::move(inputs));
  Array markets;
  std::vector<SymbolFigure> stitched;
  for (std::size_t s = 0; s < r.markets.size(); ++s) {
    Object m;
    m["symbol"] = r.symbols[s].symbol;
    m["walkforward"] = walkforward_content(r.markets[s]);
    markets.push_back(Value(std::move(m)));
    stitched.push_back(stitched_figure(r.markets[s]));
  }
  doc["markets"] = Value(std::move(markets));
  // Aggregates the markets' stitched totals, not the per-fold figures above.
  doc["outOfSample"] = aggregates_to_json(aggregate(stitched));
  doc["schema"] = std::string(kWalkforwardMarketsSchema);
  return doc;
}

// Comparing parameters as canonical text makes two NaN values equal, as both are written as null,
// where == on the doubles would call them different.
std::string params_text(const lorvic::ParamAssignment& p) {
  return canonical_json::to_text(assignment_to_json(p));
}

// Where market `s`'s run differs from the document's (market 0's inputs
// with the symbol's bars), or nothing.
std::optional<std::string> differing_run(const WalkforwardMarketsResult& r, std::size_t s) {
  const WalkforwardInputs& a = r.markets.front().inputs;
  const WalkforwardInputs& b = r.markets[s].inputs;
  const SymbolInput& sym = r.symbols[s];
  // The only test that can fail for market 0, which is otherwise compared with itself.
  if (b.bars_fingerprint_sha256 != sym.bars_fingerprint_sha256 || b.bars != sym.bars) {
    return "its bars are not those `inputs.symbols` names";
  }
  // The doubles are compared as they would be written, so the check agrees with what the document
  // can show.
  if (a.script_sha256 != b.script_sha256 || number_text(a.fee_bps) != number_text(b.fee_bps) ||
      a.universe != b.universe || a.objective != b.objective || a.shape.train != b.shape.train ||
      a.shape.test != b.shape.test || a.shape.step != b.shape.step ||
      a.shape.anchored != b.shape.anchored || number_text(a.capital) != number_text(b.capital)) {
    return "its inputs are not the first market's";
  }
  const std::vector<FoldResult>& fa = r.markets.front().folds;
  const std::vector<FoldResult>& fb = r.markets[s].folds;
  // `fb` is indexed by the first market's count. In the reader both lists were checked against
  // folds made from the same bar count and, after the test above, the same shape, so they are
  // equally long; keep that test before this loop.
  for (std::size_t k = 0; k < fa.size(); ++k) {
    const auto& x = fa[k].chosen;
    const auto& y = fb[k].chosen;
    if (x.has_value() != y.has_value() ||
        (x && (x->index != y->index || params_text(x->params) != params_text(y->params)))) {
      return "fold " + std::to_string(k) + " chose another candidate than on the first market";
    }
  }
  return std::nullopt;
}

}  // namespace

// The shortest market's bar count: 1200, 1000 and 1500 give 1000. Folds cut from it fit within
// every market, and the further bars of longer markets are not used. Bars are matched by position
// from the start, not by time. No symbols give 0, for which walkforward_folds makes no folds.
std::uint64_t fold_bars(const std::vector<SymbolInput>& symbols) {
  std::uint64_t least = UINT64_MAX;
  for (const SymbolInput& s : symbols) least = std::min(least, s.bars);
  return symbols.empty() ? 0 : least;
}

// One figure per market, in market order, for fold number `fold`; the markets must have that many
// folds.
std::vector<SymbolFigure> chosen_figures(const WalkforwardMarketsResult& r, std::size_t fold,
                                         bool in_sample) {
  std::vector<SymbolFigure> out;
  for (const WalkforwardResult& m : r.markets) {
    const FoldResult& f = m.folds[fold];
    if (!f.chosen) {
      // A default figure holds the market's place, so the result stays as long as the list of
      // markets.
      out.emplace_back();
    } else if (in_sample) {
      out.push_back(symbol_figure(*f.chosen, &f.in_statistics, m.inputs.objective));
    } else {
      // The test's summary is put in a record with the candidate's identity, so symbol_figure
      // works it out by the same objective as the in-sample one. The statistics can be passed
      // whatever the objective, since finish_fold and test_fold fill them for a chosen candidate.
      const RunRecord tested{f.chosen->index, f.chosen->params, f.out_summary};
      out.push_back(symbol_figure(tested, &f.out_statistics, m.inputs.objective));
    }
  }
  return out;
}

// Runs in two passes, because the choice needs the sweeps of all markets before any of them can be
// tested. The result has one fold per market in the order of `bars`, which must not be empty.
std::expected<std::vector<FoldResult>, std::string> run_markets_fold(
    const WalkforwardSetup& setup, const std::vector<std::vector<lorvic::Bar>>& bars,
    std::span<const lorvic::SweepCandidate> candidates, Across across, const Fold& fold) {
  // The sweeps stay alive until the second pass, each with its backtester and in-sample bars, so
  // memory grows with the number of markets.
  std::vector<InSampleSweep> sweeps;
  std::vector<std::vector<SymbolFigure>> figures;
  for (const std::vector<lorvic::Bar>& market : bars) {
    auto sweep = sweep_in_sample(setup.script.plan, market, candidates, setup.fee_bps,
                                 setup.objective, fold, setup.workers);
    if (!sweep) return std::unexpected(std::move(sweep.error()));
    std::vector<SymbolFigure> f;
    f.reserve(sweep->records.size());
    for (std::size_t k = 0; k < sweep->records.size(); ++k) {
      // The statistics are empty unless the objective ranks by them, so they may be indexed only
      // behind this test.
      f.push_back(symbol_figure(sweep->records[k],
                                sweep->by_statistic ? &sweep->statistics[k] : nullptr,
                                setup.objective));
    }
    figures.push_back(std::move(f));
    sweeps.push_back(std::move(*sweep));
  }
  // The first market's records supply the candidates' identity. That works for the others too, as
  // the sweeps ran over the same list in the same order.
  const std::vector<MarketsCandidate> ranked =
      aggregate_candidates(sweeps.front().records, figures, {});
  // finish_fold uses this as a position in a market's records, so `ranked` has to stay in
  // candidate order despite its name.
  const std::optional<std::size_t> best = select_best_across(ranked, across);
  std::vector<FoldResult> out;
  for (std::size_t s = 0; s < bars.size(); ++s) {
    // The same `best` goes to each market, even where another candidate did better on that market
    // alone. With no best, each market gets a flat window.
    auto f =
        finish_fold(setup.script.plan, bars[s], candidates, setup.fee_bps, fold, sweeps[s], best);
    if (!f) return std::unexpected(std::move(f.error()));
    out.push_back(std::move(*f));
  }
  return out;
}

std::string walkforward_markets_seal(const Value& document) {
  return canonical_json::seal_fingerprint(document, {kSeal});
}

std::string walkforward_markets_text(const WalkforwardMarketsResult& result) {
  Value doc = content(result);
  const std::string seal = walkforward_markets_seal(doc);
  doc.as_object()[std::string(kSeal)] = seal;
  return json_line(doc);
}

// Reads and checks all the files before the first backtest, so a bad file late in the list does
// not waste a sweep. Inputs are filled in per market first, folds are appended as they finish, and
// stitch runs last.
CommandResult run_walkforward_markets_command(const WalkforwardMarketsArgs& args) {
  Across across = Across::kMedian;
  if (args.across) {
    const auto a = across_from_text(*args.across);
    if (!a) {
      return std::unexpected("--across: expected mean, median or min, got `" + *args.across + "`");
    }
    across = *a;
  }
  auto setup = walkforward_setup(args.one);
  if (!setup) return std::unexpected(std::move(setup.error()));
  auto files = market_files(args.bars, args.bars_list);
  if (!files) return std::unexpected(std::move(files.error()));
  WalkforwardMarketsResult result;
  result.across = across;
  std::vector<std::vector<lorvic::Bar>> bars;
  for (const MarketFile& file : *files) {
    auto read =
        read_fingerprinted_bars(file.path, args.one.unordered, args.one.read, setup->workers);
    if (!read) {
      std::string& e = read.error();
      // The path is put in front only if the message does not name it already.
      return std::unexpected(e.find(file.path) == std::string::npos ? file.path + ": " + e
                                                                    : std::move(e));
    }
    // The folds made here are thrown away. The check is for the message: a market that is too
    // short is reported under its own file's name, which the shared check below could not do.
    if (auto folds = walkforward_folds(read->bars.size(), setup->shape); !folds) {
      return std::unexpected(file.path + ": " + folds.error());
    }
    for (lorvic::Bar& bar : read->bars) bar.timestamp.reset();
    // Takes a copy of the fingerprint, and must therefore stand before the line that moves it into
    // the inputs.
    result.symbols.push_back({file.symbol, read->fingerprint, read->bars.size()});
    WalkforwardResult m;
    // Records the market's own bar count, which may exceed the one the folds are cut from.
    m.inputs = setup_inputs(*setup, std::move(read->fingerprint), read->bars.size());
    result.markets.push_back(std::move(m));
    bars.push_back(std::move(read->bars));
  }
  // Each market has passed this check alone, so the shortest passes it as well. With no files the
  // count is 0 and the command ends here, before anything asks for the first market.
  auto folds = walkforward_folds(fold_bars(result.symbols), setup->shape);
  if (!folds) return std::unexpected(std::move(folds.error()));
  auto candidates = setup_candidates(*setup);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  for (const Fold& f : *folds) {
    auto r = run_markets_fold(*setup, bars, *candidates, across, f);
    if (!r) return std::unexpected("fold " + std::to_string(f.number) + ": " + r.error());
    for (std::size_t s = 0; s < r->size(); ++s) {
      result.markets[s].folds.push_back(std::move((*r)[s]));
    }
  }
  // Needs the complete fold lists, as it joins them into the returns that content reads.
  for (WalkforwardResult& m : result.markets) stitch(m);
  return walkforward_markets_text(result);
}

bool is_walkforward_markets_text(std::string_view text) {
  // Canonical text sorts "folds" first; no other document begins with it.
  return text.starts_with("{\"folds\":");
}

// Checks the symbols first, then the markets one by one, then the derived members. The order
// matters: the shared folds depend on the shortest of all the symbols, so a market can be read
// only when the whole list is known.
std::expected<WalkforwardMarketsDocument, std::string> read_walkforward_markets_document(
    std::string_view name, std::string_view text) {
  const std::string prefix = std::string(name) + ": ";
  auto parsed = canonical_document(name, text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  WalkforwardMarketsDocument doc;
  doc.value = std::move(*parsed);
  const Value& v = doc.value;
  // Unlike the refuse in the single-market reader this one does not throw: it only makes the
  // error, so it has to be returned.
  auto refuse = [&](const std::string& what) { return std::unexpected(prefix + what); };
  // Null for a member that is absent or not a string. The pointer leads into doc.value, which
  // stays unchanged while it is in use.
  const auto text_of = [](const Value* x) -> const std::string* {
    return x != nullptr && x->is_string() ? &x->as_string() : nullptr;
  };
  if (!v.is_object()) return refuse("expected the JSON object `lorvic walkforward` prints");
  const std::string* schema = text_of(v.find("schema"));
  if (schema == nullptr || *schema != kWalkforwardMarketsSchema) {
    return refuse("schema: expected " + std::string(kWalkforwardMarketsSchema));
  }
  const std::string* seal = text_of(v.find(kSeal));
  if (seal == nullptr) return refuse("member `resultFingerprintSha256` is not a string");
  doc.seal = *seal;
  const Value* inputs = v.find("inputs");
  if (inputs == nullptr || !inputs->is_object()) return refuse("member `inputs` is not an object");
  const std::string* across = text_of(inputs->find("across"));
  const auto a = across ? across_from_text(*across) : std::nullopt;
  if (!a) return refuse("member `across` is not one of mean, median, min in `inputs`");
  WalkforwardMarketsResult& r = doc.result;
  r.across = *a;
  const Value* symbols = inputs->find("symbols");
  // An empty list is refused because content and differing_run read the first market.
  if (symbols == nullptr || !symbols->is_array() || symbols->as_array().empty()) {
    return refuse("member `symbols` is not an array of at least one symbol in `inputs`");
  }
  for (const Value& s : symbols->as_array()) {
    const std::string* symbol = text_of(s.is_object() ? s.find("symbol") : nullptr);
    const std::string* fingerprint =
        text_of(s.is_object() ? s.find("barsFingerprintSha256") : nullptr);
    const Value* n = s.is_object() ? s.find("bars") : nullptr;
    if (symbol == nullptr || fingerprint == nullptr || n == nullptr || !n->is_unsigned()) {
      return refuse(
          "`inputs.symbols` holds something other than {bars, barsFingerprintSha256, "
          "symbol}");
    }
    for (const SymbolInput& seen : r.symbols) {
      // The symbol is what tells the markets apart in messages and in the document, so it must be
      // unique.
      if (seen.symbol == *symbol) return refuse("symbol `" + *symbol + "` is listed twice");
    }
    r.symbols.push_back({*symbol, *fingerprint, n->as_unsigned()});
  }
  const Value* markets = v.find("markets");
  // The equal count lets the loop below use one index for both lists.
  if (markets == nullptr || !markets->is_array() ||
      markets->as_array().size() != r.symbols.size()) {
    return refuse("member `markets` does not hold one market per symbol of `inputs.symbols`");
  }
  for (std::size_t s = 0; s < r.symbols.size(); ++s) {
    const Value& m = markets->as_array()[s];
    const std::string where = "market " + std::to_string(s) + " (" + r.symbols[s].symbol + "): ";
    const std::string* symbol = text_of(m.is_object() ? m.find("symbol") : nullptr);
    const Value* inner = m.is_object() ? m.find("walkforward") : nullptr;
    if (symbol == nullptr || *symbol != r.symbols[s].symbol || inner == nullptr) {
      return refuse(where + "its `symbol` or `walkforward` is not the one `inputs.symbols` names");
    }
    // Passes the shared bar count, since a longer market's own count could make more folds than
    // the run had.
    auto read = read_walkforward_content(*inner, fold_bars(r.symbols));
    if (!read) return refuse(where + read.error());
    r.markets.push_back(std::move(*read));
    // Runs after the push because it looks the market up in `r.markets`. Markets are checked in
    // order, so the first one, the measure for the rest, is already in place.
    if (auto d = differing_run(r, s)) return refuse(where + *d);
  }
  // Everything else is derived from the markets' figures.
  const Value rebuilt = content(r);
  // Works on a copy so that doc.value keeps the seal it was read with.
  Value written = v;
  written.as_object().erase(std::string(kSeal));
  if (!(rebuilt == written)) {
    return refuse("derived: " + value_difference(rebuilt, written, "") +
                  " is not what the document's own figures give");
  }
  return doc;
}

}  // namespace lorvic_author
