/*
 * Turns the stored result of one parameter sweep over several markets into a single self-contained
 * HTML page. run_markets_report first proves that the result, the script and each bars file belong
 * together, by seal, script hash and bars fingerprint. It then builds one MarketReportRow per
 * market and hands the document and rows to markets_report_html, which only formats. The two sides
 * are tied by position: row s belongs to header symbol s, and entry k of a row's objective list
 * belongs to candidate k. The file is written last, so a failed check ends the run before the
 * output is touched.
 */
#include "lorvic_author/markets_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <utility>

#include "canonical_json/digest.h"
#include "lorvic_author/input_bounds.h"
#include "lorvic_author/market_files.h"
#include "lorvic_author/output.h"
#include "lorvic_author/report.h"
#include "lorvic_author/script_file.h"
#include "lorvic_cuda_engine/bars_file.h"

namespace lorvic_author {
namespace {

// Returns finished HTML, so callers must not escape it again: a second pass would turn the dash
// entity into visible text. An absent value becomes a dash, which keeps it distinct from a real 0.
std::string figure(const std::optional<double>& v) {
  return v ? html_escape(plain_number(*v)) : std::string("&ndash;");
}

// A cell's colour: green above 0, red below, by the share of the largest
// magnitude shown; grey without a figure.
// A heatmap cell's text: four significant digits (the full figure is the
// cell's title and in the best's table).
std::string short_figure(const std::optional<double>& v) {
  if (!v) return "&ndash;";
  char out[32];
  // 12.34567 becomes 12.35 and 1234567 becomes 1.235e+06. The longest output of this format, sign
  // and three-digit exponent included, is far below 32 bytes.
  std::snprintf(out, sizeof out, "%.4g", *v);
  return html_escape(out);
}

// The magnitude is divided by scale and capped at 1, then mapped to a fade from 255 (weak) down to
// 80 (strong), so each channel fits two hex digits. With scale 10, a value of 5 gives t = 0.5 and
// fade 168, hence #a8d2a8; -5 gives #dba8a8. Zero takes the green branch.
std::string cell_colour(const std::optional<double>& v, double scale) {
  if (!v) return "#e4e4e4";
  // A scale of 0 means that no shown figure differs from zero or that there are none; the test
  // avoids dividing by it.
  const double t = scale > 0.0 ? std::min(1.0, std::fabs(*v) / scale) : 0.0;
  const int fade = static_cast<int>(std::lround(255.0 - 175.0 * t));
  char out[16];
  if (*v >= 0.0) {
    std::snprintf(out, sizeof out, "#%02x%02x%02x", fade, 230 - (230 - fade) / 3, fade);
  } else {
    std::snprintf(out, sizeof out, "#%02x%02x%02x", 235 - (235 - fade) / 4, fade, fade);
  }
  return out;
}

// Joins the assignment in its own iteration order, for example "fast=10, slow=30". Names and
// values are escaped here because the result goes both into a heading and into a title attribute.
std::string params_label(const lorvic::ParamAssignment& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += ", ";
    out += html_escape(name) + "=" + html_escape(plain_number(value));
  }
  return out;
}

// Appends exactly six columns in either branch, matching the colspan of 6 and the column headings
// in markets_report_html. Adding a metric means changing all of these together. Missing statistics
// blank only the last cell, while a missing record blanks the whole group.
void record_cells(std::string& out, const std::optional<RunRecord>& r,
                  const std::optional<ReturnStatistics>& s) {
  if (!r) {
    out += "<td colspan=\"6\">&ndash;</td>";
    return;
  }
  const lorvic::BacktestMetrics& m = r->summary.metrics;
  out += "<td>" + figure(m.pnl_pct) + "</td><td>" + figure(m.max_drawdown_pct) + "</td><td>" +
         std::to_string(m.trades) + "</td><td>" + figure(m.win_rate_pct) + "</td><td>" +
         figure(r->summary.quality_score) + "</td><td>" +
         figure(s ? s->sharpe : std::optional<double>()) + "</td>";
}

}  // namespace

// Expects markets to have one row per header symbol, in the same order, and each row's objective
// list to have one entry per candidate. doc.pbo is either empty or also one entry per symbol.
// These lists are indexed without a bounds check, so the caller has to keep them aligned.
std::string markets_report_html(const MarketsDocument& doc,
                                const std::vector<MarketReportRow>& markets) {
  const MarketsHeader& h = doc.header;
  const std::string objective(objective_text(h.objective));
  const std::string across(across_text(h.across));
  // The policy blocks scripts and outside resources, so everything the page needs must be inline.
  // Inline styles stay allowed because the style block and the background of each heatmap cell
  // depend on them.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'\">\n<title>lorvic run over " +
      std::to_string(h.symbols.size()) +
      " markets</title>\n<style>body{font:14px sans-serif;margin:1.5em}"
      "table{border-collapse:collapse}td,th{padding:2px 6px;border:1px solid #ccc;"
      "text-align:right}th{background:#f4f4f4}td.l,th.l{text-align:left}"
      ".heat td{font-size:11px}</style></head><body>\n";
  out += "<h1>One sweep over " + std::to_string(h.symbols.size()) + " markets</h1>\n";
  out +=
      "<p>Every candidate was backtested on every file on its own, with the script's own "
      "capital and settings: there is no portfolio interaction between the markets. The "
      "candidates are ranked by the " +
      html_escape(across) + " of the " + html_escape(objective) +
      " across the markets.</p>\n<table><tr><th class=\"l\">script SHA-256</th><td "
      "class=\"l\">" +
      html_escape(h.script_sha256) + "</td></tr><tr><th class=\"l\">fee</th><td class=\"l\">" +
      html_escape(plain_number(h.fee_bps)) +
      " bps</td></tr><tr><th class=\"l\">candidates</th><td class=\"l\">" +
      std::to_string(h.range.start) + ":" + std::to_string(h.range.end) + " of " +
      std::to_string(h.universe) + "</td></tr><tr><th class=\"l\">seal</th><td class=\"l\">" +
      html_escape(doc.seal) + "</td></tr></table>\n";
  // With --pbo, each market's probability of backtest overfitting beside it.
  const bool pbo = !doc.pbo.empty();
  out +=
      "<h2>Markets</h2>\n<table><tr><th class=\"l\">symbol</th><th>bars</th><th>buy and "
      "hold %</th>";
  if (pbo) {
    out +=
        "<th>PBO</th><th>median &lambda;</th><th>best loses out of sample</th><th>OOS on IS "
        "slope</th>";
  }
  out += "<th class=\"l\">bars fingerprint (SHA-256)</th></tr>\n";
  for (std::size_t s = 0; s < h.symbols.size(); ++s) {
    out += "<tr><td class=\"l\">" + html_escape(h.symbols[s].symbol) + "</td><td>" +
           std::to_string(h.symbols[s].bars) + "</td><td>" +
           figure(markets[s].benchmark_return_pct) + "</td>";
    if (pbo) {
      const MarketPbo& p = doc.pbo[s];
      out += "<td>" + figure(p.pbo) + "</td><td>" + figure(p.median_logit) + "</td><td>" +
             figure(p.loss_share) + "</td><td>" + figure(p.slope) + "</td>";
    }
    out += "<td class=\"l\">" + html_escape(h.symbols[s].bars_fingerprint_sha256) + "</td></tr>\n";
  }
  if (pbo) {
    // One list per PBO column, in the same order as the headings above, gathered over the markets
    // for the summary rows.
    std::vector<std::optional<double>> figures[4];
    for (const MarketPbo& p : doc.pbo) {
      figures[0].emplace_back(p.pbo);
      figures[1].emplace_back(p.median_logit);
      figures[2].emplace_back(p.loss_share);
      figures[3].push_back(p.slope);
    }
    // Each pass picks one member of Spread through a pointer to member, so the three rows share
    // the same code. The row has the name, two blanks under bars and buy and hold, four figures
    // and a blank under the fingerprint: eight cells, like the market rows.
    for (const auto& [name, pick] :
         {std::pair<const char*, std::optional<double> Spread::*>{"mean", &Spread::mean},
          {"median", &Spread::median},
          {"max", &Spread::max}}) {
      out += "<tr><th class=\"l\">" + std::string(name) + "</th><td></td><td></td>";
      for (const auto& f : figures) out += "<td>" + figure(spread(f).*pick) + "</td>";
      out += "<td></td></tr>\n";
    }
  }
  out += "</table>\n";
  if (pbo) {
    out += "<p>PBO: the probability of backtest overfitting of each market's sweep over " +
           std::to_string(h.pbo_blocks) +
           " blocks, the share of splits in which the in-sample best ranks in the lower half out "
           "of sample; the rows below the markets sum it up across them.</p>\n";
  }

  // The best candidate, market by market.
  std::optional<std::size_t> best;
  // best_index is a candidate's own index, not its position in the list, so the position has to be
  // searched for. If best_index is empty nothing matches, and the whole section on the best is
  // left out.
  for (std::size_t k = 0; k < doc.candidates.size(); ++k) {
    if (doc.best_index == doc.candidates[k].index) best = k;
  }
  // The out-of-sample text, headings and cells all hang on the same flag, held, so the number of
  // columns agrees between the header and the rows.
  if (best) {
    const MarketsCandidate& c = doc.candidates[*best];
    const bool held = c.out_of_sample.has_value();
    // The first figure is the one the ranking uses, chosen by h.across; mean, median and minimum
    // follow whichever was chosen. The positive share is a fraction, so 0.625 is printed as 62.5%.
    out += "<h2>The best: candidate " + std::to_string(c.index) + " (" + params_label(c.params) +
           ")</h2>\n<p>" + html_escape(across) + " " + html_escape(objective) + " " +
           figure(aggregate_value(c.in_sample, h.across)) + "; mean " + figure(c.in_sample.mean) +
           ", median " + figure(c.in_sample.median) + ", minimum " + figure(c.in_sample.min) +
           "; positive return on " +
           html_escape(plain_number(c.in_sample.positive_return_share * 100.0)) +
           "% of the markets; no trade on " + std::to_string(c.in_sample.no_trade_symbols) + ".";
    if (held) {
      out += " Out of sample: " + html_escape(across) + " " +
             figure(aggregate_value(*c.out_of_sample, h.across)) + ", positive return on " +
             html_escape(plain_number(c.out_of_sample->positive_return_share * 100.0)) +
             "% of the markets.";
    }
    out +=
        "</p>\n<table><tr><th class=\"l\" rowspan=\"2\">symbol</th><th colspan=\"6\">in "
        "sample</th>";
    if (held) out += "<th colspan=\"6\">out of sample</th>";
    out += "</tr><tr>";
    const char* columns =
        "<th>return %</th><th>max drawdown %</th><th>trades</th><th>win rate %</th><th>score</"
        "th><th>Sharpe per bar</th>";
    out += columns;
    if (held) out += columns;
    out += "</tr>\n";
    for (std::size_t s = 0; s < h.symbols.size(); ++s) {
      out += "<tr><td class=\"l\">" + html_escape(h.symbols[s].symbol) + "</td>";
      record_cells(out, markets[s].best, markets[s].best_statistics);
      if (held) record_cells(out, markets[s].best_held_out, markets[s].best_held_out_statistics);
      out += "</tr>\n";
    }
    out += "</table>\n";
  }

  // The heatmap: the best-ranked candidates (best first) by the markets.
  std::vector<std::size_t> order(doc.candidates.size());
  // order holds positions in doc.candidates, not candidate indexes, so the document itself stays
  // unsorted and k still addresses the objective lists of the rows.
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto rank = [&](std::size_t k) {
    return aggregate_value(doc.candidates[k].in_sample, h.across);
  };
  // Larger values come first and candidates without a value go last. Ties keep the document's
  // order: values 1.2, none, 3.0, 1.2 give positions 2, 0, 3, 1.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto x = rank(a), y = rank(b);
    if (x && y) return *x > *y;
    return x.has_value() && !y.has_value();
  });
  // Cutting must follow the sort, or the rows kept would be the first in the document rather than
  // the best ranked.
  if (order.size() > kHeatmapRows) order.resize(kHeatmapRows);
  // One scale serves the whole table, so colours compare across markets as well as candidates. It
  // is taken from the shown rows only, so an extreme value in a row that was cut does not pale the
  // rest.
  double scale = 0.0;
  for (const std::size_t k : order) {
    for (const MarketReportRow& m : markets) {
      if (m.objective[k]) scale = std::max(scale, std::fabs(*m.objective[k]));
    }
  }
  out += "<h2>" + html_escape(objective) + " by candidate and market</h2>\n<p>" +
         std::to_string(order.size()) + " of " + std::to_string(doc.candidates.size()) +
         " candidates, ranked by the " + html_escape(across) +
         " across the markets, the best first; green above 0, red below, grey without a "
         "figure.</p>\n<table class=\"heat\"><tr><th>candidate</th><th>" +
         html_escape(across) + "</th>";
  for (const SymbolInput& s : h.symbols) out += "<th>" + html_escape(s.symbol) + "</th>";
  out += "</tr>\n";
  for (const std::size_t k : order) {
    const MarketsCandidate& c = doc.candidates[k];
    out += "<tr><td title=\"" + params_label(c.params) + "\">" + std::to_string(c.index) +
           "</td><td title=\"" + figure(rank(k)) + "\">" + short_figure(rank(k)) + "</td>";
    for (const MarketReportRow& m : markets) {
      out += "<td style=\"background:" + cell_colour(m.objective[k], scale) + "\" title=\"" +
             figure(m.objective[k]) + "\">" + short_figure(m.objective[k]) + "</td>";
    }
    out += "</tr>\n";
  }
  out += "</table>\n</body></html>\n";
  return out;
}

// Each step returns its error at once, so the later steps can rely on the earlier checks. No
// backtest is run here: the results come from the document, and the script and bars files are read
// only to confirm that they are the ones it was made from.
CommandResult run_markets_report(const MarketsReportArgs& args) {
  auto text = lorvic::read_text_file(args.result_path, kRunResultBound);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = read_markets_document(args.result_path, *text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Checked before any other input is opened, since the hashes and fingerprints compared below are
  // themselves taken from this document.
  if (doc->seal != doc->seal_taken) {
    return std::unexpected(args.result_path +
                           ": the seal does not match: the result was changed after its run");
  }
  text->clear();
  auto script = load_script(args.script_path);
  if (!script) return std::unexpected(std::move(script.error()));
  if (canonical_json::sha256_bytes(script->text) != doc->header.script_sha256) {
    return std::unexpected(args.script_path + " is not the script of " + args.result_path +
                           " (inputs.scriptSha256 differs)");
  }
  auto files = market_files(args.bars, args.bars_list);
  if (!files) return std::unexpected(std::move(files.error()));
  // Pairs the given files with the header's symbols, yielding a symbol position and a path for
  // each.
  auto markets = files_of_markets(*files, doc->header.symbols, std::nullopt);
  if (!markets) return std::unexpected(std::move(markets.error()));
  std::vector<MarketReportRow> rows;
  // Rows are appended in the order of these pairs, while the report looks them up by symbol
  // position, so the pairs must run in header order without gaps.
  for (const auto& [s, path] : *markets) {
    const SymbolInput& symbol = doc->header.symbols[s];
    auto bars = read_fingerprinted_bars(path, args.unordered, args.read, 1);
    if (!bars) return std::unexpected(std::move(bars.error()));
    // Catches a file whose bars differ from those used in the run, even if it was matched to the
    // right symbol. Apart from the fingerprint, nothing read from the bars reaches the report.
    if (bars->fingerprint != symbol.bars_fingerprint_sha256) {
      return std::unexpected(path + " is not the file of market " + symbol.symbol + " of " +
                             args.result_path + " (its bars fingerprint differs)");
    }
    // Gives the view of market s alone, with its own records, statistics and optional holdout; all
    // of the row's figures come from it.
    auto inner = market_document(args.result_path, *doc, s);
    if (!inner) return std::unexpected(std::move(inner.error()));
    MarketReportRow row;
    row.benchmark_return_pct = inner->benchmark_return_pct;
    for (std::size_t k = 0; k < inner->records.size(); ++k) {
      // The statistics list may be shorter than the records. Past its end a null pointer is passed
      // on, and objective_value has to cope with that.
      const ReturnStatistics* st = k < inner->statistics.size() ? &inner->statistics[k] : nullptr;
      // An entry is added for every record, even when it has no figure; skipping one would shift
      // later candidates into the wrong heatmap rows.
      row.objective.push_back(objective_value(inner->records[k], st, doc->header.objective));
      if (doc->best_index == inner->records[k].index) {
        row.best = inner->records[k];
        if (st != nullptr) row.best_statistics = *st;
        // Held-out lists are read at the same k, so they must follow the order of the in-sample
        // records. Without a holdout both fields stay empty.
        if (inner->holdout) {
          row.best_held_out = inner->holdout->records[k];
          row.best_held_out_statistics = inner->holdout->statistics[k];
        }
      }
    }
    rows.push_back(std::move(row));
  }
  const std::string html = markets_report_html(*doc, rows);
  if (auto written = write_text_file(args.output_path, html); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The success text names the best candidate by its own index, the same number the page shows, or
  // says "none" when the document has no best.
  return "wrote " + args.output_path + ": " + std::to_string(doc->candidates.size()) +
         " candidates over " + std::to_string(doc->header.symbols.size()) + " markets, best " +
         (doc->best_index ? "candidate " + std::to_string(*doc->best_index) : std::string("none")) +
         "\n";
}

}  // namespace lorvic_author
