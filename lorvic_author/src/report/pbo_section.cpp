/*
 * Turns a PboResult into one HTML section: a summary paragraph, then two inline SVG charts joined
 * as strings. pbo_section supplies the wording and calls histogram and scatter, which read the
 * same list of choices. Both charts first scan that list for its value ranges, widen a range of
 * zero width so that no mapping divides by zero, and only then emit shapes. The range is settled
 * before svg_open because bars, points and labels are all placed from it.
 */
#include "pbo_section.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "lorvic_author/results_format.h"

namespace lorvic_author {
namespace {

constexpr double kWidth = 480.0;
constexpr double kHeight = 240.0;
constexpr double kMargin = 36.0;
constexpr int kBins = 24;

// An SVG coordinate, one decimal.
std::string at(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", v);
  return buffer;
}

// The share is a fraction, scaled here: 0.1234 becomes "12.3 %".
std::string percent(double share) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f %%", share * 100.0);
  return buffer;
}

std::string svg_open(const char* id, const char* label) {
  return std::string("<svg id=\"") + id + "\" role=\"img\" aria-label=\"" + label +
         "\" viewBox=\"0 0 " + at(kWidth) + " " + at(kHeight) + "\" width=\"" + at(kWidth) +
         "\" height=\"" + at(kHeight) + "\">\n";
}

std::string label(double x, double y, const std::string& text, const char* anchor = "middle") {
  return "<text class=\"axis-label\" x=\"" + at(x) + "\" y=\"" + at(y) + "\" text-anchor=\"" +
         anchor + "\">" + text + "</text>\n";
}

// The logits in kBins bins between their extremes; λ = 0 drawn as a line.
std::string histogram(const PboResult& pbo) {
  // Both extremes start at 0, so the range covers 0 even when the logits all have one sign, and
  // the λ = 0 line falls inside the plot.
  double lo = 0.0;
  double hi = 0.0;
  for (const PboChoice& c : pbo.choices) {
    lo = std::min(lo, c.logit);
    hi = std::max(hi, c.logit);
  }
  // With no choices, or with logits that are all 0, the range has no width; one unit keeps the
  // divisions below finite.
  if (hi - lo <= 0.0) hi = lo + 1.0;
  std::vector<int> counts(kBins, 0);
  for (const PboChoice& c : pbo.choices) {
    // Maps [lo, hi] onto 0..24 and cuts to a whole bin. With lo = -2 and hi = 4 a logit of 1 gives
    // 3 / 6 * 24 = bin 12; a logit equal to hi gives 24, one past the end, which the min puts into
    // bin 23.
    const int bin = std::min(kBins - 1, static_cast<int>((c.logit - lo) / (hi - lo) * kBins));
    ++counts[bin];
  }
  // At least 1, so that empty bins alone do not divide by zero; the fullest bin gets the full plot
  // height.
  const int most = std::max(1, *std::max_element(counts.begin(), counts.end()));
  const double plot_w = kWidth - 2 * kMargin;
  const double plot_h = kHeight - 2 * kMargin;
  std::string svg = svg_open("pbo-histogram", "histogram of the logits");
  for (int b = 0; b < kBins; ++b) {
    const double h = plot_h * counts[b] / most;
    const double x = kMargin + plot_w * b / kBins;
    // A bin is red only when its upper edge is at or below 0. With lo = -2 and hi = 4, bin 7 ends
    // at 0 and is red; a bin that straddles 0 stays green.
    const bool overfit = lo + (hi - lo) * (b + 1) / kBins <= 0.0;
    svg += "<rect fill=\"" + std::string(overfit ? "#c0392b" : "#2e8b57") + "\" x=\"" + at(x) +
           "\" y=\"" + at(kMargin + plot_h - h) + "\" width=\"" + at(plot_w / kBins - 1.0) +
           "\" height=\"" + at(h) + "\"><title>" + std::to_string(counts[b]) +
           " choices</title></rect>\n";
  }
  const double zero = kMargin + plot_w * (0.0 - lo) / (hi - lo);
  svg += "<line class=\"axis\" x1=\"" + at(zero) + "\" y1=\"" + at(kMargin) + "\" x2=\"" +
         at(zero) + "\" y2=\"" + at(kMargin + plot_h) + "\" stroke=\"black\"/>\n";
  svg += label(kMargin, kHeight - 12, plain_number(lo), "start");
  svg += label(zero, kHeight - 12, "λ = 0");
  svg += label(kWidth - kMargin, kHeight - 12, plain_number(hi), "end");
  svg += "</svg>\n";
  return svg;
}

// One point per choice with both ratios: in-sample across, out-of-sample up.
std::string scatter(const PboResult& pbo) {
  double x0 = 0.0, x1 = 0.0, y0 = 0.0, y1 = 0.0;
  bool any = false;
  for (const PboChoice& c : pbo.choices) {
    // A choice lacking either ratio has no place on the plane; the drawing loop below must skip by
    // the same test, or points would fall outside the range measured here.
    if (!c.in_sample || !c.out_of_sample) continue;
    if (!any) {
      x0 = x1 = *c.in_sample;
      y0 = y1 = *c.out_of_sample;
      any = true;
    }
    x0 = std::min(x0, *c.in_sample);
    x1 = std::max(x1, *c.in_sample);
    // The y range also takes in 0, because the horizontal axis is drawn at py(0.0); the x range
    // keeps to the data.
    y0 = std::min({y0, *c.out_of_sample, 0.0});
    y1 = std::max({y1, *c.out_of_sample, 0.0});
  }
  if (!any) return "<p>No choice has both Sharpe ratios of its best.</p>\n";
  if (x1 - x0 <= 0.0) x1 = x0 + 1.0;
  if (y1 - y0 <= 0.0) y1 = y0 + 1.0;
  const double plot_w = kWidth - 2 * kMargin;
  const double plot_h = kHeight - 2 * kMargin;
  const auto px = [&](double x) { return kMargin + plot_w * (x - x0) / (x1 - x0); };
  // SVG's y grows downwards, so the value is measured from y1: the highest ratio lands on the top
  // margin.
  const auto py = [&](double y) { return kMargin + plot_h * (y1 - y) / (y1 - y0); };
  std::string svg = svg_open("pbo-scatter", "in-sample against out-of-sample Sharpe ratio");
  svg += "<line class=\"axis\" x1=\"" + at(kMargin) + "\" y1=\"" + at(py(0.0)) + "\" x2=\"" +
         at(kWidth - kMargin) + "\" y2=\"" + at(py(0.0)) + "\" stroke=\"black\"/>\n";
  for (const PboChoice& c : pbo.choices) {
    if (!c.in_sample || !c.out_of_sample) continue;
    svg += "<circle cx=\"" + at(px(*c.in_sample)) + "\" cy=\"" + at(py(*c.out_of_sample)) +
           "\" r=\"2\" fill-opacity=\"0.4\"/>\n";
  }
  svg += label(
      kWidth / 2, kHeight - 12,
      "in-sample Sharpe ratio per bar (" + plain_number(x0) + " to " + plain_number(x1) + ")");
  svg += label(kMargin, 14, "out-of-sample (" + plain_number(y0) + " to " + plain_number(y1) + ")",
               "start");
  svg += "</svg>\n";
  return svg;
}

}  // namespace

std::string pbo_section(const PboResult& pbo) {
  std::string html = "<h2>Probability of backtest overfitting</h2>\n";
  // The sentence about the slope appears only when a slope exists, and a median logit of exactly 0
  // takes the "not above 0" wording.
  html += "<p id=\"pbo-summary\">Over the " + std::to_string(pbo.choices.size()) +
          " ways to pick half of the " + std::to_string(pbo.blocks) +
          " blocks of bars as the search's, the candidate that was best on them fell in the "
          "lower half of all candidates on the other half in <b id=\"pbo\">" +
          percent(pbo.pbo) +
          "</b> of them: that is the probability that choosing the best in sample picks one "
          "that does no better than the median out of sample (about 50 % for pure luck, near "
          "0 for a real edge). The median logit λ = ln(ω / (1 − ω)) of its out-of-sample rank is " +
          plain_number(pbo.median_logit) +
          (pbo.median_logit > 0.0 ? " (above 0: the best usually stays above the median); "
                                  : " (not above 0: the best usually falls to the median or "
                                    "below); ") +
          percent(pbo.loss_share) +
          " of the choices' best lost out of sample (a Sharpe ratio "
          "below 0)" +
          (pbo.slope ? "; out-of-sample Sharpe ratio rose by " + plain_number(*pbo.slope) +
                           " per unit of in-sample Sharpe ratio"
                     : std::string()) +
          ".</p>\n";
  html += "<h3>Logits of the out-of-sample rank of the in-sample best</h3>\n" + histogram(pbo);
  html += "<h3>In-sample against out-of-sample Sharpe ratio of the in-sample best</h3>\n" +
          scatter(pbo);
  return html;
}

}  // namespace lorvic_author
