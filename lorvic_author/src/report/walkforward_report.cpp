/*
 * Turns a finished walk-forward result back into an HTML page, once the script and bars given with
 * it are shown to be those it was made from. Control starts in walkforward_report, which reads the
 * document, checks its seal and both fingerprints, builds the table of inputs and writes the page;
 * a failure at any step returns an error before the file is written. render_walkforward_report
 * joins the page from fragments: the helpers before it each return a piece of HTML or SVG as a
 * string. A figure that is missing or not finite passes through as an empty optional or NaN and is
 * shown as a dash, or as no bar in the chart.
 */
#include "lorvic_author/walkforward_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "canonical_json/digest.h"
#include "lorvic_author/option_values.h"
#include "lorvic_author/output.h"
#include "lorvic_author/report.h"
#include "lorvic_author/results_format.h"
#include "lorvic_author/script_file.h"
#include "lorvic_cuda_engine/bars_file.h"

namespace lorvic_author {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr double kWidth = 900.0;
constexpr double kHeight = 240.0;
constexpr double kLeft = 70.0;
constexpr double kTop = 10.0;

// Coordinates keep two decimals, so 12.3456 becomes 12.35, which keeps long point lists short.
// snprintf cuts text that would pass the buffer instead of writing beyond it.
std::string coord(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

// `digits` counts significant digits, not decimals: with 4, 0.0123456 gives 0.01235 and 1234567
// gives 1.235e+06. The finite test keeps "nan" and "inf" out of the page.
std::string figure(std::optional<double> v, int digits = 4) {
  if (!v || !std::isfinite(*v)) return "–";
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, *v);
  return buffer;
}

// Labels and values are escaped here, so callers pass them raw. `cls` goes into the attribute as
// it is and must be a plain class name.
std::string pairs_html(const Pairs& pairs, const char* cls) {
  std::string out = std::string("<table class=\"") + cls + "\">\n";
  for (const auto& [label, value] : pairs) {
    out += "<tr><th>" + html_escape(label) + "</th><td>" + html_escape(value) + "</td></tr>\n";
  }
  return out + "</table>\n";
}

// The separator is added only once something has been written, so no parameters give an empty
// string. The result is not escaped: fold_table does that.
std::string params_line(const lorvic::ParamAssignment& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    out += (out.empty() ? "" : ", ") + name + "=" + plain_number(value);
  }
  return out;
}

// The test range is half open, so its length is end - start: 3 % over 60 bars is 0.05 % per bar.
// This is a plain share of the total, not a compounded rate. The division is done in double, so a
// range of no bars gives a value that is not finite, which the table and the chart both leave out.
std::optional<double> out_return_per_bar(const FoldResult& f) {
  if (!f.chosen) return std::nullopt;
  return f.out_summary.metrics.pnl_pct / static_cast<double>(f.fold.test.end - f.fold.test.start);
}

// Each fold's chosen candidate, in sample against out of sample.
std::string fold_table(const WalkforwardResult& r) {
  std::string out =
      "<table class=\"top\" id=\"folds\">\n<tr><th>fold</th><th>in-sample bars</th><th>test "
      "bars</th><th>chosen</th><th>parameters</th><th>return in sample (%)</th><th>per "
      "bar</th><th>Sharpe per bar</th><th>return out of sample (%)</th><th>per bar</th><th>Sharpe "
      "per bar</th><th>trades out</th><th>efficiency</th></tr>\n";
  for (const FoldResult& f : r.folds) {
    out += "<tr><td>" + std::to_string(f.fold.number) + "</td><td>" + colon_text(f.fold.in_sample) +
           "</td><td>" + colon_text(f.fold.test) + "</td>";
    // The header has 13 columns and three cells are already written, so this one cell spans the
    // other 10. The `continue` is needed as well: the cells below dereference f.chosen.
    if (!f.chosen) {
      out += "<td colspan=\"10\">no candidate has a figure of the objective: in cash</td></tr>\n";
      continue;
    }
    // These ten cells follow the header's order by position alone, so a column added or moved here
    // must change in the header and in the colspan above too.
    out += "<td>" + std::to_string(f.chosen->index) + "</td><td>" +
           html_escape(params_line(f.chosen->params)) + "</td><td>" +
           two_decimals(f.chosen->summary.metrics.pnl_pct) + "</td><td>" +
           figure(in_sample_return_per_bar(f)) + "</td><td>" + figure(f.in_statistics.sharpe) +
           "</td><td>" + two_decimals(f.out_summary.metrics.pnl_pct) + "</td><td>" +
           figure(out_return_per_bar(f)) + "</td><td>" + figure(f.out_statistics.sharpe) +
           "</td><td>" + std::to_string(f.out_summary.metrics.trades) + "</td><td>" +
           figure(fold_efficiency(f)) + "</td></tr>\n";
  }
  return out + "</table>\n";
}

// Bars of each fold's return per bar: in sample (grey) beside out of
// sample (green when it gained, red when it lost).
std::string per_bar_chart(const WalkforwardResult& r) {
  // Both series share one scale, set by the largest absolute return per bar in either, so grey and
  // coloured bars can be compared by height across all folds.
  double top = 0.0;
  for (const FoldResult& f : r.folds) {
    for (auto v : {in_sample_return_per_bar(f), out_return_per_bar(f)}) {
      if (v && std::isfinite(*v)) top = std::max(top, std::abs(*v));
    }
  }
  // With every figure zero or missing, a scale of 1 avoids dividing 0 by 0 in `bar`.
  if (top == 0.0) top = 1.0;
  const double width = kWidth - kLeft - 10.0;
  // The zero line runs through the middle of the plot, at 10 + 240 / 2 = 130, which leaves 120
  // pixels each way for gains and losses.
  const double zero = kTop + kHeight / 2.0;
  // The plot is 900 - 70 - 10 = 820 pixels wide, so five folds get 164 each. The lower bound of 1
  // keeps a result without folds from dividing by zero.
  const double slot = width / static_cast<double>(std::max<std::size_t>(1, r.folds.size()));
  // The picture is 50 pixels taller than the plot, to hold the fold numbers and the axis name
  // below it.
  std::string svg = "<svg class=\"chart\" id=\"per-bar\" width=\"" + coord(kWidth) +
                    "\" height=\"" + coord(kHeight + 50.0) + "\" viewBox=\"0 0 " + coord(kWidth) +
                    " " + coord(kHeight + 50.0) + "\">\n";
  svg += "<line class=\"grid\" x1=\"" + coord(kLeft) + "\" y1=\"" + coord(zero) + "\" x2=\"" +
         coord(kLeft + width) + "\" y2=\"" + coord(zero) + "\"/>\n";
  svg += "<text x=\"4\" y=\"" + coord(kTop + 10.0) + "\">" + figure(top) + "</text>\n";
  svg += "<text x=\"4\" y=\"" + coord(zero + 4.0) + "\">0</text>\n";
  svg += "<text x=\"4\" y=\"" + coord(kTop + kHeight) + "\">" + figure(-top) + "</text>\n";
  // SVG's y grows downwards and a rect needs a height of zero or more, so a gain starts above the
  // zero line and a loss starts on it. With top 0.5, a value of 0.25 gives h = 60 and y = 70;
  // -0.25 gives h = 60 and y = 130.
  const auto bar = [&](double x, double w, std::optional<double> v, const char* fill) {
    if (!v || !std::isfinite(*v)) return std::string();
    const double h = std::abs(*v) / top * (kHeight / 2.0);
    const double y = *v >= 0 ? zero - h : zero;
    return "<rect x=\"" + coord(x) + "\" y=\"" + coord(y) + "\" width=\"" + coord(w) +
           "\" height=\"" + coord(h) + "\" fill=\"" + fill + "\"><title>" + figure(*v) +
           " % per bar</title></rect>\n";
  };
  for (std::size_t k = 0; k < r.folds.size(); ++k) {
    const FoldResult& f = r.folds[k];
    const double x = kLeft + slot * static_cast<double>(k);
    // A slot is a 10 % margin, two bars of 35 % each and 20 % left over. In a slot of 164 pixels
    // the grey bar starts at 16.4 and the second, 57.4 further on, at 73.8.
    const double w = slot * 0.35;
    svg += bar(x + slot * 0.1, w, in_sample_return_per_bar(f), "#9aa1ad");
    const auto out = out_return_per_bar(f);
    // A missing figure picks the green fill here, but `bar` then returns an empty string, so
    // nothing is drawn.
    svg += bar(x + slot * 0.1 + w, w, out, out && *out < 0 ? "#c0392b" : "#0b6b3a");
    svg += "<text x=\"" + coord(x + slot * 0.3) + "\" y=\"" + coord(kTop + kHeight + 16.0) + "\">" +
           std::to_string(f.fold.number) + "</text>\n";
  }
  svg += "<text class=\"axis-name\" x=\"" + coord(kLeft) + "\" y=\"" +
         coord(kTop + kHeight + 34.0) +
         "\">fold: return per bar (%) in sample (grey), out of sample (green, red)</text>\n";
  return svg + "</svg>\n";
}

// The stitched equity at the chart's pixel resolution: each pixel column's
// lowest and highest value, so no spike is lost; fold starts as grid lines.
std::string equity_chart(const WalkforwardResult& r) {
  const std::vector<double> equity = stitched_equity(r);
  // front() needs at least one value, so the stitched equity must not be empty.
  double low = equity.front(), high = equity.front();
  for (double e : equity) {
    if (!std::isfinite(e)) continue;
    low = std::min(low, e);
    high = std::max(high, e);
  }
  // A flat curve would make y_of divide by zero. With a range of 1 it is drawn along the bottom
  // edge of the plot.
  if (high == low) high = low + 1.0;
  const double width = kWidth - kLeft - 10.0;
  const std::size_t n = equity.size();
  // The first value lands on x = 70 and the last on 890. A single value would divide by n - 1 = 0,
  // hence the lower bound of 1.
  const auto x_of = [&](std::size_t k) {
    return kLeft +
           width * static_cast<double>(k) / static_cast<double>(std::max<std::size_t>(1, n - 1));
  };
  // Turned over because y grows downwards: `high` maps to 10 and `low` to 250.
  const auto y_of = [&](double e) { return kTop + kHeight * (high - e) / (high - low); };
  std::string svg = "<svg class=\"chart\" id=\"stitched-equity\" width=\"" + coord(kWidth) +
                    "\" height=\"" + coord(kHeight + 50.0) + "\" viewBox=\"0 0 " + coord(kWidth) +
                    " " + coord(kHeight + 50.0) + "\">\n";
  // `at` is a position in the stitched curve, not a bar number in the file: it adds up the test
  // lengths of the folds before. Three folds of 100 test bars put lines at 0, 100 and 200, while
  // the title gives the fold's own first bar. Folds without a choice advance it too.
  std::size_t at = 0;
  for (const FoldResult& f : r.folds) {
    svg += "<line class=\"grid\" x1=\"" + coord(x_of(at)) + "\" y1=\"" + coord(kTop) + "\" x2=\"" +
           coord(x_of(at)) + "\" y2=\"" + coord(kTop + kHeight) + "\"><title>fold " +
           std::to_string(f.fold.number) + " from bar " + std::to_string(f.fold.test.start) +
           "</title></line>\n";
    at += f.fold.test.end - f.fold.test.start;
  }
  svg += "<text x=\"4\" y=\"" + coord(kTop + 10.0) + "\">" + plain_number(std::round(high)) +
         "</text>\n<text x=\"4\" y=\"" + coord(kTop + kHeight) + "\">" +
         plain_number(std::round(low)) + "</text>\n";
  svg += "<polyline class=\"equity\" points=\"";
  // 820 columns for this width. Up to 1640 values are drawn one by one, since two points per
  // column would save nothing.
  const auto columns = static_cast<std::size_t>(width);
  if (n <= 2 * columns) {
    for (std::size_t k = 0; k < n; ++k) svg += coord(x_of(k)) + "," + coord(y_of(equity[k])) + " ";
  } else {
    for (std::size_t c = 0; c < columns; ++c) {
      // Integer arithmetic makes each column end where the next begins, so every value falls in
      // exactly one. With 8200 values column 3 covers [30, 40). This branch has more than two
      // values per column, so no range is empty and the iterators below can be dereferenced.
      const std::size_t first = n * c / columns;
      const std::size_t last = n * (c + 1) / columns;
      const auto [lo, hi] = std::minmax_element(equity.begin() + static_cast<std::ptrdiff_t>(first),
                                                equity.begin() + static_cast<std::ptrdiff_t>(last));
      // min and max compare the iterators, that is positions, not values. The two extremes are
      // thus drawn in bar order and the line never runs backwards: a low at 37 and a high at 32
      // give a = 32, b = 37.
      const std::size_t a = static_cast<std::size_t>(std::min(lo, hi) - equity.begin());
      const std::size_t b = static_cast<std::size_t>(std::max(lo, hi) - equity.begin());
      svg += coord(x_of(a)) + "," + coord(y_of(equity[a])) + " " + coord(x_of(b)) + "," +
             coord(y_of(equity[b])) + " ";
    }
  }
  // Each point was written with a space after it; the last one is dropped before the quote closes
  // the attribute.
  svg.pop_back();
  svg += "\"/>\n<text class=\"axis-name\" x=\"" + coord(kLeft) + "\" y=\"" +
         coord(kTop + kHeight + 30.0) +
         "\">stitched out-of-sample equity over the test bars, fold after fold</text>\n";
  return svg + "</svg>\n";
}

}  // namespace

std::string render_walkforward_report(const WalkforwardDocument& doc,
                                      const std::string& strategy_name, const Pairs& inputs) {
  const WalkforwardResult& r = doc.result;
  // The lookups here are dereferenced unchecked, so the document must hold "stitched" with its
  // "totalReturnPct", and "efficiency". Their values may be null.
  const canonical_json::Value& stitched = *doc.value.find("stitched");
  // Nothing (NaN) where the document writes null.
  const auto read = [](const canonical_json::Value& v) {
    return v.is_double() ? v.as_double() : std::nan("");
  };
  const double total_pct = read(*stitched.find("totalReturnPct"));
  const double efficiency = read(*doc.value.find("efficiency"));
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // The policy blocks every load and allows only inline styles, so the page has to stay
  // self-contained: a script, image or web font added later would not load.
  html +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'\">\n";
  html += "<title>Lorvic walk-forward report: " + html_escape(strategy_name) + "</title>\n<style>" +
          std::string(report_style()) + "</style>\n</head>\n<body>\n";
  html += "<h1>Lorvic walk-forward report: <span id=\"strategy-name\">" +
          html_escape(strategy_name) + "</span></h1>\n";
  html += "<p class=\"summary\">" + std::to_string(r.folds.size()) +
          " folds; stitched out-of-sample return <b id=\"stitched-return\">" +
          (std::isfinite(total_pct) ? two_decimals(total_pct) : std::string("–")) + "</b> % over " +
          std::to_string(r.stitched_returns.size()) +
          " test bars; walk-forward efficiency <b id=\"efficiency\">" + figure(efficiency) +
          "</b> (out-of-sample return per bar over in-sample return per bar).</p>\n";
  html += "<h2>Inputs</h2>\n" + pairs_html(inputs, "inputs");
  html += "<h2>Fingerprints (SHA-256)</h2>\n" +
          pairs_html({{"script (SHA-256)", r.inputs.script_sha256},
                      {"bars (fingerprint)", r.inputs.bars_fingerprint_sha256},
                      {"result (seal)", doc.seal}},
                     "fingerprints");
  html += "<h2>Folds: in sample against out of sample</h2>\n" + fold_table(r);
  html += "<h2>Return per bar by fold</h2>\n" + per_bar_chart(r);
  html += "<h2>Stitched out-of-sample equity</h2>\n" + equity_chart(r);
  // The ratios are computed from the stitched returns and are not annualised. The profit factor is
  // then replaced by the one stored in the result.
  ReturnStatistics s = return_statistics(r.stitched_returns);
  s.profit_factor = r.stitched_profit_factor;
  html += "<h2>Stitched out-of-sample statistics (per bar)</h2>\n" +
          pairs_html({{"returns", std::to_string(s.count)},
                      {"mean", figure(s.mean)},
                      {"standard deviation", figure(s.sd)},
                      {"Sharpe ratio", figure(s.sharpe)},
                      {"Sortino ratio", figure(s.sortino)},
                      {"skewness", figure(s.skewness)},
                      {"kurtosis", figure(s.kurtosis)},
                      {"profit factor", figure(s.profit_factor)}},
                     "analysis");
  html +=
      "<p>Each fold's test bars were never seen by its choice; the stitched curve is what "
      "trading each fold's choice on its test bars alone gave. Few trades per fold make every "
      "figure here noise; an efficiency is shown only where the in-sample return was "
      "positive.</p>\n";
  html += "</body>\n</html>\n";
  return html;
}

// No figure on the page is computed from the bars given: they serve only for the fingerprint and
// the bar count in the inputs table.
CommandResult walkforward_report(const ReportArgs& args, std::string_view text) {
  auto doc = read_walkforward_document(args.result_path, text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The seal is computed again from the parsed value and compared with the stored one. It comes
  // first because the checks below rely on hashes held in the same document.
  if (walkforward_seal(doc->value) != doc->seal) {
    return std::unexpected(args.result_path +
                           ": the seal does not match: the result was changed after its run");
  }
  auto script = load_script(args.script_path);
  if (!script) return std::unexpected(std::move(script.error()));
  const WalkforwardInputs& in = doc->result.inputs;
  // The hash is taken over the script's text, so even an edit that changes only a comment or a
  // space makes the script count as a different one.
  if (canonical_json::sha256_bytes(script->text) != in.script_sha256) {
    return std::unexpected(args.result_path + " was not made from " + args.script_path +
                           ": its scriptSha256 differs");
  }
  auto bars = read_fingerprinted_bars(args.bars_path, args.unordered, args.read, 1);
  if (!bars) return std::unexpected(std::move(bars.error()));
  if (bars->fingerprint != in.bars_fingerprint_sha256) {
    return std::unexpected(args.result_path + " was not made from " + args.bars_path +
                           ": its barsFingerprintSha256 differs");
  }
  // The fold shape is spelled as command-line options, for example "--train 500 --test 100 --step
  // 100 --anchored". Values stay unescaped here, since pairs_html escapes them.
  const Pairs inputs = {
      {"result", args.result_path},
      {"script", args.script_path},
      {"bars", args.bars_path + " (" + std::to_string(bars->bars.size()) + " bars)"},
      {"folds", "--train " + std::to_string(in.shape.train) + " --test " +
                    std::to_string(in.shape.test) + " --step " + std::to_string(in.shape.step) +
                    (in.shape.anchored ? " --anchored" : "")},
      {"candidates",
       std::to_string(in.universe) + ", chosen by " + std::string(objective_text(in.objective))},
      {"fee", plain_number(in.fee_bps) + " bp per side"}};
  const std::string html = render_walkforward_report(*doc, script->plan.name, inputs);
  if (auto written = write_text_file(args.output_path, html); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Read from the document, not computed again. A total that is not a double is printed as "null"
  // in the message, where the page shows a dash.
  const auto& total = *doc->value.find("stitched")->find("totalReturnPct");
  return "wrote " + args.output_path + ": " + std::to_string(doc->result.folds.size()) +
         " folds, stitched out-of-sample return " +
         (total.is_double() ? two_decimals(total.as_double()) : std::string("null")) + " %\n";
}

}  // namespace lorvic_author
