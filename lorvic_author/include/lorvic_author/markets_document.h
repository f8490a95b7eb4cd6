// The JSON document of a run over several bars files (`lorvic run --bars A
// --bars B ...`): the same candidates backtested on every file on its own,
// each with the script's capital and settings (no portfolio interaction
// between symbols), and ranked by an aggregate across them.
//
// {"across", "bestIndex", "candidates": [{"aggregates", "best", "index",
// "outOfSample"?, "params"}, ...], "inputs": {"feeBps", "range",
// "scriptSha256", "symbols": [{"bars", "barsFingerprintSha256", "symbol"}],
// "universe"}, "markets": [{"document", "symbol"}, ...], "objective",
// "resultFingerprintSha256"} in canonical text and one line feed.
//
// Each market's "document" is, byte for byte, the sealed document a
// single-file `lorvic run` of the same options prints for that file (less
// its line feed): a symbol's record of a candidate is that run's record.
// "aggregates" (and, with a holdout, "outOfSample" from the held-out
// records) are {"counted", "mean", "median", "min", "noTradeSymbols",
// "positiveReturnShare"} of the objective across the symbols: mean, median
// and minimum over the symbols where the candidate has the figure
// ("counted" of them; null when none), the share of symbols with a total
// return above 0 and the count of symbols where it closed no trade.
// "bestIndex" is the candidate with the highest aggregate named by
// "across", the earliest on ties, one without the figure never chosen.
// With --pbo every market's document holds its own probability of backtest
// overfitting; "pbo" then sums them up: {"across": {"lossShare",
// "medianLogit", "pbo", "slope"}, "blocks", "symbols": [{"lossShare",
// "medianLogit", "pbo", "slope", "symbol"}, ...]}, each figure of "across"
// {"counted", "max", "mean", "median"} over the markets where it is a
// number (the mean summed in market order).
// The outer seal covers everything, the inner documents included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/value.h"
#include "lorvic_author/return_statistics.h"
#include "lorvic_author/run_document.h"
#include "lorvic_cuda_engine/model.h"

namespace lorvic_author {

// Which aggregate ranks the candidates (`run --across`).
enum class Across : std::uint8_t { kMean, kMedian, kMin };

// "mean", "median", "min".
[[nodiscard]] std::string_view across_text(Across a);
[[nodiscard]] std::optional<Across> across_from_text(std::string_view text);

// One bars file of the run: its symbol, the provenance fingerprint of its
// bars and how many it holds.
struct SymbolInput {
  std::string symbol;
  std::string bars_fingerprint_sha256;
  std::uint64_t bars = 0;
};

// [{"bars", "barsFingerprintSha256", "symbol"}, ...]: the inputs' symbols.
[[nodiscard]] canonical_json::Value symbols_to_json(std::span<const SymbolInput> symbols);

// The objective's value in one record: the score, the total return, or
// the Sharpe ratio or profit factor of `statistics` (null when missing or
// not a number).
[[nodiscard]] std::optional<double> objective_value(const RunRecord& record,
                                                    const ReturnStatistics* statistics,
                                                    Objective objective);

// One candidate's figures on one symbol, as the aggregates read them.
struct SymbolFigure {
  std::optional<double> objective;
  bool positive_return = false;
  bool no_trade = false;
};

[[nodiscard]] SymbolFigure symbol_figure(const RunRecord& record,
                                         const ReturnStatistics* statistics, Objective objective);

struct Aggregates {
  std::uint64_t counted = 0;
  std::optional<double> mean;
  std::optional<double> median;
  std::optional<double> min;
  double positive_return_share = 0.0;
  std::uint64_t no_trade_symbols = 0;
};

// The aggregates of one candidate's figures, in symbol order: the mean sums
// in that order; the median of an even count is the mean of the middle two.
[[nodiscard]] Aggregates aggregate(std::span<const SymbolFigure> figures);

[[nodiscard]] canonical_json::Value aggregates_to_json(const Aggregates& a);

[[nodiscard]] std::optional<double> aggregate_value(const Aggregates& a, Across across);

// A candidate of the document.
struct MarketsCandidate {
  std::uint64_t index = 0;
  lorvic::ParamAssignment params;
  Aggregates in_sample;
  std::optional<Aggregates> out_of_sample;  // with a holdout
};

// The best by `across`: strictly higher replaces, ties keep the earlier,
// a candidate without the figure is never chosen.
[[nodiscard]] std::optional<std::size_t> select_best_across(
    std::span<const MarketsCandidate> candidates, Across across);

// One market's probability of backtest overfitting, as "pbo" sums it up.
struct MarketPbo {
  double pbo = 0.0;
  double median_logit = 0.0;
  double loss_share = 0.0;
  std::optional<double> slope;
};

[[nodiscard]] MarketPbo market_pbo(const PboResult& r);

// Mean, median and maximum of the figures that are there, in market order.
struct Spread {
  std::uint64_t counted = 0;
  std::optional<double> mean;
  std::optional<double> median;
  std::optional<double> max;
};

[[nodiscard]] Spread spread(std::span<const std::optional<double>> values);

// The "pbo" member: `blocks` per market, `markets[s]` that of symbols[s].
[[nodiscard]] canonical_json::Value markets_pbo_to_json(std::span<const SymbolInput> symbols,
                                                        std::uint64_t blocks,
                                                        std::span<const MarketPbo> markets);

// What the document is made of besides the candidates and the markets.
struct MarketsHeader {
  Across across = Across::kMedian;
  Objective objective = Objective::kScore;
  std::string script_sha256;
  double fee_bps = 0.0;
  std::uint64_t universe = 0;
  IndexRange range;
  std::vector<SymbolInput> symbols;
  std::uint64_t pbo_blocks = 0;  // with --pbo, the markets' blocks; 0 without
};

// The sealed document text, line feed included. `documents[s]` is the
// single-file document text of symbols[s] without its line feed, `pbo[s]`
// its probability of backtest overfitting (every market's or none).
[[nodiscard]] std::string markets_document_text(const MarketsHeader& header,
                                                std::span<const MarketsCandidate> candidates,
                                                std::optional<std::size_t> best,
                                                std::span<const std::string> documents,
                                                std::span<const MarketPbo> pbo = {});

// A document read back and checked: its canonical bytes, every inner
// document (canonical, sealed, of the same script, fee, universe and range,
// of the symbol's fingerprint, of the candidates listed), and the
// aggregates and best recomputed from them. The outer seal is checked by
// the caller (markets_seal_matches), so verify can name it as a difference.
struct MarketsDocument {
  MarketsHeader header;
  std::vector<MarketsCandidate> candidates;
  std::optional<std::uint64_t> best_index;
  std::vector<MarketPbo> pbo;  // one per market with --pbo, empty without
  std::string seal;            // as written
  std::string seal_taken;      // what the document hashes to
  // The inner documents' texts (with their line feed), read again one at a
  // time by market_document.
  std::vector<std::string> documents;
};

[[nodiscard]] std::expected<MarketsDocument, std::string> read_markets_document(
    std::string_view name, std::string_view text);

// The inner document of market `s`, read.
[[nodiscard]] std::expected<RunDocument, std::string> market_document(std::string_view name,
                                                                      const MarketsDocument& doc,
                                                                      std::size_t s);

// True when `text` starts as only a many-market document does: its first
// member is "across" (a single-file document's is "benchmarkReturnPct").
[[nodiscard]] bool looks_like_markets_document(std::string_view text);

// The figures of every candidate of a run document on its symbol, in record
// order, in and (with a holdout holding every candidate) out of sample.
struct DocumentFigures {
  std::vector<SymbolFigure> in_sample;
  std::vector<SymbolFigure> out_of_sample;
};

[[nodiscard]] DocumentFigures document_figures(const RunDocument& doc, Objective objective);

// Candidates with aggregates from figures[s][k] (symbol s, candidate k),
// out of sample when `oos` holds them (the same shape).
[[nodiscard]] std::vector<MarketsCandidate> aggregate_candidates(
    std::span<const RunRecord> records, std::span<const std::vector<SymbolFigure>> figures,
    std::span<const std::vector<SymbolFigure>> oos);

}  // namespace lorvic_author
