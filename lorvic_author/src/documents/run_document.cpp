/*
 * Writes a run's results as a sealed canonical JSON document, reads such documents back, and
 * prints the same records as a table or CSV. run_document_text appends members as text in
 * ascending key order, hashes that text as it goes and has put_seal insert the digest before the
 * closing brace. read_run_document goes the other way: it parses, checks the canonical form,
 * rebuilds the records and recomputes the derived figures from what the document lists. It only
 * stores the seal; comparing it is a separate call to seal_matches. Writer and reader must agree
 * on every member, so a change to one needs the same change in the other.
 */
#include "lorvic_author/run_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "canonical_json/seal.h"
#include "document_reader.h"
#include "lorvic_author/deflated_sharpe.h"
#include "lorvic_author/results_format.h"
#include "lorvic_cuda_engine/parallel.h"
#include "lorvic_cuda_engine/selection.h"

namespace lorvic_author {
namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

// A number as Value::number writes it: null when not finite.
void append_number(std::string& out, double d) {
  if (std::isfinite(d)) {
    canonical_json::append_double(out, d);
  } else {
    out += "null";
  }
}

void append_count(std::string& out, std::uint64_t n) {
  // The largest 64-bit count has 20 digits, so the buffer always suffices and the result of
  // to_chars needs no error check.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The canonical text of one candidate, written member by member in
// ascending key order: {"best", "index", "metrics": {"barsProcessed",
// "closedTrades", "equityFinal", "maxDrawdownPct", "totalReturnPct",
// "winRatePct"}, "params": [[name, value], ...], "qualityScore"}.
void append_record(std::string& out, const RunRecord& r, bool best,
                   const ReturnStatistics* statistics = nullptr,
                   std::span<const BlockSums> blocks = {}) {
  const lorvic::BacktestMetrics& s = r.summary.metrics;
  out += best ? "{\"best\":true," : "{\"best\":false,";
  // "blockSums" sorts between "best" and "index", so it has to be written here. Without blocks the
  // member is left out altogether, not written as an empty array.
  if (!blocks.empty()) {
    out += "\"blockSums\":[";
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      out += b == 0 ? "[" : ",[";
      append_count(out, blocks[b].count);
      out += ',';
      append_number(out, blocks[b].sum);
      out += ',';
      append_number(out, blocks[b].squares);
      out += ']';
    }
    out += "],";
  }
  out += "\"index\":";
  append_count(out, r.index);
  out += ",\"metrics\":{\"barsProcessed\":";
  append_count(out, s.bars_processed);
  out += ",\"closedTrades\":";
  append_count(out, s.trades);
  out += ",\"equityFinal\":";
  append_number(out, s.equity_final);
  out += ",\"maxDrawdownPct\":";
  append_number(out, s.max_drawdown_pct);
  out += ",\"totalReturnPct\":";
  // The JSON key and the field differ in name: "totalReturnPct" holds pnl_pct. read_record makes
  // the same pairing in reverse.
  append_number(out, s.pnl_pct);
  out += ",\"winRatePct\":";
  append_number(out, s.win_rate_pct);
  out += "},\"params\":[";
  for (std::size_t k = 0; k < r.params.size(); ++k) {
    out += k == 0 ? "[" : ",[";
    canonical_json::append_string(out, r.params[k].first);
    out += ',';
    append_number(out, r.params[k].second);
    out += ']';
  }
  out += "],\"qualityScore\":";
  append_number(out, r.summary.quality_score);
  // "statistics" sorts last among a record's keys. A null pointer omits the member.
  if (statistics != nullptr) {
    out += ",\"statistics\":";
    canonical_json::append(out, statistics_to_json(*statistics));
  }
  out += '}';
}

void append_holdout(std::string& out, const HoldoutResult& h) {
  out += "{\"bars\":";
  canonical_json::append(out, range_to_json(h.bars));
  out += ",\"barsFingerprintSha256\":";
  canonical_json::append_string(out, h.bars_fingerprint_sha256);
  out += ",\"benchmarkReturnPct\":";
  append_number(out, h.benchmark_return_pct);
  out += ",\"candidates\":[";
  for (std::size_t k = 0; k < h.records.size(); ++k) {
    if (k > 0) out += ',';
    // `statistics` runs parallel to `records` and needs an entry for each of them. `best` is a
    // position in this list; when it is unset, no candidate is marked.
    append_record(out, h.records[k], h.best == k, &h.statistics[k]);
  }
  out += "],\"warmupBars\":";
  append_count(out, h.warmup_bars);
  out += '}';
}

// Below this many records a part is not worth a thread.
constexpr std::size_t kMinPartRecords = 1024;

// ---- reading --------------------------------------------------------------

// The gaps as a merge writes them: each one within the range and not empty,
// in index order, apart from the one before, and holding no listed
// candidate. Anything else could hide a candidate the range covers, or name
// one gap in more than one way.
std::expected<void, std::string> check_gaps(const Reader& r, const RunDocument& doc) {
  const RunInputs& in = doc.inputs;
  const IndexRange range{in.start, in.end};
  for (std::size_t k = 0; k < doc.gaps.size(); ++k) {
    const IndexRange& g = doc.gaps[k];
    // Emptiness is tested first, because the overlap and touch tests below take both ranges to
    // hold at least one index.
    if (g.start >= g.end) return r.fail("gap " + colon_text(g) + " is empty");
    if (g.start < range.start || g.end > range.end) {
      return r.fail("gap " + colon_text(g) + " lies outside the range " + colon_text(range));
    }
    if (k == 0) continue;
    const IndexRange& before = doc.gaps[k - 1];
    // The order of these tests picks the message. After 0:5, a second 0:5 is a repeat and 3:8
    // overlaps; 0:2 after 3:8 is out of order; 3:5 after 0:3 touches it.
    if (g.start == before.start && g.end == before.end) {
      return r.fail("gap " + colon_text(g) + " is listed twice");
    }
    if (g.start < before.end && before.start < g.end) {
      return r.fail("gaps " + colon_text(before) + " and " + colon_text(g) + " overlap");
    }
    if (g.start < before.start) {
      return r.fail("gap " + colon_text(g) + " is listed after gap " + colon_text(before) +
                    " (gaps are listed in index order)");
    }
    if (g.start == before.end) {
      return r.fail("gaps " + colon_text(before) + " and " + colon_text(g) +
                    " touch (one gap is written as one range)");
    }
  }
  // By now the gaps are known to be sorted and disjoint, which the binary search relies on. Only
  // the last gap starting at or before the index can hold it: with gaps 2:4 and 7:9, index 3 finds
  // 2:4 and is refused, while index 4 passes because ends are exclusive.
  for (const RunRecord& rec : doc.records) {
    const auto after =
        std::upper_bound(doc.gaps.begin(), doc.gaps.end(), rec.index,
                         [](std::uint64_t i, const IndexRange& g) { return i < g.start; });
    if (after != doc.gaps.begin() && rec.index < std::prev(after)->end) {
      return r.fail("gap " + colon_text(*std::prev(after)) + " covers candidate " +
                    std::to_string(rec.index) + ", which the result lists");
    }
  }
  return {};
}

std::expected<std::optional<double>, std::string> optional_number(const Reader& r,
                                                                  const Value& object,
                                                                  std::string_view key,
                                                                  std::string_view where) {
  LORVIC_TRY(n, r.number(object, key, where));
  // NaN becomes an unset optional, so a figure that was never computed does not come back as a
  // number.
  if (std::isnan(*n)) return std::optional<double>();
  return std::optional<double>(*n);
}

std::expected<ReturnStatistics, std::string> read_statistics(const Reader& r, const Value& v,
                                                             std::string_view where) {
  LORVIC_TRY(known, r.only(v,
                           {"count", "kurtosis", "mean", "profitFactor", "sd", "sharpe", "skewness",
                            "sortino"},
                           where));
  ReturnStatistics s;
  LORVIC_TRY(count, r.count(v, "count", where));
  s.count = *count;
  // Pairs each key with the address of its field in the local `s`, so the loop below fills the
  // fields directly. A new figure needs an entry here and in the list of known members above.
  const std::pair<std::string_view, std::optional<double>*> figures[] = {
      {"kurtosis", &s.kurtosis},
      {"mean", &s.mean},
      {"profitFactor", &s.profit_factor},
      {"sd", &s.sd},
      {"sharpe", &s.sharpe},
      {"skewness", &s.skewness},
      {"sortino", &s.sortino}};
  for (const auto& [key, into] : figures) {
    LORVIC_TRY(n, optional_number(r, v, key, where));
    *into = *n;
  }
  return s;
}

// One record of "candidates" (or of the holdout's); with `statistics`, its
// "statistics" member is required and appended there.
// The "pbo" member's layout of the blocks (the rest is checked against the
// block sums once they are read).
std::expected<BlockLayout, std::string> read_layout(const Reader& r, const Value& v) {
  constexpr std::string_view kIn = " in `pbo`";
  LORVIC_TRY(known, r.only(v,
                           {"blockBars", "blocks", "choices", "firstBar", "lossShare",
                            "medianLogit", "pbo", "skippedBars", "slope"},
                           kIn));
  LORVIC_TRY(blocks, r.count(v, "blocks", kIn));
  LORVIC_TRY(size, r.count(v, "blockBars", kIn));
  LORVIC_TRY(first, r.count(v, "firstBar", kIn));
  LORVIC_TRY(skipped, r.count(v, "skippedBars", kIn));
  // The count is bounded here, before it is used to size the block sums expected of every
  // candidate.
  if (*blocks < 2 || *blocks > kMostPboBlocks || *blocks % 2 != 0) {
    return r.fail("member `pbo.blocks` is not an even number from 2 to " +
                  std::to_string(kMostPboBlocks));
  }
  // A block holds at least 2 bars, fewer bars are skipped than there are blocks, and the first bar
  // does not come before the skipped ones. With 10 blocks, skippedBars 3 and firstBar 3 pass,
  // while firstBar 2 or skippedBars 10 is refused.
  if (*size < 2 || *skipped >= *blocks || *first < *skipped) {
    return r.fail("member `pbo` has blocks no run makes (blockBars, firstBar, skippedBars)");
  }
  // Field order matters: the values are matched to BlockLayout by position, and all of them are
  // counts.
  return BlockLayout{*blocks, *first, *size, *skipped};
}

// [[count, sum, squares], ...]: `blocks` of them.
std::expected<void, std::string> read_block_sums(const Reader& r, const Value& v,
                                                 std::size_t blocks, const std::string& where,
                                                 std::vector<BlockSums>& out) {
  const auto bad = [&] {
    return r.fail("member `blockSums` is not " + std::to_string(blocks) +
                  " [count, sum, squares] triples" + where);
  };
  // The length must match exactly, because the triples of all candidates go into one flat vector:
  // a candidate with one too many or too few would shift those of every candidate after it.
  if (!v.is_array() || v.as_array().size() != blocks) return bad();
  for (const Value& triple : v.as_array()) {
    if (!triple.is_array() || triple.as_array().size() != 3) return bad();
    const Array& t = triple.as_array();
    // Sums are written as doubles, or null when not finite.
    const auto sum = [](const Value& x) {
      return x.is_double() ? x.as_double() : std::numeric_limits<double>::quiet_NaN();
    };
    // A number held as an integer is refused for the sums, and a double is refused for the count,
    // so each figure is accepted in one JSON type only, apart from null for a sum.
    if (!t[0].is_unsigned() || !(t[1].is_double() || t[1].is_null()) ||
        !(t[2].is_double() || t[2].is_null()))
      return bad();
    out.push_back({t[0].as_unsigned(), sum(t[1]), sum(t[2])});
  }
  return {};
}

// Reads one candidate, either of the main list or of the holdout. The two pointers say which
// optional members the document must carry: a non-null one makes its member required and receives
// the figures, a null one makes the member's presence an error. The flag goes to `best_flag` and
// not into the record, since RunRecord does not hold it. On failure the vectors may already have
// been appended to, so a caller has to drop them along with the result.
std::expected<RunRecord, std::string> read_record(const Reader& r, const Value& c,
                                                  const std::string& where, bool& best_flag,
                                                  std::vector<ReturnStatistics>* statistics,
                                                  std::vector<BlockSums>* block_sums = nullptr,
                                                  std::size_t blocks = 0) {
  RunRecord rec;
  const auto known = [&]() -> std::expected<void, std::string> {
    if (statistics != nullptr && block_sums != nullptr)
      return r.only(
          c, {"best", "blockSums", "index", "metrics", "params", "qualityScore", "statistics"},
          where);
    if (statistics != nullptr)
      return r.only(c, {"best", "index", "metrics", "params", "qualityScore", "statistics"}, where);
    if (block_sums != nullptr)
      return r.only(c, {"best", "blockSums", "index", "metrics", "params", "qualityScore"}, where);
    return r.only(c, {"best", "index", "metrics", "params", "qualityScore"}, where);
  };
  LORVIC_TRY(known_record, known());
  if (statistics != nullptr) {
    LORVIC_TRY(st, r.member(c, "statistics", where));
    // `where` must begin with " in", which substr(3) cuts off: " in candidate 4" becomes " in the
    // statistics of candidate 4".
    LORVIC_TRY(figures, read_statistics(r, **st, " in the statistics of" + where.substr(3)));
    // One entry per record keeps this vector parallel to the records the caller collects.
    statistics->push_back(*figures);
  }
  if (block_sums != nullptr) {
    LORVIC_TRY(sums, r.member(c, "blockSums", where));
    LORVIC_TRY(read, read_block_sums(r, **sums, blocks, where, *block_sums));
  }
  LORVIC_TRY(index, r.count(c, "index", where));
  rec.index = *index;
  LORVIC_TRY(flag, r.member(c, "best", where));
  if (!(*flag)->is_bool()) return r.fail("member `best` is not a boolean" + where);
  best_flag = (*flag)->as_bool();
  LORVIC_TRY(params, r.member(c, "params", where));
  if (!(*params)->is_array()) return r.fail("member `params` is not an array" + where);
  for (const Value& pair : (*params)->as_array()) {
    const bool shaped = pair.is_array() && pair.as_array().size() == 2 &&
                        pair.as_array()[0].is_string() &&
                        (pair.as_array()[1].is_number() || pair.as_array()[1].is_null());
    if (!shaped) return r.fail("`params` holds something other than [name, number]" + where);
    const Value& n = pair.as_array()[1];
    // The reverse of append_number: null comes back as NaN. Integers are widened to double, so a
    // parameter may be held in any of the JSON number types.
    const double value = n.is_null()       ? std::numeric_limits<double>::quiet_NaN()
                         : n.is_double()   ? n.as_double()
                         : n.is_unsigned() ? static_cast<double>(n.as_unsigned())
                                           : static_cast<double>(n.as_signed());
    // The pairs keep their listed order, and a repeated name is kept as well.
    rec.params.emplace_back(pair.as_array()[0].as_string(), value);
  }
  LORVIC_TRY(score, r.number(c, "qualityScore", where));
  LORVIC_TRY(m, r.member(c, "metrics", where));
  const std::string in_metrics = " in the metrics of" + where.substr(3);
  LORVIC_TRY(known_metrics, r.only(**m,
                                   {"barsProcessed", "closedTrades", "equityFinal",
                                    "maxDrawdownPct", "totalReturnPct", "winRatePct"},
                                   in_metrics));
  LORVIC_TRY(equity, r.number(**m, "equityFinal", in_metrics));
  LORVIC_TRY(ret, r.number(**m, "totalReturnPct", in_metrics));
  LORVIC_TRY(dd, r.number(**m, "maxDrawdownPct", in_metrics));
  LORVIC_TRY(trades, r.count(**m, "closedTrades", in_metrics));
  LORVIC_TRY(win, r.number(**m, "winRatePct", in_metrics));
  LORVIC_TRY(bars_done, r.count(**m, "barsProcessed", in_metrics));
  rec.summary.quality_score = *score;
  // Only the fields written by append_record are filled in; the others keep the values of a fresh
  // BacktestMetrics.
  lorvic::BacktestMetrics& metrics = rec.summary.metrics;
  metrics.equity_final = *equity;
  metrics.pnl_pct = *ret;
  metrics.max_drawdown_pct = *dd;
  metrics.trades = *trades;
  metrics.win_rate_pct = *win;
  metrics.bars_processed = *bars_done;
  return rec;
}

// The holdout as append_holdout writes it: its candidates in index order,
// the one of `best_index` (and no other) marked.
std::expected<HoldoutResult, std::string> read_holdout(const Reader& r, const Value& v,
                                                       std::optional<std::uint64_t> best_index) {
  constexpr std::string_view kIn = " in `holdout`";
  LORVIC_TRY(
      known,
      r.only(v, {"bars", "barsFingerprintSha256", "benchmarkReturnPct", "candidates", "warmupBars"},
             kIn));
  HoldoutResult h;
  LORVIC_TRY(bars_value, r.member(v, "bars", kIn));
  LORVIC_TRY(bars, r.range(**bars_value, " in `holdout.bars`"));
  // A range is half-open, so equal ends hold no bars.
  if (bars->start >= bars->end)
    return r.fail("the holdout's bars " + colon_text(*bars) + " are empty");
  h.bars = *bars;
  LORVIC_TRY(fingerprint, r.text(v, "barsFingerprintSha256", kIn));
  h.bars_fingerprint_sha256 = *fingerprint;
  LORVIC_TRY(benchmark, r.number(v, "benchmarkReturnPct", kIn));
  h.benchmark_return_pct = *benchmark;
  LORVIC_TRY(warmup, r.count(v, "warmupBars", kIn));
  h.warmup_bars = *warmup;
  LORVIC_TRY(candidates, r.member(v, "candidates", kIn));
  if (!(*candidates)->is_array())
    return r.fail("member `candidates` is not an array" + std::string(kIn));
  const Array& list = (*candidates)->as_array();
  for (std::size_t k = 0; k < list.size(); ++k) {
    const std::string where = " in holdout candidate " + std::to_string(k);
    bool flag = false;
    // Statistics are required of every holdout candidate. No block sums are asked for, so a
    // "blockSums" member here is refused.
    LORVIC_TRY(rec, read_record(r, list[k], where, flag, &h.statistics));
    // Equal indices are refused too, so a candidate cannot appear twice.
    if (k > 0 && rec->index <= h.records.back().index) {
      return r.fail("holdout candidates are not in index order" + where);
    }
    // An unset `best_index` equals no index, and then no candidate may be marked. With best index
    // 7 and candidates 3, 7 and 9, the mark must be on 7 and nowhere else.
    if (flag != (best_index == rec->index)) {
      return r.fail("member `best` does not mark the in-sample best" + where);
    }
    // Stores the position in the list, not the candidate's index; append_holdout compares it with
    // positions.
    if (flag) h.best = k;
    h.records.push_back(std::move(*rec));
  }
  // The marks were checked one by one above, so an unset position here means that no listed
  // candidate has the best index.
  if (best_index && !h.best) return r.fail("the holdout lacks the in-sample best");
  return h;
}

// The seal put into a document text whose digest `seal` is.
void put_seal(std::string& text, const std::string& seal) {
  // Drops the closing brace and writes it again after the seal: {"a":1} becomes
  // {"a":1,"key":"seal"} and a newline. The text must therefore end in the brace, with no newline
  // yet, and hold at least one member for the comma to follow. The seal is copied without
  // escaping, which suits hex digits.
  text.pop_back();
  text += ",\"";
  text += kSealKey;
  text += "\":\"";
  text += seal;
  text += "\"}\n";
}

}  // namespace

Value range_to_json(const IndexRange& r) {
  Object o;
  o["start"] = Value::unsigned_int(r.start);
  o["end"] = Value::unsigned_int(r.end);
  return o;
}

std::string colon_text(const IndexRange& r) {
  return std::to_string(r.start) + ":" + std::to_string(r.end);
}

// `metrics` is taken by value, so emptying it does not touch an object the caller passed as an
// lvalue. The trade count and the other figures are fields of their own and survive the loss of
// the log.
CandidateSummary summarize(lorvic::BacktestMetrics metrics, double score) {
  // Swapped out, so that their memory goes too (a run keeps many summaries).
  std::vector<lorvic::Trade>().swap(metrics.trade_log);
  std::string().swap(metrics.strategy_name);
  std::string().swap(metrics.asset);
  return {score, std::move(metrics)};
}

bool same_summary(const CandidateSummary& a, const CandidateSummary& b) {
  const lorvic::BacktestMetrics& x = a.metrics;
  const lorvic::BacktestMetrics& y = b.metrics;
  // Exact comparison with no tolerance. A NaN equals nothing, so summaries that hold one in these
  // figures compare as different. The trade log and the names take no part.
  return a.quality_score == b.quality_score && x.equity_final == y.equity_final &&
         x.pnl_pct == y.pnl_pct && x.max_drawdown_pct == y.max_drawdown_pct &&
         x.trades == y.trades && x.win_rate_pct == y.win_rate_pct &&
         x.bars_processed == y.bars_processed;
}

std::optional<std::size_t> select_best(std::span<const RunRecord> records) {
  lorvic::BestCandidate best;
  // Every record is offered, in order, so that the index returned is a position in `records`. It
  // is not RunRecord::index, which can differ when the records cover part of the universe.
  for (const RunRecord& record : records) best.offer(record.summary.quality_score);
  return best.index();
}

Value inputs_to_json(const RunInputs& inputs) {
  Object o;
  o["scriptSha256"] = inputs.script_sha256;
  o["barsFingerprintSha256"] = inputs.bars_fingerprint_sha256;
  o["feeBps"] = Value::number(inputs.fee_bps);
  o["universe"] = Value::unsigned_int(inputs.universe);
  o["range"] = range_to_json({inputs.start, inputs.end});
  return o;
}

std::optional<std::size_t> select_best_by(std::span<const RunRecord> records,
                                          std::span<const ReturnStatistics> statistics,
                                          Objective objective) {
  // Ranking by score needs no statistics, so the span may be empty for this objective.
  if (objective == Objective::kScore) return select_best(records);
  std::optional<std::size_t> best;
  double best_value = 0.0;
  for (std::size_t k = 0; k < records.size(); ++k) {
    std::optional<double> value;
    if (objective == Objective::kReturn) {
      value = records[k].summary.metrics.pnl_pct;
    } else if (k < statistics.size()) {
      // A candidate beyond the end of `statistics` has no value and cannot win.
      value = objective == Objective::kSharpe ? statistics[k].sharpe : statistics[k].profit_factor;
    }
    // A NaN has to be skipped before the comparison: if it became the first best value, no later
    // value would compare greater and it would stay.
    if (!value || std::isnan(*value)) continue;
    // The strict comparison keeps the earliest of equal values: returns {2, nan, 5, 5} select
    // position 2.
    if (!best || *value > best_value) {
      best = k;
      best_value = *value;
    }
  }
  return best;
}

std::string run_document_text(const RunInputs& inputs, double benchmark_return_pct,
                              std::span<const RunRecord> records, std::optional<std::size_t> best,
                              std::span<const IndexRange> gaps, std::size_t workers) {
  // Empty extras leave out the statistics, block sums, deflated Sharpe ratio, holdout, objective
  // and pbo members.
  return run_document_text(inputs, benchmark_return_pct, records, best, gaps, workers, {});
}

std::string run_document_text(const RunInputs& inputs, double benchmark_return_pct,
                              std::span<const RunRecord> records, std::optional<std::size_t> best,
                              std::span<const IndexRange> gaps, std::size_t workers,
                              const RunExtras& extras) {
  const auto statistics_of = [&](std::size_t i) {
    return i < extras.statistics.size() ? &extras.statistics[i] : nullptr;
  };
  // Zero stands for a document without blocks. Otherwise block_sums is one flat list with `per`
  // entries for each record in turn: with 8 blocks, record 2 owns entries 16 to 23.
  const std::size_t per = extras.blocks ? extras.blocks->blocks : 0;
  const auto blocks_of = [&](std::size_t i) {
    return per == 0 ? std::span<const BlockSums>() : extras.block_sums.subspan(i * per, per);
  };
  // The members in canonical (ascending key) order, the records written
  // straight as text (no JSON values), in parts side by side when there are
  // many, each part's text then copied in once.
  const std::size_t count = std::max<std::size_t>(
      1, std::min(std::max<std::size_t>(workers, 1), records.size() / kMinPartRecords));
  // Part 0 is written straight into `out`, so only the other parts need a buffer, and part k uses
  // parts[k - 1].
  std::vector<std::string> parts(count - 1);
  // Neighbouring parts share a bound, so each record falls into exactly one part even when the
  // division leaves a remainder: 4099 records in 4 parts split at 0, 1024, 2049, 3074 and 4099.
  const auto part_begin = [&](std::size_t k) { return k * records.size() / count; };
  // Room for the records as long as the first one (with a little more),
  // made here: the threads then rarely allocate (each thread's first
  // allocation sets up a heap of its own).
  std::size_t per_record = 0;
  if (!records.empty()) {
    std::string first;
    append_record(first, records.front(), false, statistics_of(0), blocks_of(0));
    // An eighth of slack plus one byte for the comma. This is only an estimate; longer records
    // make the string grow.
    per_record = first.size() + first.size() / 8 + 1;
  }
  for (std::size_t k = 1; k < count; ++k) {
    parts[k - 1].reserve((part_begin(k + 1) - part_begin(k)) * per_record);
  }
  const auto write_part = [&](std::string& text, std::size_t k) {
    for (std::size_t i = part_begin(k); i < part_begin(k + 1); ++i) {
      // The test is on the record's position in the whole list, not in its part: a later part
      // starts with its own comma, so the parts can be joined without separators.
      if (i > 0) text += ',';
      append_record(text, records[i], best == i, statistics_of(i), blocks_of(i));
    }
  };
  std::string out;
  out.reserve(records.size() * per_record + 512);
  out += "{\"benchmarkReturnPct\":";
  append_number(out, benchmark_return_pct);
  out += ",\"bestIndex\":";
  if (best) {
    // `best` is a position in `records`; the document names the candidate by its own index.
    append_count(out, records[*best].index);
  } else {
    out += "null";
  }
  out += ",\"candidates\":[";
  // Each call writes to a string of its own and only reads the shared records, so no lock is
  // needed.
  lorvic::run_parts(count, [&](std::size_t k) {
    if (k == 0) {
      write_part(out, 0);
    } else {
      write_part(parts[k - 1], k);
    }
  });
  std::size_t size = out.size();
  for (const std::string& part : parts) size += part.size();
  // This room must be made before `head` is taken. `head` views the start of `out` and may be read
  // while the parts are being appended; a reallocation would leave it pointing at freed memory.
  out.reserve(size + 512);
  // The seal's digest of the text so far is taken from the parts beside
  // their copying into one text (which, with its room made, moves nothing).
  canonical_json::Sha256 digest;
  const std::string_view head = out;
  lorvic::run_parts(count > 1 ? 2 : 1, [&](std::size_t k) {
    if (k == 0) {
      for (const std::string& part : parts) out += part;
    }
    // With a single part there is just the call for k = 0, which then has to do the hashing as
    // well; `parts` is empty in that case.
    if (k == 1 || count == 1) {
      // The digest is fed in document order: the head with part 0, then the remaining parts. The
      // digest of the closing text can only follow once both calls are done.
      digest.update(head);
      for (const std::string& part : parts) digest.update(part);
    }
  });
  // Everything before this offset is already in the digest; the final update starts here, so no
  // byte is hashed twice or missed.
  const std::size_t hashed = out.size();
  // Gives the buffers back before the rest is written, as their text is now in `out`.
  std::vector<std::string>().swap(parts);
  out += ']';
  // From here on the members must stay in ascending key order: deflatedSharpe, gaps, holdout,
  // inputs, objective, pbo. A member in the wrong place would make the text, and so its digest,
  // differ from the canonical form.
  if (!extras.statistics.empty()) {
    out += ",\"deflatedSharpe\":";
    canonical_json::append(out, deflated_sharpe_to_json(deflated_sharpe(extras.statistics, best)));
  }
  // An empty list is left out, because read_run_document refuses an empty "gaps" member.
  if (!gaps.empty()) {
    Array list;
    for (const IndexRange& g : gaps) list.push_back(range_to_json(g));
    out += ",\"gaps\":";
    canonical_json::append(out, Value(std::move(list)));
  }
  if (extras.holdout != nullptr) {
    out += ",\"holdout\":";
    append_holdout(out, *extras.holdout);
  }
  out += ",\"inputs\":";
  canonical_json::append(out, inputs_to_json(inputs));
  if (extras.objective) {
    out += ",\"objective\":";
    canonical_json::append_string(out, std::string(objective_text(*extras.objective)));
  }
  // The result is written only together with its layout, since the member holds both and the
  // reader needs the layout to interpret the candidates' block sums.
  if (extras.pbo != nullptr && extras.blocks) {
    out += ",\"pbo\":";
    canonical_json::append(out, pbo_to_json(*extras.pbo, *extras.blocks));
  }
  out += '}';
  // The text so far is the canonical text of the document without its seal,
  // so its digest is result_seal's of the sealed document, taken here from
  // the text already written. The seal's key sorts after every other member:
  // the sealed document is the unsealed one with the seal put in before the
  // closing brace.
  digest.update(std::string_view(out).substr(hashed));
  put_seal(out, digest.finish_hex());
  return out;
}

std::vector<ResultRow> result_rows(std::span<const RunRecord> records,
                                   std::optional<std::size_t> best) {
  std::vector<ResultRow> rows;
  rows.reserve(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    const RunRecord& r = records[k];
    ResultRow row;
    row.index = r.index;
    row.params = r.params;
    row.score = r.summary.quality_score;
    const lorvic::BacktestMetrics& m = r.summary.metrics;
    row.total_return_pct = m.pnl_pct;
    row.max_drawdown_pct = m.max_drawdown_pct;
    row.closed_trades = m.trades;
    row.win_rate_pct = m.win_rate_pct;
    row.equity_final = m.equity_final;
    row.bars_processed = m.bars_processed;
    // `best` is compared as a position; when it is unset, no row is marked.
    row.best = best == k;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string run_table_text(double benchmark_return_pct, std::span<const RunRecord> records,
                           std::optional<std::size_t> best, std::optional<std::size_t> top) {
  const std::vector<ResultRow> rows = result_rows(records, best);
  // Without `top` all rows are shown, still sorted by score, because select_top sorts in either
  // case.
  const std::vector<ResultRow> shown = select_top(rows, top.value_or(rows.size()));
  // The full count is passed along, so that the heading can say how many candidates the shown rows
  // were taken from.
  return results_table(shown, benchmark_return_pct, rows.size());
}

std::string run_csv_text(std::span<const RunRecord> records, std::optional<std::size_t> best,
                         std::optional<std::size_t> top, const std::vector<SweptParam>& names) {
  std::vector<ResultRow> rows = result_rows(records, best);
  // Renaming comes before printing because results_csv builds its column headings from the names
  // in the rows.
  use_declared_names(rows, names);
  // Without `top` the rows keep the order of the records; with it they come sorted by score.
  if (!top) return results_csv(rows);
  return results_csv(select_top(rows, *top));
}

// `text` must be the canonical document without a seal and without a final newline. The digest is
// computed in full before put_seal changes the text.
void seal_document_text(std::string& text) { put_seal(text, canonical_json::sha256_bytes(text)); }

std::string result_seal(const Value& document) {
  // The seal's own member is named so that it is left out of the digest; a sealed document
  // therefore gives the same value as before it was sealed.
  return canonical_json::seal_fingerprint(document, {kSealKey});
}

bool seal_matches(const RunDocument& doc) { return result_seal(doc.value) == doc.seal; }

// Rebuilds a RunDocument from its text, or returns the first problem found as a message made by
// the Reader for `name`. The steps depend on each other: the form of the text is checked before
// its members, the objective and pbo members are read before the candidates they shape, and the
// derived figures are checked once the candidates are known. A returned document has not had its
// seal compared.
std::expected<RunDocument, std::string> read_run_document(std::string_view name,
                                                          std::string_view text) {
  const Reader r{name};
  if (!canonical_json::is_valid_utf8(text)) return r.fail("not valid UTF-8");
  // Another reader may keep the first of two members of one name.
  auto parsed = canonical_json::parse(text, canonical_json::DuplicateKeys::kRefuse);
  if (!parsed) return r.fail(parsed.error().message());
  RunDocument doc;
  doc.value = std::move(*parsed);
  const Value& v = doc.value;
  if (auto canonical = check_canonical(r, text, v); !canonical) {
    return std::unexpected(std::move(canonical.error()));
  }
  if (!v.is_object()) return r.fail("expected the JSON object that `lorvic run` prints");
  // This list only refuses unknown members. Those that must be present are asked for one by one
  // below, and the optional ones are looked up with find.
  LORVIC_TRY(known, r.only(v,
                           {"benchmarkReturnPct", "bestIndex", "candidates", "deflatedSharpe",
                            "gaps", "holdout", "inputs", "objective", "pbo", kSealKey},
                           ""));

  LORVIC_TRY(inputs, r.member(v, "inputs", ""));
  constexpr std::string_view kIn = " in `inputs`";
  LORVIC_TRY(known_inputs,
             r.only(**inputs,
                    {"barsFingerprintSha256", "feeBps", "range", "scriptSha256", "universe"}, kIn));
  LORVIC_TRY(script, r.text(**inputs, "scriptSha256", kIn));
  LORVIC_TRY(bars, r.text(**inputs, "barsFingerprintSha256", kIn));
  LORVIC_TRY(fee, r.number(**inputs, "feeBps", kIn));
  LORVIC_TRY(universe, r.count(**inputs, "universe", kIn));
  LORVIC_TRY(range_value, r.member(**inputs, "range", kIn));
  LORVIC_TRY(range, r.range(**range_value, " in `inputs.range`"));
  // Matched by position to the fields of RunInputs. The two hashes stand next to each other, so
  // swapping them would go unnoticed by the types.
  doc.inputs = {*script, *bars, *fee, *universe, range->start, range->end};

  LORVIC_TRY(benchmark, r.number(v, "benchmarkReturnPct", ""));
  doc.benchmark_return_pct = *benchmark;
  LORVIC_TRY(best, r.member(v, "bestIndex", ""));
  if ((*best)->is_unsigned()) {
    // This is the candidate's own index, not a position in the list; null leaves it unset and
    // means that there is no best.
    doc.best_index = (*best)->as_unsigned();
  } else if (!(*best)->is_null()) {
    return r.fail("member `bestIndex` is neither an unsigned integer nor null");
  }
  LORVIC_TRY(seal, r.text(v, kSealKey, ""));
  // Kept as written, for seal_matches to compare.
  doc.seal = *seal;

  if (const Value* gaps = v.find("gaps")) {
    if (!gaps->is_array()) return r.fail("member `gaps` is not an array");
    if (gaps->as_array().empty()) {
      return r.fail("member `gaps` is empty (a result without gaps has no such member)");
    }
    for (const Value& g : gaps->as_array()) {
      LORVIC_TRY(gap, r.range(g, " in `gaps`"));
      doc.gaps.push_back(*gap);
    }
  }

  LORVIC_TRY(candidates, r.member(v, "candidates", ""));
  if (!(*candidates)->is_array()) return r.fail("member `candidates` is not an array");
  // Read ahead of the candidates because it decides their shape: with an objective every candidate
  // must carry statistics, without one none may.
  if (const Value* objective = v.find("objective")) {
    if (!objective->is_string() || !objective_from_text(objective->as_string())) {
      return r.fail("member `objective` is not one of score, sharpe, return, profit_factor");
    }
    doc.objective = objective_from_text(objective->as_string());
  }
  // Likewise, the layout says how many block sums each candidate must list. The member's other
  // figures are compared further down.
  if (const Value* pbo = v.find("pbo")) {
    LORVIC_TRY(layout, read_layout(r, *pbo));
    doc.blocks = *layout;
  }
  const Array& list = (*candidates)->as_array();
  doc.records.reserve(list.size());
  doc.best_flags.reserve(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) {
    const std::string where = " in candidate " + std::to_string(k);
    bool flag = false;
    LORVIC_TRY(rec, read_record(r, list[k], where, flag, doc.objective ? &doc.statistics : nullptr,
                                doc.blocks ? &doc.block_sums : nullptr,
                                doc.blocks ? doc.blocks->blocks : 0));
    // The flags, records, statistics and block sums grow together, so that position k means the
    // same candidate in all of them.
    doc.best_flags.push_back(flag);
    doc.records.push_back(std::move(*rec));
  }
  if (doc.objective) {
    // Derived from the statistics listed: checked here, so no reader trusts
    // a figure its document does not support.
    std::optional<std::size_t> best_at;
    // The position is taken from the candidates' own marks, since deflated_sharpe is given
    // positions and not candidate indices, as in run_document_text.
    for (std::size_t k = 0; k < doc.best_flags.size(); ++k) {
      if (doc.best_flags[k]) best_at = k;
    }
    LORVIC_TRY(deflated, r.member(v, "deflatedSharpe", ""));
    // The expected member is built by the same functions that the writer uses, and compared as a
    // whole JSON value, so one differing figure is enough to refuse the document.
    if (**deflated != deflated_sharpe_to_json(deflated_sharpe(doc.statistics, best_at))) {
      return r.fail(
          "member `deflatedSharpe` is not the deflated Sharpe ratio of the candidates' "
          "statistics and the best");
    }
  }
  if (doc.blocks && !doc.records.empty()) {
    // Recomputed from the sums listed: no reader trusts a result its
    // document does not support.
    PboResult pbo = probability_of_overfitting(doc.block_sums, doc.records.size(),
                                               doc.blocks->blocks, lorvic::available_parallelism());
    // The member is known to exist, because `blocks` is set only after it was found.
    if (*v.find("pbo") != pbo_to_json(pbo, *doc.blocks)) {
      return r.fail(
          "member `pbo` is not the probability of backtest overfitting of the candidates' block "
          "sums");
    }
    doc.pbo = std::move(pbo);
  } else if (doc.blocks) {
    // With no candidates there are no sums to recompute the figures from, so they could not be
    // checked.
    return r.fail("member `pbo` without candidates");
  }
  if (const Value* h = v.find("holdout")) {
    // The best index is passed on so that the holdout's mark can be checked against the in-sample
    // choice.
    if (!doc.objective) return r.fail("member `holdout` without member `objective`");
    LORVIC_TRY(holdout, read_holdout(r, *h, doc.best_index));
    doc.holdout = std::move(*holdout);
  }
  // Comes last because it needs both the range from the inputs and the finished list of records.
  if (auto gaps = check_gaps(r, doc); !gaps) return std::unexpected(std::move(gaps.error()));
  return doc;
}

}  // namespace lorvic_author
