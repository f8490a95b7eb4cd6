/*
 * Runs the same arguments over several bars files, one market after another, and merges the
 * single-file documents into one. Both entry points check the output options first, then build the
 * file list and pass run_markets a callback that runs one market. run_markets reads back the
 * document each call returns, gathers figures from it, and aggregates and ranks the candidates
 * once the last market is done. The first market to fail ends the whole run with its error.
 */
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lorvic_author/market_files.h"
#include "lorvic_author/markets.h"
#include "lorvic_author/markets_document.h"
#include "lorvic_author/run_document.h"
#include "lorvic_author/run_engine.h"

namespace lorvic_author {

namespace {

// Market s's single-file run of `one` (its bars_path set to the market's
// name), telling `told` of its progress.
using MarketRun =
    std::function<CommandResult(std::size_t s, const RunArgs& one, const ProgressFn& told)>;

CommandResult run_markets(const MarketsArgs& args, Across across,
                          const std::vector<MarketFile>& files, const MarketRun& run_market,
                          const ProgressFn& progress, const std::atomic<bool>* cancel) {
  MarketsHeader header;
  header.across = across;
  std::vector<std::string> documents;
  std::vector<std::vector<SymbolFigure>> figures;
  std::vector<std::vector<SymbolFigure>> oos;
  std::vector<RunRecord> records;
  std::vector<MarketPbo> pbo;
  const std::size_t markets = files.size();
  for (std::size_t s = 0; s < markets; ++s) {
    const MarketFile& file = files[s];
    RunArgs one = args.run;
    one.bars_path = file.path;
    one.holdout_all = one.holdout.has_value();
    std::size_t count = 0;
    // count lives for this pass only, so the run must not keep the pointer. It is read after the
    // run, for the market's symbol entry.
    one.bars_count = &count;
    ProgressFn told;
    if (progress) {
      told = [&](std::size_t done, std::size_t total) {
        // Puts the market's progress on one scale for the whole run, taking total to be the same
        // in each market: with 3 markets of 200 steps, step 50 of the second reports 250 of 600.
        progress(s * total + done, markets * total);
      };
    }
    auto text = run_market(s, one, told);
    if (!text) {
      // The flag is looked at only after a failure, to report a cancellation as such and not as an
      // error of this file.
      if (cancel != nullptr && cancel->load()) return std::unexpected(std::string(kCancelled));
      std::string& e = text.error();
      // Adds the path only if the message lacks it, so "bad row" becomes "a.csv: bad row" but a
      // message naming a.csv stays as it is.
      return std::unexpected(e.find(file.path) == std::string::npos ? file.path + ": " + e
                                                                    : std::move(e));
    }
    auto doc = read_run_document(file.path, *text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // The shared header fields come from the first market alone; later markets are not compared
    // with them here.
    if (s == 0) {
      header.objective = doc->objective.value_or(Objective::kScore);
      header.script_sha256 = doc->inputs.script_sha256;
      header.fee_bps = doc->inputs.fee_bps;
      header.universe = doc->inputs.universe;
      header.range = {doc->inputs.start, doc->inputs.end};
      if (doc->pbo) header.pbo_blocks = doc->pbo->blocks;
    }
    if (doc->pbo) pbo.push_back(market_pbo(*doc->pbo));
    header.symbols.push_back({file.symbol, doc->inputs.bars_fingerprint_sha256, count});
    // Each market's figures as the aggregates read them: the records in and
    // out of sample.
    DocumentFigures f = document_figures(*doc, header.objective);
    // Must follow document_figures, which still needs the records that this moves out of doc.
    if (s == 0) records = std::move(doc->records);
    figures.push_back(std::move(f.in_sample));
    if (doc->holdout) oos.push_back(std::move(f.out_of_sample));
    text->pop_back();  // the line feed
    documents.push_back(std::move(*text));
  }
  const std::vector<MarketsCandidate> candidates = aggregate_candidates(records, figures, oos);
  return markets_document_text(header, candidates, select_best_across(candidates, across),
                               documents, pbo);
}

// The output and the ranking the options ask for, before any file is read.
std::expected<Across, std::string> across_option(const MarketsArgs& args) {
  if (args.run.table || args.run.csv) {
    return std::unexpected(
        std::string("a run over several bars files writes the JSON document only"));
  }
  if (args.run.top) return std::unexpected(std::string(kTopJson));
  // Without the option, markets are combined by median.
  if (!args.across) return Across::kMedian;
  const auto a = across_from_text(*args.across);
  if (!a)
    return std::unexpected("--across: expected mean, median or min, got `" + *args.across + "`");
  return *a;
}

}  // namespace

CommandResult run_markets_command(const MarketsArgs& args, const ProgressFn& progress) {
  const auto across = across_option(args);
  if (!across) return std::unexpected(across.error());
  auto files = market_files(args.bars, args.bars_list);
  if (!files) return std::unexpected(std::move(files.error()));
  return run_markets(
      args, *across, *files,
      [](std::size_t, const RunArgs& one, const ProgressFn& told) {
        // The index is not needed, since one.bars_path already names the file.
        return run_run_command(one, told);
      },
      progress, nullptr);
}

CommandResult run_markets_on_bars(const MarketsArgs& args, const std::vector<MarketSource>& markets,
                                  const ProgressFn& progress, const std::atomic<bool>* cancel) {
  const auto across = across_option(args);
  if (!across) return std::unexpected(across.error());
  std::vector<MarketFile> files;
  for (const MarketSource& m : markets) {
    // Keeps the order of markets, because the callback below finds its source by position. A
    // market with its own bars uses its symbol as path, so errors name the symbol.
    files.push_back({m.symbol, m.bars ? m.symbol : m.path});
  }
  if (auto checked = check_market_files(files); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return run_markets(
      args, *across, files,
      [&](std::size_t s, const RunArgs& one, const ProgressFn& told) -> CommandResult {
        if (!markets[s].bars) return run_run_command(one, told, cancel);
        // Bars are fetched only when their market's turn comes, then moved into the run.
        auto bars = markets[s].bars();
        if (!bars) return std::unexpected(std::move(bars.error()));
        bars->name = markets[s].symbol;
        return run_run_on_bars(one, std::move(*bars), told, cancel);
      },
      progress, cancel);
}

}  // namespace lorvic_author
