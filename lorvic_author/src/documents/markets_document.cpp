/*
 * Writes and reads the document that joins the runs of one script over several markets, and
 * computes the figures that compare candidates across them. Per market, a record becomes a
 * `SymbolFigure`; `aggregate_candidates` gathers the figures of one candidate over the markets,
 * and `select_best_across` picks the winner by mean, median or minimum. The reader does not take
 * the stored aggregates on their word: it rebuilds them from the embedded run documents with the
 * same functions and JSON builders and compares the results. A change to a builder or a statistic
 * therefore also changes which existing documents are accepted.
 */
#include "lorvic_author/markets_document.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "canonical_json/seal.h"
#include "document_reader.h"
#include "lorvic_author/output.h"

namespace lorvic_author {
namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

// `outOfSample` is left out, not written as null, when there is no holdout. The reader compares a
// stored candidate with this whole value, so a member added here is also demanded there.
Value candidate_to_json(const MarketsCandidate& c, bool best) {
  Object o;
  o["aggregates"] = aggregates_to_json(c.in_sample);
  o["best"] = best;
  o["index"] = Value::unsigned_int(c.index);
  if (c.out_of_sample) o["outOfSample"] = aggregates_to_json(*c.out_of_sample);
  o["params"] = assignment_to_json(c.params);
  return o;
}

}  // namespace

Value symbols_to_json(std::span<const SymbolInput> symbols) {
  Array out;
  for (const SymbolInput& s : symbols) {
    Object one;
    one["bars"] = Value::unsigned_int(s.bars);
    one["barsFingerprintSha256"] = s.bars_fingerprint_sha256;
    one["symbol"] = s.symbol;
    out.emplace_back(std::move(one));
  }
  return Value(std::move(out));
}

namespace {

Value inputs_to_json(const MarketsHeader& h) {
  Object o;
  o["feeBps"] = Value::number(h.fee_bps);
  Object range;
  range["start"] = Value::unsigned_int(h.range.start);
  range["end"] = Value::unsigned_int(h.range.end);
  o["range"] = std::move(range);
  o["scriptSha256"] = h.script_sha256;
  o["symbols"] = symbols_to_json(h.symbols);
  o["universe"] = Value::unsigned_int(h.universe);
  return o;
}

// Candidates are compared between markets by this text, so two assignments are equal exactly when
// they are written alike.
std::string params_text(const lorvic::ParamAssignment& params) {
  return canonical_json::to_text(assignment_to_json(params));
}

// The inner document's inputs against the outer ones; the first that
// differs, named.
std::optional<std::string> differing_inner_input(const MarketsHeader& h, const SymbolInput& s,
                                                 const RunDocument& inner) {
  const RunInputs& in = inner.inputs;
  if (in.script_sha256 != h.script_sha256) return "scriptSha256";
  if (in.bars_fingerprint_sha256 != s.bars_fingerprint_sha256) return "barsFingerprintSha256";
  // Compared as written, not as doubles: a fee read from null is NaN, and NaN is unequal even to
  // itself, so `!=` on the doubles would refuse two documents that agree.
  if (canonical_json::to_text(Value::number(in.fee_bps)) !=
      canonical_json::to_text(Value::number(h.fee_bps))) {
    return "feeBps";
  }
  if (in.universe != h.universe) return "universe";
  if (in.start != h.range.start || in.end != h.range.end) return "range";
  return std::nullopt;
}

// The median of values in ascending order: the mean of the middle two of
// an even count. REQUIRES: not empty.
double sorted_median(std::span<const double> sorted) {
  const std::size_t n = sorted.size();
  // For 1, 2, 4, 9 the count is 4 and the result (2 + 4) / 2 = 3; for 1, 2, 9 it is element 1,
  // which is 2. With no values, `n / 2 - 1` would wrap around and index outside the span.
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

Value spread_to_json(const Spread& s) {
  Object o;
  o["counted"] = Value::unsigned_int(s.counted);
  o["max"] = optional_number(s.max);
  o["mean"] = optional_number(s.mean);
  o["median"] = optional_number(s.median);
  return o;
}

}  // namespace

MarketPbo market_pbo(const PboResult& r) { return {r.pbo, r.median_logit, r.loss_share, r.slope}; }

// Summarises one figure over the markets. Absent and non-finite values are skipped, so `counted`
// can be lower than the number of markets: 0.2, absent, NaN and 0.6 give counted 2, mean 0.4,
// median 0.4 and max 0.6. If none is left, only `counted` is set.
Spread spread(std::span<const std::optional<double>> values) {
  Spread s;
  std::vector<double> present;
  double sum = 0.0;
  for (const std::optional<double>& v : values) {
    if (!v || !std::isfinite(*v)) continue;
    present.push_back(*v);
    sum += *v;
  }
  s.counted = present.size();
  if (present.empty()) return s;
  s.mean = sum / static_cast<double>(present.size());
  std::sort(present.begin(), present.end());
  s.median = sorted_median(present);
  s.max = present.back();
  return s;
}

// `markets[s]` belongs to `symbols[s]`, so `symbols` must be at least as long as `markets`. Each
// figure is used twice: in the entry of its market and in the column that `spread` summarises
// under `across`. The reader calls this again to check the stored `pbo` member.
Value markets_pbo_to_json(std::span<const SymbolInput> symbols, std::uint64_t blocks,
                          std::span<const MarketPbo> markets) {
  std::vector<std::optional<double>> pbo, logit, loss, slope;
  Array each;
  for (std::size_t s = 0; s < markets.size(); ++s) {
    const MarketPbo& m = markets[s];
    pbo.emplace_back(m.pbo);
    logit.emplace_back(m.median_logit);
    loss.emplace_back(m.loss_share);
    slope.push_back(m.slope);
    Object one;
    one["lossShare"] = Value::number(m.loss_share);
    one["medianLogit"] = Value::number(m.median_logit);
    one["pbo"] = Value::number(m.pbo);
    one["slope"] = optional_number(m.slope);
    one["symbol"] = symbols[s].symbol;
    each.emplace_back(std::move(one));
  }
  Object across;
  across["lossShare"] = spread_to_json(spread(loss));
  across["medianLogit"] = spread_to_json(spread(logit));
  across["pbo"] = spread_to_json(spread(pbo));
  across["slope"] = spread_to_json(spread(slope));
  Object o;
  o["across"] = std::move(across);
  o["blocks"] = Value::unsigned_int(blocks);
  o["symbols"] = std::move(each);
  return o;
}

std::string_view across_text(Across a) {
  switch (a) {
    case Across::kMean:
      return "mean";
    case Across::kMedian:
      return "median";
    case Across::kMin:
      return "min";
  }
  // Reached only by a value that is none of the enumerators. The texts above must stay in step
  // with `across_from_text`, which reads them back.
  return "median";
}

std::optional<Across> across_from_text(std::string_view text) {
  if (text == "mean") return Across::kMean;
  if (text == "median") return Across::kMedian;
  if (text == "min") return Across::kMin;
  return std::nullopt;
}

// The figure a candidate is ranked by, or nothing if it has none. Score and return come from the
// record itself; Sharpe ratio and profit factor need `statistics`, so a null pointer leaves those
// two empty.
std::optional<double> objective_value(const RunRecord& record, const ReturnStatistics* statistics,
                                      Objective objective) {
  std::optional<double> v;
  switch (objective) {
    case Objective::kScore:
      v = record.summary.quality_score;
      break;
    case Objective::kReturn:
      v = record.summary.metrics.pnl_pct;
      break;
    case Objective::kSharpe:
      if (statistics != nullptr) v = statistics->sharpe;
      break;
    case Objective::kProfitFactor:
      if (statistics != nullptr) v = statistics->profit_factor;
      break;
  }
  // Dropped here so that `aggregate` sees finite values only: a NaN would break the ordering
  // `std::sort` relies on, and one infinity would take over the mean.
  if (v && !std::isfinite(*v)) v.reset();
  return v;
}

SymbolFigure symbol_figure(const RunRecord& record, const ReturnStatistics* statistics,
                           Objective objective) {
  const lorvic::BacktestMetrics& m = record.summary.metrics;
  // The sign of the return is recorded whatever the objective is. A return of exactly 0 is not
  // positive, and neither is NaN.
  return {objective_value(record, statistics, objective), m.pnl_pct > 0.0, m.trades == 0};
}

// Joins the figures of one candidate over its markets, with two different denominators: the
// positive share is taken over all figures, the mean over those that have an objective. Objectives
// 2, none and 4 with returns up, down and up give counted 2, mean 3, median 3, min 2 and a
// positive share of 2/3.
Aggregates aggregate(std::span<const SymbolFigure> figures) {
  Aggregates a;
  std::vector<double> values;
  double sum = 0.0;
  std::uint64_t positive = 0;
  for (const SymbolFigure& f : figures) {
    if (f.positive_return) ++positive;
    if (f.no_trade) ++a.no_trade_symbols;
    if (!f.objective) continue;
    values.push_back(*f.objective);
    sum += *f.objective;
  }
  if (!figures.empty()) {
    a.positive_return_share = static_cast<double>(positive) / static_cast<double>(figures.size());
  }
  a.counted = values.size();
  // Without a single objective, mean, median and min stay unset; the share and the count of
  // markets without trades are already in place. `values.front()` and `sorted_median` need at
  // least one value.
  if (values.empty()) return a;
  a.mean = sum / static_cast<double>(values.size());
  std::sort(values.begin(), values.end());
  a.min = values.front();
  a.median = sorted_median(values);
  return a;
}

Value aggregates_to_json(const Aggregates& a) {
  Object o;
  o["counted"] = Value::unsigned_int(a.counted);
  o["mean"] = optional_number(a.mean);
  o["median"] = optional_number(a.median);
  o["min"] = optional_number(a.min);
  o["noTradeSymbols"] = Value::unsigned_int(a.no_trade_symbols);
  o["positiveReturnShare"] = Value::number(a.positive_return_share);
  return o;
}

std::optional<double> aggregate_value(const Aggregates& a, Across across) {
  switch (across) {
    case Across::kMean:
      return a.mean;
    case Across::kMedian:
      return a.median;
    case Across::kMin:
      return a.min;
  }
  return std::nullopt;
}

// Returns a position in `candidates`, not the candidate's own `index`. Candidates without a value
// are passed over, and a tie keeps the earlier one: values 1.0, none, 2.5, 2.5 give position 2.
// Nothing is returned when no candidate has a value.
std::optional<std::size_t> select_best_across(std::span<const MarketsCandidate> candidates,
                                              Across across) {
  std::optional<std::size_t> best;
  double best_value = 0.0;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::optional<double> v = aggregate_value(candidates[k].in_sample, across);
    if (!v) continue;
    // The test of `best` comes first so that the initial 0.0 is never a threshold: if every value
    // is negative, the one nearest zero still wins.
    if (!best || *v > best_value) {
      best = k;
      best_value = *v;
    }
  }
  return best;
}

// Turns the records of one market into figures, position by position. In-sample statistics may be
// fewer than the records, and a record without them gets a null pointer. The holdout's statistics
// are indexed directly, so there must be one for each holdout record.
DocumentFigures document_figures(const RunDocument& doc, Objective objective) {
  DocumentFigures f;
  f.in_sample.reserve(doc.records.size());
  for (std::size_t k = 0; k < doc.records.size(); ++k) {
    const ReturnStatistics* s = k < doc.statistics.size() ? &doc.statistics[k] : nullptr;
    f.in_sample.push_back(symbol_figure(doc.records[k], s, objective));
  }
  if (doc.holdout) {
    const HoldoutResult& h = *doc.holdout;
    for (std::size_t k = 0; k < h.records.size(); ++k) {
      f.out_of_sample.push_back(symbol_figure(h.records[k], &h.statistics[k], objective));
    }
  }
  return f;
}

// Turns the tables around: `figures[s][k]` is market `s`, candidate `k`, and each result gathers
// one `k` over all `s`. Each row must hold at least as many figures as there are records, in the
// same order. `oos` is either empty or has one row per row of `figures`.
std::vector<MarketsCandidate> aggregate_candidates(
    std::span<const RunRecord> records, std::span<const std::vector<SymbolFigure>> figures,
    std::span<const std::vector<SymbolFigure>> oos) {
  std::vector<MarketsCandidate> out;
  out.reserve(records.size());
  // One buffer serves all candidates and both samples. Its size is the number of markets and each
  // pass overwrites all of it, which is why `oos` must have as many rows as `figures`.
  std::vector<SymbolFigure> across(figures.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    MarketsCandidate c{records[k].index, records[k].params, {}, std::nullopt};
    for (std::size_t s = 0; s < figures.size(); ++s) across[s] = figures[s][k];
    c.in_sample = aggregate(across);
    if (!oos.empty()) {
      for (std::size_t s = 0; s < oos.size(); ++s) across[s] = oos[s][k];
      c.out_of_sample = aggregate(across);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Builds the text by hand, so that the embedded documents are copied as text and need not be
// parsed. `best` is a position in `candidates`, while `bestIndex` holds that candidate's own
// index, or null. `documents` and `pbo` run parallel to `header.symbols`. A new member must go in
// at its place in key order, or `check_canonical` refuses the result.
std::string markets_document_text(const MarketsHeader& header,
                                  std::span<const MarketsCandidate> candidates,
                                  std::optional<std::size_t> best,
                                  std::span<const std::string> documents,
                                  std::span<const MarketPbo> pbo) {
  // Only an estimate that spares reallocations while large documents are appended; the string
  // still grows if it is too low.
  std::size_t size = 1024;
  for (const std::string& d : documents) size += d.size() + 64;
  std::string out;
  out.reserve(size + candidates.size() * 400);
  // Members in ascending key order, so the text is canonical as written.
  out += "{\"across\":";
  canonical_json::append_string(out, across_text(header.across));
  out += ",\"bestIndex\":";
  canonical_json::append(out, best ? Value::unsigned_int(candidates[*best].index) : Value());
  out += ",\"candidates\":[";
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (k > 0) out += ',';
    // Comparing an empty optional with `k` is false, so without a winner no candidate is marked as
    // best.
    canonical_json::append(out, candidate_to_json(candidates[k], best == k));
  }
  out += "],\"inputs\":";
  canonical_json::append(out, inputs_to_json(header));
  out += ",\"markets\":[";
  for (std::size_t s = 0; s < documents.size(); ++s) {
    if (s > 0) out += ',';
    out += "{\"document\":";
    // Goes in verbatim: each document must already be canonical JSON without a line feed at its
    // end, or the text around it would not be canonical.
    out += documents[s];
    out += ",\"symbol\":";
    canonical_json::append_string(out, header.symbols[s].symbol);
    out += '}';
  }
  out += "],\"objective\":";
  canonical_json::append_string(out, objective_text(header.objective));
  // The member is absent, not null or empty, when the markets carry no such figures; the reader
  // refuses it in that case.
  if (!pbo.empty()) {
    out += ",\"pbo\":";
    canonical_json::append(out, markets_pbo_to_json(header.symbols, header.pbo_blocks, pbo));
  }
  out += '}';
  // The seal covers the other members, so it can only be taken once they are all written.
  seal_document_text(out);
  return out;
}

// A cheap test of the opening bytes that proves nothing about the rest. It works because `across`
// is the first key in ascending order; a member sorting before it would break the test.
bool looks_like_markets_document(std::string_view text) { return text.starts_with("{\"across\":"); }

// Reads the embedded document of market `s` with the reader for single runs and requires its own
// seal to match. The market's symbol goes into the name, so that a failure says which document it
// concerns. `s` must be a valid position in both `doc.documents` and `doc.header.symbols`.
std::expected<RunDocument, std::string> market_document(std::string_view name,
                                                        const MarketsDocument& doc, std::size_t s) {
  const std::string where =
      std::string(name) + " (the document of market " + doc.header.symbols[s].symbol + ")";
  auto inner = read_run_document(where, doc.documents[s]);
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (!seal_matches(*inner)) {
    return std::unexpected(where + ": resultFingerprintSha256 does not match the document");
  }
  return inner;
}

// Works in three stages: the header members, then the embedded documents one by one, then the
// stored summaries against those recomputed. The summaries come last because they need the records
// of all markets. The first failure ends the read, and nothing of the partly filled document is
// returned.
std::expected<MarketsDocument, std::string> read_markets_document(std::string_view name,
                                                                  std::string_view text) {
  const Reader r{name};
  if (!canonical_json::is_valid_utf8(text)) return r.fail("not valid UTF-8");
  auto parsed = canonical_json::parse(text, canonical_json::DuplicateKeys::kRefuse);
  if (!parsed) return r.fail(parsed.error().message());
  const Value& v = *parsed;
  if (!v.is_object()) return r.fail("expected the JSON object of a run over several bars files");
  LORVIC_TRY(canonical, check_canonical(r, text, v));
  LORVIC_TRY(known, r.only(v,
                           {"across", "bestIndex", "candidates", "inputs", "markets", "objective",
                            "pbo", kSealKey},
                           ""));
  MarketsDocument doc;
  MarketsHeader& h = doc.header;
  LORVIC_TRY(across, r.text(v, "across", ""));
  if (!across_from_text(*across)) return r.fail("member `across` is not one of mean, median, min");
  h.across = *across_from_text(*across);
  LORVIC_TRY(objective, r.text(v, "objective", ""));
  if (!objective_from_text(*objective)) {
    return r.fail("member `objective` is not one of score, sharpe, return, profit_factor");
  }
  h.objective = *objective_from_text(*objective);
  LORVIC_TRY(seal, r.text(v, kSealKey, ""));
  doc.seal = *seal;
  // Both seals are kept, the one stated and the one computed over the document without that
  // member. They are not compared in this function.
  doc.seal_taken = canonical_json::seal_fingerprint(v, {kSealKey});

  constexpr std::string_view kIn = " in `inputs`";
  LORVIC_TRY(inputs, r.member(v, "inputs", ""));
  LORVIC_TRY(known_inputs,
             r.only(**inputs, {"feeBps", "range", "scriptSha256", "symbols", "universe"}, kIn));
  LORVIC_TRY(fee, r.number(**inputs, "feeBps", kIn));
  h.fee_bps = *fee;
  LORVIC_TRY(script, r.text(**inputs, "scriptSha256", kIn));
  h.script_sha256 = *script;
  LORVIC_TRY(universe, r.count(**inputs, "universe", kIn));
  h.universe = *universe;
  LORVIC_TRY(range_value, r.member(**inputs, "range", kIn));
  LORVIC_TRY(range, r.range(**range_value, " in `inputs.range`"));
  h.range = *range;
  LORVIC_TRY(symbols, r.member(**inputs, "symbols", kIn));
  if (!(*symbols)->is_array() || (*symbols)->as_array().empty()) {
    return r.fail("member `symbols` is not an array of at least one symbol" + std::string(kIn));
  }
  std::set<std::string, std::less<>> seen;
  for (const Value& s : (*symbols)->as_array()) {
    constexpr std::string_view kSym = " in `inputs.symbols`";
    LORVIC_TRY(known_symbol, r.only(s, {"bars", "barsFingerprintSha256", "symbol"}, kSym));
    SymbolInput in;
    LORVIC_TRY(symbol, r.text(s, "symbol", kSym));
    in.symbol = *symbol;
    LORVIC_TRY(fingerprint, r.text(s, "barsFingerprintSha256", kSym));
    in.bars_fingerprint_sha256 = *fingerprint;
    LORVIC_TRY(bars, r.count(s, "bars", kSym));
    in.bars = *bars;
    // A repeated symbol would make the lookup of a market by its name ambiguous.
    if (!seen.insert(in.symbol).second) return r.fail("symbol `" + in.symbol + "` is listed twice");
    h.symbols.push_back(std::move(in));
  }

  LORVIC_TRY(best, r.member(v, "bestIndex", ""));
  if ((*best)->is_unsigned()) {
    // Only stored for now: it can be judged once the candidates have been rebuilt from the
    // markets.
    doc.best_index = (*best)->as_unsigned();
  } else if (!(*best)->is_null()) {
    return r.fail("member `bestIndex` is neither an unsigned integer nor null");
  }

  LORVIC_TRY(markets, r.member(v, "markets", ""));
  // The counts must agree because the loop pairs market `s` with symbol `s`. The order must agree
  // too, which the comparison of names enforces.
  if (!(*markets)->is_array() || (*markets)->as_array().size() != h.symbols.size()) {
    return r.fail("member `markets` does not hold one market per symbol of `inputs.symbols`");
  }
  for (std::size_t s = 0; s < h.symbols.size(); ++s) {
    const Value& m = (*markets)->as_array()[s];
    const std::string where = " in market " + std::to_string(s);
    LORVIC_TRY(known_market, r.only(m, {"document", "symbol"}, where));
    LORVIC_TRY(symbol, r.text(m, "symbol", where));
    if (*symbol != h.symbols[s].symbol) {
      return r.fail("market " + std::to_string(s) + " is `" + *symbol +
                    "`, `inputs.symbols` names `" + h.symbols[s].symbol + "` there");
    }
    LORVIC_TRY(inner, r.member(m, "document", where));
    // Gives the embedded value the form of a document standing alone, canonical text and one line
    // feed. The outer text has passed `check_canonical`, so writing the value out again yields the
    // same characters that were embedded.
    std::string inner_text = canonical_json::to_text(**inner);
    inner_text.push_back('\n');
    doc.documents.push_back(std::move(inner_text));
  }

  // Every inner document, one at a time: its own checks, its inputs against
  // the outer ones, its candidates against the list; their figures make
  // the aggregates the list must hold.
  std::vector<std::vector<SymbolFigure>> figures;
  std::vector<std::vector<SymbolFigure>> oos;
  // The candidates of the first market, against which every later market is held. The full inner
  // document lives for one pass of the loop; only its figures and this one list are carried on.
  std::vector<RunRecord> records;
  bool holdout = false;
  bool pbo = false;
  for (std::size_t s = 0; s < h.symbols.size(); ++s) {
    LORVIC_TRY(inner, market_document(name, doc, s));
    const std::string market = "the document of market " + h.symbols[s].symbol;
    if (auto key = differing_inner_input(h, h.symbols[s], *inner)) {
      return r.fail(market + " differs from `inputs` in " + *key);
    }
    // An inner document that names no objective counts as ranked by score.
    if (inner->objective.value_or(Objective::kScore) != h.objective) {
      return r.fail(market + " ranks by another objective");
    }
    if (!inner->gaps.empty()) return r.fail(market + " has gaps");
    // The first market decides whether there is a holdout and a probability of overfitting, and
    // with how many blocks. The others must agree, since the aggregates would otherwise mix
    // markets with and without these figures.
    if (s == 0) {
      holdout = inner->holdout.has_value();
      pbo = inner->pbo.has_value();
      if (pbo) h.pbo_blocks = inner->pbo->blocks;
      records = inner->records;
    } else if (holdout != inner->holdout.has_value()) {
      return r.fail(market + " differs from the first in holding a holdout");
    } else if (pbo != inner->pbo.has_value() || (pbo && inner->pbo->blocks != h.pbo_blocks)) {
      return r.fail(market + " differs from the first in its probability of backtest overfitting");
    }
    if (pbo) doc.pbo.push_back(market_pbo(*inner->pbo));
    if (inner->records.size() != records.size()) {
      return r.fail(market + " lists " + std::to_string(inner->records.size()) +
                    " candidates, the first market " + std::to_string(records.size()));
    }
    // Index and parameters must agree at each position, because `aggregate_candidates` joins the
    // markets by position alone. The sizes were compared first, so `k` is valid in both lists.
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (inner->records[k].index != records[k].index ||
          params_text(inner->records[k].params) != params_text(records[k].params)) {
        return r.fail(market + ": its candidate " + std::to_string(k) +
                      " is not the first market's");
      }
    }
    if (holdout) {
      const HoldoutResult& ho = *inner->holdout;
      // The size is tested first, and `every` in the loop condition keeps a shorter holdout from
      // being indexed past its end. The same order is needed because the out-of-sample figures are
      // also joined by position.
      bool every = ho.records.size() == records.size();
      for (std::size_t k = 0; every && k < records.size(); ++k) {
        every = ho.records[k].index == records[k].index;
      }
      if (!every) return r.fail(market + ": its holdout does not hold every candidate");
      // The holdout has to reach the end of the market's file: with 1000 bars listed for the
      // symbol, `ho.bars.end` must be 1000.
      if (ho.bars.end != h.symbols[s].bars) {
        return r.fail(market + ": its holdout ends at bar " + std::to_string(ho.bars.end) +
                      ", `inputs.symbols` gives the file " + std::to_string(h.symbols[s].bars) +
                      " bars");
      }
    }
    DocumentFigures f = document_figures(*inner, h.objective);
    figures.push_back(std::move(f.in_sample));
    if (holdout) oos.push_back(std::move(f.out_of_sample));
  }
  // These rebuilt candidates are what the caller gets; the stored ones only serve for comparison
  // below.
  doc.candidates = aggregate_candidates(records, figures, oos);
  // Looked up directly and not through `member`, since it may rightly be absent. Markets with the
  // figures need a summary equal to the rebuilt one, markets without them must have none.
  const Value* summary = v.find("pbo");
  if (pbo &&
      (summary == nullptr || *summary != markets_pbo_to_json(h.symbols, h.pbo_blocks, doc.pbo))) {
    return r.fail(
        "member `pbo` is not the summary of the markets' probabilities of backtest overfitting");
  }
  if (!pbo && summary != nullptr) {
    return r.fail("member `pbo` without markets holding a probability of backtest overfitting");
  }

  LORVIC_TRY(candidates, r.member(v, "candidates", ""));
  if (!(*candidates)->is_array() || (*candidates)->as_array().size() != records.size()) {
    return r.fail("member `candidates` does not list the markets' candidates");
  }
  const std::optional<std::size_t> chosen = select_best_across(doc.candidates, h.across);
  // Turns the position into the candidate's own index, which is what the document stores. If no
  // candidate has a value, both sides are empty and a null `bestIndex` passes.
  const std::optional<std::uint64_t> chosen_index =
      chosen ? std::optional<std::uint64_t>(doc.candidates[*chosen].index) : std::nullopt;
  if (chosen_index != doc.best_index) {
    return r.fail("member `bestIndex` is not the best by the " +
                  std::string(across_text(h.across)) + " of the objective across the symbols");
  }
  for (std::size_t k = 0; k < doc.candidates.size(); ++k) {
    // Compares the whole JSON value, so a missing or extra member, a wrong best mark and a
    // differing number all fail here without the members being read one by one.
    if ((*candidates)->as_array()[k] != candidate_to_json(doc.candidates[k], chosen == k)) {
      return r.fail("candidate " + std::to_string(k) +
                    " is not the candidate, best mark and aggregates its markets' records give");
    }
  }
  return doc;
}

}  // namespace lorvic_author
