/*
 * Builds a run report as a single HTML page with inline CSS, inline SVG charts, tables and a data:
 * URL download. render_report checks the candidates and axes, settles which candidate is the best,
 * then appends the sections in page order; the section functions read the ReportInput and return
 * strings. bar_times decides whether a curve has usable times, and curve_charts, x_ticks and
 * monthly_returns follow that answer. The charts settle their geometry first (HeatmapLayout, or
 * Panel with its YAxis) and then place shapes through it, so ranges and margins must be known
 * before anything is drawn.
 */
#include "lorvic_author/report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <span>
#include <tuple>

#include "lorvic_cuda_engine/selection.h"

namespace lorvic_author {
namespace {

// Cells with this score are drawn grey as "no trades" and stay out of the colour range; counted
// in, a single one would stretch the range down to -10000 and press the real scores together at
// the green end. The comparisons use ==, so a score has to carry exactly this value to be
// recognised.
constexpr double kNoTradeScore = -10000.0;
// Shared by the top table, its heading and the ranked holdout table, so that they change together.
constexpr std::size_t kTopRows = 20;

// Coordinates in SVG user units, two decimals.
std::string coord(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

// A character of an 11 px label, a little over DejaVu Sans' digit width, so
// that an estimated label is never narrower than the drawn one.
constexpr double kCharWidth = 7.0;
// Estimates drawn width without a font, for the margins, the overlap tests and the edge tests made
// while the SVG is written.
double label_width(std::string_view text) {
  // Multi-byte UTF-8 sequences count once.
  const auto chars = std::count_if(text.begin(), text.end(), [](char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so only the first byte of each character
    // counts: "→" is three bytes but 7 units wide.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  return kCharWidth * static_cast<double>(chars);
}

// The leading space lets calls be chained straight after a tag name. The value is written as it
// is, so free text must go through html_escape before it comes here.
std::string attr(std::string_view name, const std::string& value) {
  return " " + std::string(name) + "=\"" + value + "\"";
}

// Red through yellow to green for t in [0, 1].
std::string ramp_colour(double t) {
  constexpr std::array<std::array<double, 3>, 3> kStops = {
      {{215, 48, 39}, {254, 224, 139}, {26, 152, 80}}};
  // The clamp keeps each channel within 0..255 and so two hex digits wide; "#", six digits and the
  // terminator fill the 8 byte buffer exactly.
  t = std::clamp(t, 0.0, 1.0);
  const std::size_t seg = t < 0.5 ? 0 : 1;
  // Position inside the chosen half, again from 0 to 1. For t = 0.75 the second half is used with
  // u = 0.5: red 254 to 26 gives 140, green 224 to 152 gives 188, blue 139 to 80 gives 110, so the
  // colour is #8cbc6e.
  const double u = t < 0.5 ? t * 2 : (t - 0.5) * 2;
  char buffer[8];
  const auto channel = [&](std::size_t c) {
    return static_cast<int>(
        std::lround(kStops[seg][c] + (kStops[seg + 1][c] - kStops[seg][c]) * u));
  };
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", channel(0), channel(1), channel(2));
  return buffer;
}

// A linear search in which the first entry of that name wins. The empty optional keeps a missing
// parameter apart from one whose value is 0.
std::optional<double> param_value(const ResultRow& row, const std::string& name) {
  for (const auto& [n, v] : row.params)
    if (n == name) return v;
  return std::nullopt;
}

bool has_param(const std::vector<ResultRow>& rows, const std::string& name) {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const ResultRow& r) { return param_value(r, name).has_value(); });
}

// The distinct values of a parameter, ascending.
std::vector<double> axis_values(const std::vector<ResultRow>& rows, const std::string& name) {
  std::vector<double> out;
  for (const ResultRow& r : rows) {
    // NaN has no place in the order std::sort needs, and std::unique would never merge it.
    // best_per_cell skips NaN too, so the candidates it keeps have their value in this list.
    if (auto v = param_value(r, name); v && !std::isnan(*v)) out.push_back(*v);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Gives plain text such as "fast=5, slow=20"; the caller escapes it.
std::string params_text(const ResultRow& row) {
  std::string out;
  for (const auto& [name, value] : row.params) {
    if (!out.empty()) out += ", ";
    out += name + "=" + plain_number(value);
  }
  return out;
}

// The heatmap's cells: by (column, row), the candidate with the best score
// of the cell.
using Cells = std::map<std::pair<std::size_t, std::size_t>, const ResultRow*>;

// Where the heatmap is drawn: the axis values, the cell size and the
// corners.
struct HeatmapLayout {
  std::vector<double> xs;
  std::vector<double> ys;
  // left and top are fixed margins, left being the room for the y labels. heatmap() fills in the
  // others in order, since the height depends on the cell size and the legend's place on the
  // height.
  double cell = 0, left = 70, top = 10, width = 0, height = 0, legend_top = 0;
};

// The map points into in.candidates, so that vector must stay alive and unchanged while the cells
// are used. The layout's axis values must come from the same candidates.
Cells best_per_cell(const ReportInput& in, const HeatmapLayout& at) {
  const std::vector<double>& xs = at.xs;
  const std::vector<double>& ys = at.ys;
  // The best score of each cell, and the candidate holding it.
  Cells cells;
  for (const ResultRow& r : in.candidates) {
    const auto x = param_value(r, in.x_param);
    // Without a y parameter the candidates all share y = 0, which matches the single 0.0 row that
    // heatmap() sets up.
    const auto y = in.y_param.empty() ? std::optional<double>(0.0) : param_value(r, in.y_param);
    if (!x || !y || std::isnan(*x) || std::isnan(*y)) continue;
    // The values were collected from these same candidates, so lower_bound lands on the equal
    // entry and its position is the column or row number.
    const std::size_t cx = std::lower_bound(xs.begin(), xs.end(), *x) - xs.begin();
    const std::size_t cy = std::lower_bound(ys.begin(), ys.end(), *y) - ys.begin();
    // operator[] creates a null pointer for a new cell; the reference lets the choice below fill
    // or replace it in place.
    const ResultRow*& held = cells[{cx, cy}];
    // A tie keeps the earlier candidate. NaN loses every > comparison, in either direction, so the
    // last clause is what lets a real score replace a NaN that reached the cell first.
    if (!held || r.score > held->score || (std::isnan(held->score) && !std::isnan(r.score))) {
      held = &r;
    }
  }
  return cells;
}

// The lowest and highest score of the cells that have one ([inf, -inf]
// when none has).
std::pair<double, double> score_span(const Cells& cells) {
  // The inverted start survives when no cell has a usable score; legend() recognises that by lo
  // not being finite.
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& [key, r] : cells) {
    if (std::isfinite(r->score) && r->score != kNoTradeScore) {
      lo = std::min(lo, r->score);
      hi = std::max(hi, r->score);
    }
  }
  return {lo, hi};
}

// The cells with their colours, titles and labels.
std::string cell_rects(const ReportInput& in, const HeatmapLayout& at, const Cells& cells,
                       double lo, double hi) {
  const std::vector<double>& xs = at.xs;
  const std::vector<double>& ys = at.ys;
  const double cell = at.cell, left = at.left, top = at.top, height = at.height;
  std::string svg;
  for (std::size_t cy = 0; cy < ys.size(); ++cy) {
    for (std::size_t cx = 0; cx < xs.size(); ++cx) {
      // Row 0 at the bottom, so the y axis rises.
      const double px = left + cell * static_cast<double>(cx);
      // A rect's y is its upper edge, hence cy + 1. With top 10, three rows and cells of 40, row 0
      // starts at 130 - 40 = 90 and row 2 at 10.
      const double py = top + height - cell * static_cast<double>(cy + 1);
      const auto found = cells.find({cx, cy});
      std::string fill = "#ffffff";
      std::string title = html_escape(in.x_param) + "=" + plain_number(xs[cx]);
      if (!in.y_param.empty()) title += ", " + html_escape(in.y_param) + "=" + plain_number(ys[cy]);
      if (found == cells.end()) {
        title += ": no candidate";
      } else {
        const ResultRow& r = *found->second;
        if (r.score == kNoTradeScore || !std::isfinite(r.score)) {
          fill = "#b8b8b8";
        } else {
          // When the scored cells share one score the span is 0; they are then drawn at the green
          // end instead of dividing by zero.
          fill = ramp_colour(hi > lo ? (r.score - lo) / (hi - lo) : 1.0);
        }
        title += ": best score " + plain_number(r.score) + " (candidate " +
                 std::to_string(r.index) + ")";
      }
      svg += "<rect class=\"cell\"" + attr("x", coord(px)) + attr("y", coord(py)) +
             attr("width", coord(cell)) + attr("height", coord(cell)) + attr("fill", fill) +
             "><title>" + title + "</title></rect>\n";
      char label[32];
      // The order of the tests matters: snprintf fills the label before label_width reads it.
      // Widths are estimated for 11 px text but cell labels are 10 px, hence 10 / 11. "12.3" needs
      // 28 * 10 / 11, about 25.5, so it shows only in cells of at least about 29.5 units.
      if (found != cells.end() && std::isfinite(found->second->score) &&
          found->second->score != kNoTradeScore &&
          std::snprintf(label, sizeof label, "%.1f", found->second->score) > 0 &&
          label_width(label) * 10 / 11 <= cell - 4) {
        svg += "<text class=\"cell-label\"" + attr("x", coord(px + cell / 2)) +
               attr("y", coord(py + cell / 2 + 4)) + ">" + label + "</text>\n";
      }
    }
  }
  return svg;
}

// The values along the axes and their names.
std::string axis_ticks(const ReportInput& in, const HeatmapLayout& at) {
  const std::vector<double>& xs = at.xs;
  const std::vector<double>& ys = at.ys;
  const double cell = at.cell, left = at.left, top = at.top, width = at.width, height = at.height;
  std::string svg;
  // Axis ticks: every value while they fit, else every k-th.
  const std::size_t x_step =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(30.0 / cell)));
  // x labels get at least 30 units each: a cell of 44 labels every column, a cell of 6 every
  // fifth.
  for (std::size_t cx = 0; cx < xs.size(); cx += x_step) {
    svg += "<text class=\"tick\"" +
           attr("x", coord(left + cell * (static_cast<double>(cx) + 0.5))) +
           attr("y", coord(top + height + 16)) + " text-anchor=\"middle\">" + plain_number(xs[cx]) +
           "</text>\n";
  }
  // The labels of the y axis are stacked, so they need only the height of a line, 14 units: cells
  // of 6 label every third row.
  const std::size_t y_step =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(14.0 / cell)));
  // Without a y parameter the only row holds the placeholder 0.0, which must not be shown as a
  // value.
  if (!in.y_param.empty()) {
    for (std::size_t cy = 0; cy < ys.size(); cy += y_step) {
      svg += "<text class=\"tick\"" + attr("x", coord(left - 6)) +
             attr("y", coord(top + height - cell * (static_cast<double>(cy) + 0.5) + 4)) +
             " text-anchor=\"end\">" + plain_number(ys[cy]) + "</text>\n";
    }
    // The name is turned about its own anchor point, so the two numbers in rotate() must equal the
    // x and y given to the text.
    svg += "<text class=\"axis-name\"" + attr("x", "14") + attr("y", coord(top + height / 2)) +
           " text-anchor=\"middle\"" +
           attr("transform", "rotate(-90 14 " + coord(top + height / 2) + ")") + ">" +
           html_escape(in.y_param) + "</text>\n";
  }
  svg += "<text class=\"axis-name\"" + attr("x", coord(left + width / 2)) +
         attr("y", coord(top + height + 36)) + " text-anchor=\"middle\">" +
         html_escape(in.x_param) + "</text>\n";
  return svg;
}

std::string legend(const HeatmapLayout& at, double lo, double hi) {
  const double left = at.left, legend_top = at.legend_top;
  std::string svg;
  // Legend: the score ramp, and the two cell kinds that have no score.
  svg += "<defs><linearGradient id=\"ramp\" x1=\"0\" x2=\"1\" y1=\"0\" y2=\"0\">";
  // The browser blends linearly between stops, and ramp_colour bends at 0.5. The five stops
  // include 0.5, so the legend shows the same colours as the cells.
  for (int k = 0; k <= 4; ++k) {
    svg += "<stop offset=\"" + coord(k / 4.0) + "\" stop-color=\"" + ramp_colour(k / 4.0) + "\"/>";
  }
  svg += "</linearGradient></defs>\n";
  // The fill refers to the gradient by its id, so "ramp" has to match the definition above and
  // stay unique in the page.
  svg += "<rect" + attr("x", coord(left)) + attr("y", coord(legend_top)) +
         " width=\"200\" height=\"12\" fill=\"url(#ramp)\"/>\n";
  // score_span returns an infinite lo when no cell had a score; both ends of the legend then read
  // "-".
  const bool scored = std::isfinite(lo);
  svg += "<text class=\"tick\"" + attr("x", coord(left)) + attr("y", coord(legend_top + 26)) + ">" +
         (scored ? plain_number(lo) : std::string("-")) + "</text>\n";
  svg += "<text class=\"tick\"" + attr("x", coord(left + 200)) + attr("y", coord(legend_top + 26)) +
         " text-anchor=\"end\">" + (scored ? plain_number(hi) : std::string("-")) + "</text>\n";
  svg += "<text class=\"tick\"" + attr("x", coord(left + 100)) + attr("y", coord(legend_top - 4)) +
         " text-anchor=\"middle\">best score in the cell</text>\n";
  svg += "<rect" + attr("x", coord(left + 230)) + attr("y", coord(legend_top)) +
         " width=\"12\" height=\"12\" fill=\"#b8b8b8\"/><text class=\"tick\"" +
         attr("x", coord(left + 246)) + attr("y", coord(legend_top + 10)) + ">no trades</text>\n";
  svg += "<rect" + attr("x", coord(left + 330)) + attr("y", coord(legend_top)) +
         " width=\"12\" height=\"12\" fill=\"#ffffff\" stroke=\"#999\"/><text class=\"tick\"" +
         attr("x", coord(left + 346)) + attr("y", coord(legend_top + 10)) +
         ">no candidate</text>\n";
  return svg;
}

// Fixes the layout first, then picks the best candidate of each cell, then measures the score
// span. cell_rects and legend get the same lo and hi, which keeps the legend true to the colours.
std::string heatmap(const ReportInput& in) {
  HeatmapLayout at;
  at.xs = axis_values(in.candidates, in.x_param);
  at.ys = in.y_param.empty() ? std::vector<double>{0.0} : axis_values(in.candidates, in.y_param);
  // The longer axis shares 640 units: 20 values give cells of 32. Up to 14 values stay at the
  // limit of 44, and from 107 values on cells stop shrinking at 6 and the chart grows instead.
  at.cell =
      std::clamp(640.0 / static_cast<double>(std::max(at.xs.size(), at.ys.size())), 6.0, 44.0);
  at.width = at.cell * static_cast<double>(at.xs.size());
  at.height = at.cell * static_cast<double>(at.ys.size());
  // The 58 units below the cells hold the tick labels (16 down), the axis name (36 down) and the
  // legend's title (54 down).
  at.legend_top = at.top + at.height + 58;
  // The legend needs the minimum of 520 even for a small grid: its last text starts at 70 + 346 =
  // 416 and "no candidate" takes about 84 more.
  const double total_w = std::max(at.left + at.width + 20, 520.0);
  const double total_h = at.legend_top + 46;
  const Cells cells = best_per_cell(in, at);
  const auto [lo, hi] = score_span(cells);
  std::string svg = "<svg class=\"chart\" role=\"img\"" + attr("width", coord(total_w)) +
                    attr("height", coord(total_h)) +
                    attr("viewBox", "0 0 " + coord(total_w) + " " + coord(total_h)) +
                    " aria-label=\"quality score heatmap\">\n";
  svg += cell_rects(in, at, cells, lo, hi);
  svg += axis_ticks(in, at);
  svg += legend(at, lo, hi);
  svg += "</svg>\n";
  return svg;
}

// ---- the per-bar charts

// The charts' frame: every panel shares the left margin (as wide as the
// longest y label needs) and so the bar-to-x mapping.
constexpr double kChartWidth = 900;
constexpr double kRightMargin = 24;
// Up to this many trades each get an entry and an exit marker with its
// details; more are drawn as a strip of ticks, one per pixel column.
constexpr std::size_t kMarkerTrades = 300;
// A limit on the span divided by the step, not on the labels themselves: a span of exactly seven
// steps can hold eight ticks, one at each end.
constexpr int kMaxTimeTicks = 7;

// A y axis over round values: about four steps of 1, 2 or 5 times a power
// of ten, the range widened to whole steps.
struct YAxis {
  double lo = 0, hi = 1, step = 1;
  int decimals = 0;
  std::string unit;

  // Each tick is computed from k instead of by repeated addition, so rounding errors do not pile
  // up. The small allowance keeps the top tick when lo + step * k comes out a hair above hi.
  std::vector<double> ticks() const {
    std::vector<double> out;
    for (int k = 0; lo + step * k <= hi + step * 1e-9; ++k) out.push_back(lo + step * k);
    return out;
  }
  // The unit is part of the text, so widest_label counts it when the margin is sized.
  std::string label(double v) const {
    if (std::abs(v) < step * 1e-9) v = 0.0;  // no "-0.00"
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    return buffer + unit;
  }
  // Measures the labels as they will be printed, so that curve_charts and scatter_chart can size
  // the left margin before drawing.
  double widest_label() const {
    double w = 0;
    for (double v : ticks()) w = std::max(w, label_width(label(v)));
    return w;
  }
};

// The finite values' range; a flat or empty series gets one unit either side.
std::pair<double, double> bounds(std::initializer_list<const std::vector<double>*> series) {
  double lo = INFINITY, hi = -INFINITY;
  for (const std::vector<double>* values : series) {
    for (double v : *values) {
      if (!std::isfinite(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // lo is still infinite only when no finite value was seen; the result is then -1 to 1, the same
  // widening a flat series at 0 gets.
  if (!std::isfinite(lo)) lo = hi = 0;
  if (hi == lo) return {lo - 1, hi + 1};
  return {lo, hi};
}

// Needs a range with hi > lo, since the logarithm of a zero step is not finite. bounds() widens
// flat series for this reason, and the drawdown range is made to reach at least from -1 to 0.
YAxis round_axis(std::pair<double, double> range, std::string unit) {
  const auto [lo, hi] = range;
  const double raw = (hi - lo) / 4.0;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double norm = raw / magnitude;
  YAxis a;
  // Rounds a quarter of the range up to a round step. For 9 to 103 raw is 23.5, magnitude 10 and
  // norm 2.35, so the step is 50 and the axis runs from 0 to 150.
  a.step = (norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 5 ? 5 : 10) * magnitude;
  a.lo = std::floor(lo / a.step) * a.step;
  a.hi = std::ceil(hi / a.step) * a.step;
  if (a.hi <= a.lo) a.hi = a.lo + a.step;
  // As many decimals as the step's leading digit needs: 0.05 has a logarithm of about -1.3,
  // floored to -2, so two decimals; 20 needs none. The 1e-9 stops a power of ten whose logarithm
  // lands just below a whole number from getting a digit too many.
  a.decimals = std::max(0, -static_cast<int>(std::floor(std::log10(a.step) + 1e-9)));
  a.unit = std::move(unit);
  return a;
}

// One panel of the bar charts: x by bar index, y on its axis.
struct Panel {
  // left and width are defaults that curve_charts replaces. bars must equal the length of the
  // series drawn, because x() spreads exactly that many bars over the width.
  double top = 0, height = 0, left = 70, width = 810;
  YAxis axis;
  std::size_t bars = 1;
  // The first bar sits on the left edge and the last on the right edge. A single bar has no
  // spacing to divide by and stays on the left.
  double x(std::size_t i) const {
    return left + (bars > 1 ? width * static_cast<double>(i) / static_cast<double>(bars - 1) : 0.0);
  }
  // Turned over because SVG's y grows downwards: axis.lo falls on the bottom edge and axis.hi on
  // the top. It relies on round_axis having left hi above lo.
  double y(double v) const { return top + height - (v - axis.lo) / (axis.hi - axis.lo) * height; }
  double bottom() const { return top + height; }
  // Never 0, so that columns() - 1 in column() cannot wrap around.
  std::size_t columns() const { return std::max<std::size_t>(1, static_cast<std::size_t>(width)); }
  // The pixel column bar i falls in.
  std::size_t column(std::size_t i) const {
    // The last bar lies exactly at the full width: 810 units have columns 0 to 809, and its offset
    // of 810 is capped to 809. Arrays sized by columns() can therefore be indexed with the result.
    return std::min(columns() - 1, static_cast<std::size_t>(std::max(0.0, x(i) - left)));
  }
};

// The points of a line worth drawing: every one while there are at most two
// per pixel column; else the lowest and highest of each column, in bar
// order, and the first and last bar, so that every peak and trough shows.
std::vector<std::size_t> drawn_points(const std::vector<double>& values, const Panel& p) {
  const std::size_t n = values.size();
  std::vector<std::size_t> out;
  if (n <= 2 * p.columns()) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  // The first finite value of a column sets both lo and hi, so they are either both none or both
  // real positions, and the min and max below never mix the two.
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  out.push_back(0);
  for (std::size_t i = 0; i < n;) {
    const std::size_t c = p.column(i);
    std::size_t lo = none, hi = none, j = i;
    // Bars of one column are adjacent because column() never falls as the bar number grows; one
    // pass over the values is enough.
    for (; j < n && p.column(j) == c; ++j) {
      if (!std::isfinite(values[j])) continue;
      if (lo == none || values[j] < values[lo]) lo = j;
      if (hi == none || values[j] > values[hi]) hi = j;
    }
    // Taking the smaller position first keeps the points in bar order, so the line never runs
    // backwards. Comparing with out.back() drops the repeat when lo and hi are the same bar or
    // when bar 0 is already in.
    for (const std::size_t k : {std::min(lo, hi), std::max(lo, hi)}) {
      if (k != none && k != out.back()) out.push_back(k);
    }
    i = j;
  }
  if (out.back() != n - 1) out.push_back(n - 1);
  return out;
}

// Values that are not finite are left out, and the line joins the finite neighbours straight
// across the gap. cls is the CSS class that gives the line its colour.
std::string polyline(const Panel& p, const std::vector<double>& values, const std::string& cls) {
  std::string points;
  for (const std::size_t i : drawn_points(values, p)) {
    if (!std::isfinite(values[i])) continue;
    if (!points.empty()) points += ' ';
    points += coord(p.x(i)) + "," + coord(p.y(values[i]));
  }
  return "<polyline class=\"" + cls + "\" points=\"" + points + "\"/>\n";
}

// Writes labels and grid lines from the same tick values. The 4 units added to the label's y bring
// the text's middle, not its baseline, level with the line.
std::string y_ticks(const Panel& p) {
  std::string out;
  for (const double v : p.axis.ticks()) {
    out += "<text class=\"tick\"" + attr("x", coord(p.left - 6)) + attr("y", coord(p.y(v) + 4)) +
           " text-anchor=\"end\">" + p.axis.label(v) + "</text>\n";
    out += "<line class=\"grid\"" + attr("x1", coord(p.left)) +
           attr("x2", coord(p.left + p.width)) + attr("y1", coord(p.y(v))) +
           attr("y2", coord(p.y(v))) + "/>\n";
  }
  return out;
}

// ---- time

// A UTC calendar date and time of day.
struct Civil {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;
  int hour = 0, minute = 0, second = 0;
};

// Division rounding towards minus infinity, for times before 1970: -1 / 86400 gives -1, the day
// before the epoch, where plain integer division gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Takes seconds in the range datable() accepts, so that the day count fits an int. For -1 the day
// is -1 and the rest 86399, which reads 1969-12-31 23:59:59.
Civil civil(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t rest = seconds - days * 86400;
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{static_cast<int>(days)}}};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(rest / 3600),
          static_cast<int>(rest / 60 % 60),
          static_cast<int>(rest % 60)};
}

// The first second of month `m` counted from year 0 (year * 12 + month - 1).
std::int64_t month_start(std::int64_t m) {
  // Undoes month_of: 24290 divides by 12 to year 2024 with 2 left over, so the month is 3, March
  // 2024. The floor division keeps the remainder within 0..11, as the month needs.
  const std::chrono::year_month_day ymd{
      std::chrono::year{static_cast<int>(floor_div(m, 12))},
      std::chrono::month{static_cast<unsigned>(m - floor_div(m, 12) * 12 + 1)},
      std::chrono::day{1}};
  return static_cast<std::int64_t>(std::chrono::sys_days{ymd}.time_since_epoch().count()) * 86400;
}

// Numbers months without gaps, so two bars share a month when the numbers are equal and stepping
// past December needs no special case. March 2024 is 2024 * 12 + 2 = 24290.
std::int64_t month_of(const Civil& c) { return std::int64_t{c.year} * 12 + c.month - 1; }

std::string date_text(const Civil& c) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buffer;
}

// A time shown as a date: within the years 1 to 9999.
bool datable(const std::optional<lorvic::Instant>& t) {
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  return t && t->seconds >= kFirst && t->seconds <= kLast;
}

// The bars' times when every bar has one, datable and in order; else
// nothing (the charts then count bars).
std::optional<std::vector<lorvic::Instant>> bar_times(std::span<const ReportPoint> curve) {
  std::vector<lorvic::Instant> out;
  out.reserve(curve.size());
  for (const ReportPoint& p : curve) {
    // One bar without a usable time drops the times of the whole curve, since the axis and the
    // monthly table need a time at every position.
    if (!datable(p.time)) return std::nullopt;
    // Equal neighbouring times are accepted. Falling ones are not: x_ticks searches the list by
    // bisection and monthly_returns expects each month as one run.
    if (!out.empty() && *p.time < out.back()) return std::nullopt;
    out.push_back(*p.time);
  }
  // A returned list is therefore never empty and has one entry per bar; callers use front(),
  // back() and bar positions on the strength of this.
  if (out.empty()) return std::nullopt;
  return out;
}

// A labelled place on the time axis: the first bar at or after a round
// time, and the date under a time of day where the day changes.
struct Tick {
  std::size_t bar = 0;
  std::string label;
  std::string date;
};

// A tick step: fixed seconds, or calendar months.
struct TimeStep {
  // Just one of the two fields is set in each table entry, and months is tested first.
  std::int64_t seconds = 0;
  int months = 0;
  double approx_seconds() const {
    // 30.44 days is the average length of a month. It only helps to choose a step; the ticks
    // themselves come from the calendar.
    return months ? months * 30.44 * 86400.0 : static_cast<double>(seconds);
  }
};
constexpr std::int64_t kMinute = 60, kHour = 3600, kDay = 86400;
// Must stay sorted from short to long, because x_ticks takes the first step that fits. The entry
// of seven days is also recognised by its value in round_times.
constexpr TimeStep kTimeSteps[] = {
    {1, 0},       {5, 0},           {15, 0},           {30, 0},
    {kMinute, 0}, {5 * kMinute, 0}, {15 * kMinute, 0}, {30 * kMinute, 0},
    {kHour, 0},   {3 * kHour, 0},   {6 * kHour, 0},    {12 * kHour, 0},
    {kDay, 0},    {2 * kDay, 0},    {7 * kDay, 0},     {0, 1},
    {0, 3},       {0, 6},           {0, 12},           {0, 24},
    {0, 60},      {0, 120},         {0, 240},          {0, 600},
    {0, 1200},    {0, 6000}};

// Shows only what changes from tick to tick: a step of years prints "2024", of months "2024-03",
// of days the full date, and shorter steps a time of day, with seconds only for steps under a
// minute.
std::string tick_label(const TimeStep& step, const Civil& c) {
  char buffer[48];
  if (step.months >= 12) {
    std::snprintf(buffer, sizeof buffer, "%04d", c.year);
  } else if (step.months > 0) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d", c.year, c.month);
  } else if (step.seconds >= kDay) {
    return date_text(c);
  } else if (step.seconds >= kMinute) {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", c.hour, c.minute);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  }
  return buffer;
}

// Round times from the first bar's to the last's, at most about
// kMaxTimeTicks of them: seconds since the epoch in whole steps, weeks from
// Mondays, months and years from the calendar's.
std::vector<std::int64_t> round_times(const TimeStep& step, lorvic::Instant first,
                                      lorvic::Instant last) {
  std::vector<std::int64_t> out;
  const auto add_from = [&](std::int64_t t) {
    // Rounding up works on whole seconds or whole months, so the first result can still lie before
    // the first bar; this test drops it.
    if (lorvic::Instant{t, 0} >= first && t <= last.seconds) out.push_back(t);
  };
  if (step.months) {
    std::int64_t m = month_of(civil(first.seconds));
    // Rounds up to a multiple of the step, which lines quarters up with January. February 2024 is
    // 24289; plus 2 and cut to a multiple of 3 gives 24291, April 2024. A first bar on 15 January
    // yields January itself, which add_from then drops as too early.
    m = floor_div(m + step.months - 1, step.months) * step.months;
    for (; month_start(m) <= last.seconds; m += step.months) add_from(month_start(m));
  } else {
    // Day 0 of the epoch was a Thursday, so plain multiples of seven days would fall on Thursdays;
    // the shift of four days moves them to Mondays. The other steps need no shift.
    const std::int64_t offset = step.seconds == 7 * kDay ? 4 * kDay : 0;  // 1970-01-05, a Monday
    std::int64_t t =
        floor_div(first.seconds - offset + step.seconds - 1, step.seconds) * step.seconds + offset;
    for (; t <= last.seconds; t += step.seconds) add_from(t);
  }
  return out;
}

// Ticks of the shared x axis: round times where the bars have times, else
// round bar counts; a tick too close to the one before it is left out.
std::vector<Tick> x_ticks(std::span<const ReportPoint> curve,
                          const std::optional<std::vector<lorvic::Instant>>& times,
                          const Panel& p) {
  std::vector<Tick> candidates;
  const std::size_t n = curve.size();
  // Bars that all carry one time leave no span to divide, so they are labelled by bar count, like
  // bars without times.
  if (times && times->back() > times->front()) {
    const double span = lorvic::seconds_between(times->front(), times->back());
    // The longest step is the fallback when even that gives more ticks than wanted; the spacing
    // filter at the end then thins them.
    const TimeStep* step = &kTimeSteps[std::size(kTimeSteps) - 1];
    for (const TimeStep& s : kTimeSteps) {
      // The first step that fits wins: for a span of 24 hours, 3 hours would give 8, which is over
      // 7, so 6 hours is chosen with 4.
      if (span / s.approx_seconds() <= kMaxTimeTicks) {
        step = &s;
        break;
      }
    }
    const bool time_of_day = !step->months && step->seconds < kDay;
    std::string previous_date;
    for (const std::int64_t t : round_times(*step, times->front(), times->back())) {
      // Places the tick on the first bar at or after the round time. Across a gap in the bars
      // several round times can reach the same bar; the spacing filter below then keeps the first
      // of them.
      const auto at = std::lower_bound(times->begin(), times->end(), lorvic::Instant{t, 0});
      const Civil c = civil(t);
      Tick tick{static_cast<std::size_t>(at - times->begin()), tick_label(*step, c), ""};
      if (time_of_day) tick.date = date_text(c);
      candidates.push_back(std::move(tick));
    }
  } else {
    std::size_t step = 1;
    // Tries 1, 2, 5, 10, 20, 50 and so on until the count is small enough. With 1000 bars a step
    // of 100 gives 9 and 200 gives 4, so the labels are bars 0, 200, 400, 600 and 800.
    for (std::size_t magnitude = 1;; magnitude *= 10) {
      const std::size_t found = [&] {
        for (const std::size_t m : {1, 2, 5}) {
          if ((n - 1) / (m * magnitude) <= kMaxTimeTicks) return m * magnitude;
        }
        return std::size_t{0};
      }();
      if (found) {
        step = found;
        break;
      }
    }
    for (std::size_t i = 0; i < n; i += step)
      candidates.push_back({i, "bar " + std::to_string(i), ""});
  }
  std::vector<Tick> out;
  double right = -INFINITY;
  std::string shown_date;
  for (Tick& t : candidates) {
    // The wider of label and date counts, measured before the date may be cleared, so a date that
    // is shown has its room.
    const double w = std::max(label_width(t.label), label_width(t.date));
    // Asks for 12 clear units after the previous label; right starts at minus infinity, so the
    // first tick passes. A tick dropped here leaves shown_date alone, and a new date then appears
    // under the next tick that is kept.
    if (p.x(t.bar) - w / 2 < right + 12) continue;
    right = p.x(t.bar) + w / 2;
    // The date under a time of day only where it changes.
    if (t.date == shown_date)
      t.date.clear();
    else
      shown_date = t.date;
    out.push_back(std::move(t));
  }
  return out;
}

// A text at x kept inside the chart: centred, or against the edge it would
// cross.
std::string fitted_text(double x, double y, const std::string& text) {
  const double half = label_width(text) / 2;
  std::string anchor = "middle";
  // A centred text would be cut off at the left edge, so it starts at the edge instead; the branch
  // below does the same at the right. Only the text moves, the grid line stays at the bar.
  if (x - half < 2) {
    anchor = "start";
    x = std::max(x - 4, 2.0);
  } else if (x + half > kChartWidth - 2) {
    anchor = "end";
    x = std::min(x + 4, kChartWidth - 2);
  }
  return "<text class=\"tick time\"" + attr("x", coord(x)) + attr("y", coord(y)) +
         " text-anchor=\"" + anchor + "\">" + html_escape(text) + "</text>\n";
}

// The x axis under a panel: a grid line through it at every tick and the
// labels below `y`.
std::string x_axis(const std::vector<Tick>& ticks, const Panel& p, double y) {
  std::string out;
  for (const Tick& t : ticks) {
    const double x = p.x(t.bar);
    // The grid line spans the panel, while the labels hang from y. The two are separate because
    // the trade strip can lie between the panel and its labels.
    out += "<line class=\"grid\"" + attr("x1", coord(x)) + attr("x2", coord(x)) +
           attr("y1", coord(p.top)) + attr("y2", coord(p.bottom())) + "/>\n";
    out += fitted_text(x, y + 17, t.label);
    if (!t.date.empty()) out += fitted_text(x, y + 30, t.date);
  }
  return out;
}

// ---- what the best candidate held and traded

// A candidate's per-bar curve and its trades (bar indices into the curve).
struct CurveView {
  // Both spans only refer to data owned elsewhere, which must outlive the view. The view lets the
  // same drawing code serve the whole run and the held-out bars.
  std::span<const ReportPoint> curve;
  std::span<const lorvic::Trade> trades;
};

// The stretches in a position, shaded behind the price: one rectangle per
// run of held bars, runs closer than a pixel merged.
std::string held_rects(const CurveView& in, const Panel& p) {
  const std::size_t n = in.curve.size();
  // Half the distance between two bars. Each run is widened by it on both sides, so that a single
  // held bar still has an area; with one bar in all, the width of the panel stands in for the
  // distance.
  const double half = (n > 1 ? p.width / static_cast<double>(n - 1) : p.width) / 2;
  std::string out;
  double from = NAN, to = NAN;
  const auto flush = [&] {
    // NaN in from means that no rectangle is waiting, which is the case when no bar was held.
    if (std::isnan(from)) return;
    // At least half a unit wide, so that a short hold stays visible on a long curve.
    out += "<rect class=\"held\"" + attr("x", coord(from)) + attr("y", coord(p.top)) +
           attr("width", coord(std::max(to - from, 0.5))) + attr("height", coord(p.height)) +
           "/>\n";
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!in.curve[i].in_position) continue;
    std::size_t j = i;
    while (j + 1 < n && in.curve[j + 1].in_position) ++j;
    const double x0 = std::max(p.left, p.x(i) - half);
    const double x1 = std::min(p.left + p.width, p.x(j) + half);
    // A run that starts less than one unit after the pending rectangle extends it; otherwise the
    // pending one is written and a new one begun. This keeps the number of rectangles near the
    // number of pixels however many runs there are.
    if (!std::isnan(to) && x0 - to < 1.0) {
      to = std::max(to, x1);
    } else {
      flush();
      from = x0;
      to = x1;
    }
    i = j;
  }
  flush();
  return out;
}

// A marker with its details for every entry and exit.
std::string trade_markers(const CurveView& in, const Panel& p, const std::vector<double>& close) {
  const std::size_t n = close.size();
  std::string svg;
  for (const lorvic::Trade& t : in.trades) {
    // The text goes into the markers' tooltips, so the side and the reason are escaped; entry and
    // exit carry the same details.
    const std::string details = html_escape(t.side) + " " + std::to_string(t.entry_index) + " → " +
                                std::to_string(t.exit_index) + ", " + plain_number(t.entry_price) +
                                " → " + plain_number(t.exit_price) + ", " +
                                two_decimals(t.pnl_pct) + " %, " + html_escape(t.reason);
    // The two ends are tested separately: an index past the curve has no close to point at, and
    // the other marker is still drawn.
    if (t.entry_index < n) {
      const double x = p.x(t.entry_index), y = p.y(close[t.entry_index]);
      // The tip lies 2 units below the close and the base 10 further down, so the entry triangle
      // points up at the price. The exit is its mirror image above the close.
      svg += "<path class=\"entry\" d=\"M" + coord(x) + " " + coord(y + 2) +
             " l-6 10 h12 z\"><title>entry: " + details + "</title></path>\n";
    }
    if (t.exit_index < n) {
      const double x = p.x(t.exit_index), y = p.y(close[t.exit_index]);
      svg += "<path class=\"exit\" d=\"M" + coord(x) + " " + coord(y - 2) +
             " l-6 -10 h12 z\"><title>exit: " + details + "</title></path>\n";
    }
  }
  return svg;
}

// Too many trades for markers: rows of marks under the price, one per
// pixel column: how much of the column was held (the shade), and how many
// entries and exits it has (the height, against the busiest column).
constexpr double kStripHeight = 42;
std::string trade_strip(const CurveView& in, const Panel& p) {
  const std::size_t n = in.curve.size();
  const std::size_t columns = p.columns();
  // One counter per pixel column for each kind; the positions come from column(), which stays
  // below this size.
  std::vector<std::size_t> entries(columns), exits(columns), held(columns), bars(columns);
  for (const lorvic::Trade& t : in.trades) {
    if (t.entry_index < n) ++entries[p.column(t.entry_index)];
    if (t.exit_index < n) ++exits[p.column(t.exit_index)];
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Counting all bars of a column gives the held share its denominator, since columns need not
    // hold equally many bars.
    ++bars[p.column(i)];
    if (in.curve[i].in_position) ++held[p.column(i)];
  }
  // The three rows end at 8 + 9, 20 + 9 and 32 + 9 units below the panel. The last, 41, just fits
  // the 42 units of kStripHeight, so the two must change together.
  const double top = p.bottom() + 8;
  std::string svg;
  // Held: runs of columns with the same shade (eighths) as one rectangle.
  svg += "<text class=\"tick\"" + attr("x", coord(p.left - 6)) + attr("y", coord(top + 8)) +
         " text-anchor=\"end\">held</text>\n";
  const auto shade = [&](std::size_t c) {
    // The held share in eighths: 5 of 20 bars give 2, an opacity of 0.25. Rounding to so few
    // shades is what lets neighbouring columns merge. Columns without a bar get -1 and so never
    // join a run of shaded ones.
    return bars[c] ? static_cast<int>(std::lround(8.0 * static_cast<double>(held[c]) /
                                                  static_cast<double>(bars[c])))
                   : -1;
  };
  for (std::size_t c = 0; c < columns;) {
    std::size_t d = c + 1;
    while (d < columns && shade(d) == shade(c)) ++d;
    // Less than a sixteenth of the column rounds to shade 0 and is not drawn.
    if (shade(c) > 0) {
      svg += "<rect class=\"held-strip\"" + attr("x", coord(p.left + static_cast<double>(c))) +
             attr("y", coord(top)) + attr("width", coord(static_cast<double>(d - c))) +
             " height=\"9\"" + attr("fill-opacity", coord(shade(c) / 8.0)) + "/>\n";
    }
    c = d;
  }
  for (const auto& [cls, counts, y, name] :
       {std::tuple{"entry-strip", &entries, top + 12, "entries"},
        std::tuple{"exit-strip", &exits, top + 24, "exits"}}) {
    const std::size_t most = *std::max_element(counts->begin(), counts->end());
    std::string d;
    for (std::size_t c = 0; c < columns; ++c) {
      if ((*counts)[c] == 0) continue;
      // Scaled so that the busiest column is 9 units high: 3 entries against a busiest of 12 give
      // 2.25, rounded to 2. The minimum of 1 keeps a lone trade visible. When most is 0 each
      // column was skipped above, so nothing divides by it.
      const double h = std::max(
          1.0, std::round(9.0 * static_cast<double>((*counts)[c]) / static_cast<double>(most)));
      // Half a unit to the right puts the stroke, 1 unit wide, in the middle of its column; it is
      // drawn upwards from the row's base.
      d += "M" + coord(p.left + static_cast<double>(c) + 0.5) + " " + coord(y + 9) + "v-" +
           plain_number(h);
    }
    svg += "<text class=\"tick\"" + attr("x", coord(p.left - 6)) + attr("y", coord(y + 8)) +
           " text-anchor=\"end\">" + name + "</text>\n";
    svg += "<path class=\"" + std::string(cls) + "\"" + attr("d", d) + "><title>" +
           std::to_string(in.trades.size()) + " trades: " + name +
           " per pixel column, the busiest (" + std::to_string(most) +
           ") full height</title></path>\n";
  }
  return svg;
}

// Draws three panels, price, equity and drawdown, over one bar axis. The series come first, then
// the y axes, then the common left margin, which depends on the widest y label; only then can the
// panels be placed and anything be drawn.
std::string curve_charts(const CurveView& in,
                         const std::optional<std::vector<lorvic::Instant>>& times) {
  const std::size_t n = in.curve.size();
  if (n == 0) return "<p>No per-bar curve was given.</p>\n";
  // hold starts as NaN, so that when there is no usable first close, bounds() skips the series and
  // the equity axis follows the strategy alone.
  std::vector<double> close(n), equity(n), hold(n, NAN), drawdown(n);
  double peak = -INFINITY;
  const double first_close = in.curve.front().close;
  // Buy and hold is scaled by the first close, which must be finite and above 0. With equity 10000
  // and a first close of 50, a close of 60 gives 12000.
  const bool hold_line = std::isfinite(first_close) && first_close > 0;
  for (std::size_t i = 0; i < n; ++i) {
    close[i] = in.curve[i].close;
    equity[i] = in.curve[i].equity;
    // Buy and hold: the first bar's equity in the asset from its close on.
    if (hold_line) hold[i] = in.curve.front().equity * close[i] / first_close;
    // The peak is raised before the drawdown is taken, so a new high reads 0. A peak of 12000 and
    // an equity of 9000 give -25 %. Without a positive peak a percentage has no meaning and 0 is
    // used.
    peak = std::max(peak, equity[i]);
    drawdown[i] = peak > 0 ? -(peak - equity[i]) / peak * 100.0 : 0.0;
  }
  Panel price, eq, dd;
  price.axis = round_axis(bounds({&close}), "");
  eq.axis = round_axis(bounds({&equity, &hold}), "");
  auto [dd_lo, dd_hi] = bounds({&drawdown});
  // The axis ends at 0 and reaches down to at least -1 %, so a curve without losses still gets a
  // range for round_axis to divide.
  dd.axis = round_axis({std::min(dd_lo, -1.0), 0.0}, " %");
  const bool strip = in.trades.size() > kMarkerTrades;
  // One margin for the three panels keeps a bar at the same x in each. Of the 12 extra units, 6
  // lie between a label and the panel, as y_ticks ends its labels at left - 6.
  const double left =
      std::ceil(std::max({54.0, price.axis.widest_label(), eq.axis.widest_label(),
                          dd.axis.widest_label(), strip ? label_width("entries") : 0.0}) +
                12);
  const Panel* previous = nullptr;
  // The order is the stacking order, since each top builds on the panel before. Without the strip
  // the tops are 34, 318 and 532; with it the equity panel moves down by 42 and the drawdown
  // follows.
  for (auto [p, height] :
       {std::pair{&price, 220.0}, std::pair{&eq, 150.0}, std::pair{&dd, 100.0}}) {
    p->left = left;
    p->width = kChartWidth - left - kRightMargin;
    p->bars = n;
    p->height = height;
    p->top = previous ? previous->bottom() + 64 : 34;
    if (previous == &price && strip) p->top += kStripHeight;
    previous = p;
  }
  // Computed once from the price panel; the result holds for the others because they have the same
  // left, width and bars.
  const std::vector<Tick> ticks = x_ticks(in.curve, times, price);
  const double total_h = dd.bottom() + 40;
  std::string svg = "<svg class=\"chart\" role=\"img\"" + attr("width", coord(kChartWidth)) +
                    attr("height", coord(total_h)) +
                    attr("viewBox", "0 0 " + coord(kChartWidth) + " " + coord(total_h)) +
                    " aria-label=\"price, equity and drawdown of the best candidate\">\n";
  // Shading and markers go with few trades, the strip with many. The shading is written first,
  // since later SVG shapes cover earlier ones.
  if (!strip) svg += held_rects(in, price);
  svg += "<text class=\"panel-name\"" + attr("x", coord(left)) + attr("y", coord(price.top - 12)) +
         ">close</text>\n";
  svg += y_ticks(price) + polyline(price, close, "price");
  svg += strip ? trade_strip(in, price) : trade_markers(in, price, close);
  svg += x_axis(ticks, price, price.bottom() + (strip ? kStripHeight : 0.0));

  svg += "<text class=\"panel-name\"" + attr("x", coord(left)) + attr("y", coord(eq.top - 12)) +
         ">equity</text>\n";
  const double key_x = eq.left + eq.width - 230;
  svg += "<line class=\"equity\"" + attr("x1", coord(key_x)) + attr("x2", coord(key_x + 24)) +
         attr("y1", coord(eq.top - 16)) + attr("y2", coord(eq.top - 16)) +
         "/><text class=\"tick\"" + attr("x", coord(key_x + 30)) + attr("y", coord(eq.top - 12)) +
         ">strategy</text>\n";
  if (hold_line) {
    svg += "<line class=\"hold\"" + attr("x1", coord(key_x + 100)) +
           attr("x2", coord(key_x + 124)) + attr("y1", coord(eq.top - 16)) +
           attr("y2", coord(eq.top - 16)) + "/><text class=\"tick\"" +
           attr("x", coord(key_x + 130)) + attr("y", coord(eq.top - 12)) + ">buy and hold</text>\n";
  }
  svg += y_ticks(eq);
  // Drawn before the strategy's line, so that the strategy lies on top where the two cross.
  if (hold_line) svg += polyline(eq, hold, "hold");
  svg += polyline(eq, equity, "equity");
  svg += x_axis(ticks, eq, eq.bottom());

  svg += "<text class=\"panel-name\"" + attr("x", coord(left)) + attr("y", coord(dd.top - 12)) +
         ">drawdown</text>\n";
  // The outline starts and ends on the zero line, so the polygon closes along it and fills the
  // area between 0 and the drawdown.
  std::string area = coord(dd.x(0)) + "," + coord(dd.y(0));
  for (const std::size_t i : drawn_points(drawdown, dd)) {
    area += " " + coord(dd.x(i)) + "," + coord(dd.y(drawdown[i]));
  }
  area += " " + coord(dd.x(n - 1)) + "," + coord(dd.y(0));
  svg += y_ticks(dd) + "<polygon class=\"drawdown\" points=\"" + area + "\"/>\n";
  svg += x_axis(ticks, dd, dd.bottom());
  svg += "</svg>\n";
  return svg;
}

// ---- tables of the best candidate

// Monthly returns of the best candidate's equity (UTC months): each month's
// last equity against the month before's, a year's against the last of the
// year before; the first month against the first bar.
std::string monthly_returns(const ReportInput& in,
                            const std::optional<std::vector<lorvic::Instant>>& times) {
  // bar_times also returns nothing for an empty curve, so past this return the curve has a first
  // bar to read.
  if (!times) {
    return "<p>Monthly returns need bars whose every timestamp reads as a time, in time "
           "order.</p>\n";
  }
  struct Year {
    std::array<std::optional<double>, 12> months;
    double start = 0, end = 0;
  };
  std::map<int, Year> years;
  // The equity that the next month is measured against. It starts at the first bar, not at the end
  // of a month, so the first month covers only the bars present.
  double base = in.curve.front().equity;
  const std::size_t n = in.curve.size();
  for (std::size_t i = 0; i < n;) {
    // Each pass handles one month: j runs to its last bar, and the next pass starts behind it. A
    // month without bars is never visited and its cell stays empty; the month after it is measured
    // from the last equity before the gap.
    const Civil c = civil((*times)[i].seconds);
    const std::int64_t month = month_of(c);
    std::size_t j = i;
    while (j + 1 < n && month_of(civil((*times)[j + 1].seconds)) == month) ++j;
    const double end = in.curve[j].equity;
    auto [it, fresh] = years.try_emplace(c.year);
    // Only a year's first month sets its start, taken before base moves on, which makes it the
    // last equity of the time before. The end is overwritten by each later month.
    if (fresh) it->second.start = base;
    it->second.end = end;
    // A base of 0 has no return, so the month stays empty. From 100 to 110 gives 10; the following
    // month then starts from 110.
    if (base != 0)
      it->second.months[static_cast<std::size_t>(c.month - 1)] = (end / base - 1) * 100;
    base = end;
    i = j + 1;
  }
  const auto cell = [](std::optional<double> pct) {
    // Covers months without bars as well as results that are not finite.
    if (!pct || !std::isfinite(*pct)) return std::string("<td></td>");
    const double a = std::abs(*pct);
    // Three shades by size, whatever the sign: under 1 %, from 1 % and from 5 %. The class name
    // joins direction and level, so -2.5 becomes "down2", and must match the names in kStyle.
    const char* level = a >= 5 ? "3" : a >= 1 ? "2" : "1";
    const std::string cls = *pct > 0   ? std::string("up") + level
                            : *pct < 0 ? std::string("down") + level
                                       : "";
    return "<td" + (cls.empty() ? std::string() : attr("class", cls)) + ">" + two_decimals(*pct) +
           "</td>";
  };
  std::string out =
      "<table class=\"monthly\">\n<thead><tr><th>year</th><th>Jan</th><th>Feb</th><th>Mar</th>"
      "<th>Apr</th><th>May</th><th>Jun</th><th>Jul</th><th>Aug</th><th>Sep</th><th>Oct</th>"
      "<th>Nov</th><th>Dec</th><th>year</th></tr></thead>\n<tbody>\n";
  for (const auto& [year, y] : years) {
    out += "<tr><th>" + std::to_string(year) + "</th>";
    for (const std::optional<double>& m : y.months) out += cell(m);
    out += cell(y.start != 0 ? std::optional<double>((y.end / y.start - 1) * 100) : std::nullopt);
    out += "</tr>\n";
  }
  return out + "</tbody>\n</table>\n";
}

// The empty string stands both for a bar past the curve and for one without a timestamp. The text
// is raw and needs escaping.
std::string timestamp_at(const ReportInput& in, std::uint64_t bar) {
  return bar < in.curve.size() && in.curve[bar].timestamp ? *in.curve[bar].timestamp
                                                          : std::string();
}

// Every trade, in the bytes `backtest --trades` writes for the same bars.
std::string trades_download(const ReportInput& in) {
  return trades_csv(in.trades, [&in](std::uint64_t bar) -> std::optional<std::string_view> {
    // Gives trades_csv no timestamp instead of an empty one. Where there is one, the view points
    // into in.curve, so no text is copied here.
    if (bar >= in.curve.size() || !in.curve[bar].timestamp) return std::nullopt;
    return std::string_view(*in.curve[bar].timestamp);
  });
}

// `bytes` as the body of a data: URL: letters, digits and a few marks as
// they are, every other byte percent-encoded, so that no character of it
// means anything to HTML either.
std::string data_url_body(std::string_view bytes) {
  // Quotes, "&", "<", "%" and "#" are absent on purpose: "%" starts an escape and "#" would end
  // the URL's data. Commas are kept, which leaves most separators of a CSV one byte long.
  static constexpr std::string_view kKept = "-._~,:;=+!*()/@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) {
    // std::isalnum needs a value that fits an unsigned char, and the shift below needs one without
    // a sign. A line feed, byte 0x0A, becomes "%0A".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

constexpr std::size_t kListedTrades = 10;  // at each end of the list

// A bar's time for a reader: UTC date and time where the timestamp reads as
// one (epoch numbers included), the bars file's text as it is otherwise.
std::string shown_time(const ReportInput& in, std::uint64_t bar) {
  if (bar >= in.curve.size()) return std::string();
  const ReportPoint& p = in.curve[bar];
  // The text of a time that cannot be shown as a date comes straight from the input, so it is
  // escaped; a bar without any text gives an empty cell.
  if (!datable(p.time)) return html_escape(timestamp_at(in, bar));
  const Civil c = civil(p.time->seconds);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%sT%02d:%02d:%02dZ", date_text(c).c_str(), c.hour, c.minute,
                c.second);
  // The reader sees the UTC time, and the original timestamp stays available as the tooltip.
  return "<span" + attr("title", html_escape(timestamp_at(in, bar))) + ">" + buffer + "</span>";
}

// The trades' CSV as the page carries it: whole while its data: URL body
// fits kTradesDownloadBytes, else its header and the first trades that fit;
// and how many trades it holds.
std::pair<std::string, std::size_t> bounded_download(const std::string& csv, std::size_t count) {
  std::string body = data_url_body(csv);
  // The bound applies to the encoded text, which is what the page carries; escapes take three
  // bytes, so it can be larger than the CSV itself.
  if (body.size() <= kTradesDownloadBytes) return {std::move(body), count};
  body.clear();
  std::size_t lines = 0;
  for (std::size_t at = 0; at < csv.size();) {
    // The end is one past the line feed. A last line without one ends at the end of the text: find
    // then returns npos and the min picks size - 1.
    const std::size_t end = std::min(csv.find('\n', at), csv.size() - 1) + 1;
    std::string line = data_url_body(std::string_view(csv).substr(at, end - at));
    // Only whole lines are added, so the shortened download still ends on a complete row.
    if (body.size() + line.size() > kTradesDownloadBytes) break;
    body += line;
    ++lines;
    at = end;
  }
  // The first line is the header: four lines that fit mean three trades. When not even the header
  // fits, the count is 0 and does not wrap around.
  return {std::move(body), lines > 0 ? lines - 1 : 0};
}

// Shows the trades twice: as a table with at most ten rows from each end, and as a CSV inside the
// link. bounded_download says how many trades the link holds, and the wording follows from that.
std::string trade_list(const ReportInput& in) {
  const std::size_t count = in.trades.size();
  if (count == 0) return "<p>The best candidate made no trades.</p>\n";
  const std::string csv = trades_download(in);
  const auto [body, held] = bounded_download(csv, count);
  const bool whole = held == count;
  std::string out =
      "<table class=\"trades\">\n<thead><tr><th>#</th><th>side</th><th>entry bar</th>"
      "<th>entry time</th><th>entry price</th><th>exit bar</th><th>exit time</th>"
      "<th>exit price</th><th>return %</th><th>reason</th></tr></thead>\n<tbody>\n";
  // k counts from 0 in the vector and from 1 in the table, so the numbers after the gap remain the
  // trades' true positions.
  const auto row = [&](std::size_t k) {
    const lorvic::Trade& t = in.trades[k];
    out += "<tr><td>" + std::to_string(k + 1) + "</td><td>" + html_escape(t.side) + "</td><td>" +
           std::to_string(t.entry_index) + "</td><td>" + shown_time(in, t.entry_index) +
           "</td><td>" + plain_number(t.entry_price) + "</td><td>" + std::to_string(t.exit_index) +
           "</td><td>" + shown_time(in, t.exit_index) + "</td><td>" + plain_number(t.exit_price) +
           "</td><td>" + two_decimals(t.pnl_pct) + "</td><td>" + html_escape(t.reason) +
           "</td></tr>\n";
  };
  // Up to 20 trades are listed in full, so the two halves never overlap. With 25 the rows are 1 to
  // 10, a line for 5 more, and 16 to 25.
  if (count <= 2 * kListedTrades) {
    for (std::size_t k = 0; k < count; ++k) row(k);
  } else {
    for (std::size_t k = 0; k < kListedTrades; ++k) row(k);
    out += "<tr class=\"gap\"><td colspan=\"10\">… " + std::to_string(count - 2 * kListedTrades) +
           (whole ? " trades more in the CSV …" : " trades more …") + "</td></tr>\n";
    for (std::size_t k = count - kListedTrades; k < count; ++k) row(k);
  }
  out += "</tbody>\n</table>\n";
  // Rounded up to whole KiB: 2049 bytes read as 3. This is the size of the encoded text, measured
  // against the bound; the complete download states the size of the CSV instead.
  const std::string size = std::to_string((body.size() + 1023) / 1024) + " KiB";
  if (whole) {
    out +=
        "<p class=\"download\"><a id=\"trades-csv\" download=\"trades.csv\" "
        "href=\"data:text/csv;charset=utf-8," +
        body + "\">Download all " + std::to_string(count) + " trades as CSV</a> (" +
        std::to_string((csv.size() + 1023) / 1024) + " KiB)</p>\n";
    return out;
  }
  // Past the bound the page keeps its size and names the command for all.
  out += "<p class=\"download\"><a id=\"trades-csv\" download=\"trades-first-" +
         std::to_string(held) + ".csv\" href=\"data:text/csv;charset=utf-8," + body +
         "\">Download the first " + std::to_string(held) + " of " + std::to_string(count) +
         " trades as CSV</a> (" + size + ", the page's bound)";
  // Shown only beside a shortened download, since the complete one already has every trade.
  if (!in.all_trades_command.empty()) {
    out +=
        "; every trade: <code id=\"all-trades\">" + html_escape(in.all_trades_command) + "</code>";
  }
  return out + "</p>\n";
}

// The best candidate's figures; the analysis exactly as `backtest` prints
// it in the title of each cell.
std::string analysis_table(const ReportInput& in, const ResultRow& best) {
  std::vector<std::pair<std::string, std::string>> rows;
  // The cell shows two decimals and the tooltip the value as plain_number writes it. A missing
  // value gives the reason in words, so it cannot be taken for 0.
  const auto exact = [](const char* id, std::optional<double> v, const std::string& unit,
                        const char* absent) {
    if (!v) return "<td" + attr("id", id) + ">none (" + absent + ")</td>";
    return "<td" + attr("id", id) + attr("title", plain_number(*v)) + ">" + two_decimals(*v) +
           unit + "</td>";
  };
  std::string out = "<table class=\"analysis\">\n";
  const auto add = [&](const std::string& label, const std::string& cell) {
    out += "<tr><th>" + label + "</th>" + cell + "</tr>\n";
  };
  add("return", "<td>" + two_decimals(best.total_return_pct) + " %</td>");
  add("buy and hold", "<td>" + two_decimals(in.benchmark_return_pct) + " %</td>");
  add("max drawdown", "<td>" + two_decimals(best.max_drawdown_pct) + " %</td>");
  add("closed trades", "<td>" + std::to_string(best.closed_trades) + " (" +
                           two_decimals(best.win_rate_pct) + " % won)</td>");
  if (in.analysis) {
    const Analysis& a = *in.analysis;
    // States which scale the ratios are on: without a number of periods per year they are per bar.
    const std::string per =
        a.periods_per_year ? "annualised over " + plain_number(*a.periods_per_year) + " bars a year"
                           : "per bar: the bars have no interval";
    add("Sharpe ratio <small>(" + per + ")</small>",
        exact("sharpe", a.sharpe, "", "no spread of returns"));
    add("Sortino ratio", exact("sortino", a.sortino, "", "no losing bar"));
    add("profit factor <small>(gains / losses of the trades)</small>",
        exact("profit-factor", a.profit_factor, "", "no losing trade"));
    add("exposure <small>(bars in a position)</small>",
        exact("exposure", a.exposure_pct, " %", ""));
    add("average trade", exact("average-trade", a.average_trade_pct, " %", "no trades"));
    add("longest drawdown",
        "<td id=\"longest-drawdown\">" + std::to_string(a.longest_drawdown_bars) + " bars</td>");
  }
  return out + "</table>\n";
}

// ---- statistics and the holdout

// One candidate in a scatter chart; a marked one (the best) is drawn apart.
struct ScatterPoint {
  double x = 0, y = 0;
  bool marked = false;
};

// Points on round x and y axes with the line y = x, each drawn once per
// pixel (so the chart stays small whatever the count); points without
// finite coordinates are left out and counted.
std::string scatter_chart(std::span<const ScatterPoint> points, const std::string& x_name,
                          const std::string& y_name, const std::string& aria) {
  std::vector<double> xs, ys;
  // Counted here and reported under the chart, so the reader can tell that the dots are not all
  // the candidates.
  std::size_t left_out = 0;
  for (const ScatterPoint& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      ++left_out;
      continue;
    }
    xs.push_back(p.x);
    ys.push_back(p.y);
  }
  if (xs.empty()) return "<p>No candidate has both figures.</p>\n";
  const auto [lo, hi] = bounds({&xs, &ys});  // one scale, so y = x is the diagonal
  const YAxis axis = round_axis({lo, hi}, "");
  // The margin grows with the labels as in curve_charts. The plot is a square of 300 units and
  // both axes use the same scale, so the line y = x runs from corner to corner.
  const double size = 300, left = std::ceil(std::max(54.0, axis.widest_label()) + 12), top = 12;
  const double width = left + size + 20, height = top + size + 44;
  const auto px = [&](double v) { return left + (v - axis.lo) / (axis.hi - axis.lo) * size; };
  const auto py = [&](double v) { return top + size - (v - axis.lo) / (axis.hi - axis.lo) * size; };
  std::string svg = "<svg class=\"chart scatter\" role=\"img\"" + attr("width", coord(width)) +
                    attr("height", coord(height)) +
                    attr("viewBox", "0 0 " + coord(width) + " " + coord(height)) +
                    attr("aria-label", html_escape(aria)) + ">\n";
  for (const double v : axis.ticks()) {
    svg += "<line class=\"grid\"" + attr("x1", coord(left)) + attr("x2", coord(left + size)) +
           attr("y1", coord(py(v))) + attr("y2", coord(py(v))) + "/>\n";
    svg += "<line class=\"grid\"" + attr("x1", coord(px(v))) + attr("x2", coord(px(v))) +
           attr("y1", coord(top)) + attr("y2", coord(top + size)) + "/>\n";
    svg += "<text class=\"tick\"" + attr("x", coord(left - 6)) + attr("y", coord(py(v) + 4)) +
           " text-anchor=\"end\">" + axis.label(v) + "</text>\n";
    svg += "<text class=\"tick\"" + attr("x", coord(px(v))) + attr("y", coord(top + size + 16)) +
           " text-anchor=\"middle\">" + axis.label(v) + "</text>\n";
  }
  svg += "<line class=\"diagonal\"" + attr("x1", coord(px(axis.lo))) +
         attr("y1", coord(py(axis.lo))) + attr("x2", coord(px(axis.hi))) +
         attr("y2", coord(py(axis.hi))) + "/>\n";
  std::vector<std::pair<long, long>> drawn;
  std::string dots, marked;
  for (const ScatterPoint& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    const long x = std::lround(px(p.x)), y = std::lround(py(p.y));
    // The marked point skips the merging by pixel and keeps its exact place, so it is drawn even
    // where other dots share its pixel.
    if (p.marked) {
      marked += "<circle class=\"marked\"" + attr("cx", coord(px(p.x))) +
                attr("cy", coord(py(p.y))) + " r=\"5\"/>\n";
      continue;
    }
    drawn.emplace_back(x, y);
  }
  // unique only removes equal neighbours, hence the sort first.
  std::sort(drawn.begin(), drawn.end());
  drawn.erase(std::unique(drawn.begin(), drawn.end()), drawn.end());
  // "h0" draws a line of no length; the round line cap that kExtraStyle gives to path.dots turns
  // it into a dot. One path for all the dots takes far fewer bytes than a circle each.
  for (const auto& [x, y] : drawn) dots += "M" + std::to_string(x) + " " + std::to_string(y) + "h0";
  if (!dots.empty()) svg += "<path class=\"dots\"" + attr("d", dots) + "/>\n";
  // Added after the dots so that the circle lies on top of them.
  svg += marked;
  svg += "<text class=\"axis-name\"" + attr("x", coord(left + size / 2)) +
         attr("y", coord(top + size + 36)) + " text-anchor=\"middle\">" + html_escape(x_name) +
         "</text>\n";
  svg += "<text class=\"axis-name\"" + attr("x", "14") + attr("y", coord(top + size / 2)) +
         " text-anchor=\"middle\"" +
         attr("transform", "rotate(-90 14 " + coord(top + size / 2) + ")") + ">" +
         html_escape(y_name) + "</text>\n</svg>\n";
  if (left_out > 0) {
    svg += "<p><small>" + std::to_string(left_out) +
           " candidates without both figures are not drawn.</small></p>\n";
  }
  return svg;
}

// Unlike the cells of analysis_table, this one shows the number as plain_number writes it, with no
// rounding to two decimals.
std::string optional_cell(const std::optional<double>& v) {
  return v ? "<td" + attr("title", plain_number(*v)) + ">" + plain_number(*v) + "</td>"
           : std::string("<td>none</td>");
}

// The notes on the bars (the annualisation chosen, a long gap), if any.
std::string notes_section(const ReportInput& in) {
  if (in.notes.empty()) return "";
  std::string out = "<ul class=\"notes\">\n";
  for (const std::string& n : in.notes) out += "<li>" + html_escape(n) + "</li>\n";
  return out + "</ul>\n";
}

// The best's per-bar statistics: in sample, and out of sample with a holdout.
std::string statistics_section(const ReportInput& in) {
  if (!in.statistics) return "";
  const ReturnStatistics& is = in.statistics->best;
  const ReturnStatistics* oos = nullptr;
  if (in.holdout) {
    // Looks for the best among the candidates tested on the holdout. oos stays null when it is not
    // there, and the column for out of sample is then left out of the head and the rows alike.
    for (std::size_t k = 0; k < in.holdout->out_of_sample.size(); ++k) {
      if (in.holdout->out_of_sample[k].best) oos = &in.holdout->out_of_sample_statistics[k];
    }
  }
  std::string out = "<h2>Per-bar statistics of the best</h2>\n<p>The best was chosen by <b>" +
                    html_escape(in.statistics->objective) +
                    "</b>. Returns r = E(t) / E(t-1) - 1 over the bars its backtest marks "
                    "equity on, fees included; the Sharpe and Sortino ratios are per bar.</p>\n"
                    "<table class=\"statistics\">\n<thead><tr><th></th><th>in sample</th>" +
                    std::string(oos ? "<th>out of sample</th>" : "") + "</tr></thead>\n<tbody>\n";
  using Field = std::optional<double> ReturnStatistics::*;
  // Label and field side by side: a new figure needs one line here and appears in both columns, as
  // the loop below reads the same member of each set of statistics.
  const std::pair<const char*, Field> rows[] = {
      {"mean", &ReturnStatistics::mean},
      {"standard deviation", &ReturnStatistics::sd},
      {"Sharpe ratio", &ReturnStatistics::sharpe},
      {"Sortino ratio", &ReturnStatistics::sortino},
      {"skewness", &ReturnStatistics::skewness},
      {"kurtosis", &ReturnStatistics::kurtosis},
      {"profit factor", &ReturnStatistics::profit_factor}};
  out += "<tr><th>returns</th><td>" + std::to_string(is.count) + "</td>" +
         (oos ? "<td>" + std::to_string(oos->count) + "</td>" : std::string()) + "</tr>\n";
  for (const auto& [label, field] : rows) {
    out += std::string("<tr><th>") + label + "</th>" + optional_cell(is.*field) +
           (oos ? optional_cell(oos->*field) : std::string()) + "</tr>\n";
  }
  return out + "</tbody>\n</table>\n";
}

// The deflated Sharpe ratio, in figures and in words.
std::string deflated_sharpe_section(const ReportInput& in) {
  if (!in.statistics) return "";
  const DeflatedSharpe& d = in.statistics->deflated;
  const std::string n = std::to_string(d.candidates);
  std::string out = "<h2>Deflated Sharpe ratio</h2>\n";
  // The probability lies between 0 and 1; it is shown as it is and again as a percentage, so 0.95
  // also reads 95.00 %.
  if (d.probability) {
    out += "<p class=\"dsr\">DSR = <b id=\"dsr\">" + plain_number(*d.probability) +
           "</b>: the chance that the best's Sharpe is above what " + n +
           " tries of pure noise would give (" + two_decimals(*d.probability * 100) + " %).</p>\n";
  } else {
    out +=
        "<p class=\"dsr\">No deflated Sharpe ratio: it needs at least two candidates with a "
        "Sharpe ratio, and the best's own over at least two returns.</p>\n";
  }
  out += "<table class=\"statistics\">\n";
  out += "<tr><th>candidates with a Sharpe ratio (N)</th><td>" + n + "</td></tr>\n";
  out += "<tr><th>variance of their Sharpe ratios (V)</th>" + optional_cell(d.sharpe_variance) +
         "</tr>\n";
  out += "<tr><th>expected highest Sharpe ratio of N noise tries (SR0)</th>" +
         optional_cell(d.expected_max) + "</tr>\n";
  out += "<tr><th>the best's Sharpe ratio per bar (SR)</th>" +
         optional_cell(in.statistics->best.sharpe) + "</tr>\n";
  out +=
      "</table>\n<p><small>Close neighbours in a sweep are fewer real tries than N, so SR0 "
      "is then too high and the ratio too harsh; with few returns the skewness and kurtosis "
      "it reads are noise themselves.</small></p>\n";
  return out;
}

// In sample against out of sample: the best, and every candidate backtested
// on the holdout (the 20 best in sample listed).
std::string holdout_section(const ReportInput& in) {
  if (!in.holdout) return "";
  const ReportHoldout& h = *in.holdout;
  // Covers both a list that is shorter than the candidates and a candidate without a Sharpe ratio.
  const auto sharpe = [](const std::vector<ReturnStatistics>& s, std::size_t k) {
    return k < s.size() && s[k].sharpe ? plain_number(*s[k].sharpe) : std::string("none");
  };
  // The range of held-out bars is half open: start is its first bar and end is one past its last,
  // hence the two subtractions.
  std::string out =
      "<h2>In sample against out of sample</h2>\n<p>The search and the best used bars 0 to " +
      std::to_string(h.bars.start - 1) + "; bars " + std::to_string(h.bars.start) + " to " +
      std::to_string(h.bars.end - 1) + " were held out, and each candidate tested there read the " +
      std::to_string(h.warmup_bars) +
      " bars before them as warm-up, so its first possible entry is the "
      "holdout's first bar.</p>\n";
  // The size of the list serves as "not found", a value no position can have; the comparison below
  // tests for it.
  std::size_t best = h.out_of_sample.size();
  for (std::size_t k = 0; k < h.out_of_sample.size(); ++k) {
    if (h.out_of_sample[k].best) best = k;
  }
  // The two lists are paired by position, so the same index must exist in both before the best can
  // be compared with itself.
  if (best < h.out_of_sample.size() && best < h.in_sample.size()) {
    const ResultRow& a = h.in_sample[best];
    const ResultRow& b = h.out_of_sample[best];
    out += "<table class=\"holdout-best\">\n<thead><tr><th>best candidate " +
           std::to_string(b.index) +
           "</th><th>in sample</th><th>out of sample</th></tr></thead>\n<tbody>\n";
    const auto line = [&](const char* label, const std::string& x, const std::string& y) {
      out += std::string("<tr><th>") + label + "</th><td>" + x + "</td><td>" + y + "</td></tr>\n";
    };
    line("return %", two_decimals(a.total_return_pct), two_decimals(b.total_return_pct));
    line("buy and hold %", two_decimals(in.benchmark_return_pct),
         two_decimals(h.benchmark_return_pct));
    line("max drawdown %", two_decimals(a.max_drawdown_pct), two_decimals(b.max_drawdown_pct));
    line("closed trades", std::to_string(a.closed_trades), std::to_string(b.closed_trades));
    line("win %", two_decimals(a.win_rate_pct), two_decimals(b.win_rate_pct));
    line("score", plain_number(a.score), plain_number(b.score));
    line("Sharpe ratio per bar", sharpe(h.in_sample_statistics, best),
         sharpe(h.out_of_sample_statistics, best));
    out += "</tbody>\n</table>\n";
  }
  // With a single candidate a ranking and a scatter would only repeat the table above.
  if (h.out_of_sample.size() > 1) {
    std::size_t gained = 0;
    for (const ResultRow& r : h.out_of_sample) gained += r.total_return_pct > 0 ? 1 : 0;
    out += "<p>" + std::to_string(h.out_of_sample.size()) + " candidates tested out of sample; " +
           std::to_string(gained) + " of them made money there.</p>\n";
    // Ranked in sample by what the best was chosen by; no figure ranks last.
    const std::string objective = in.statistics ? in.statistics->objective : "score";
    const auto key = [&](std::size_t k) -> double {
      // Positions without statistics give a null pointer and so NaN for the objectives that need
      // them; the return and the score come from the row itself.
      const ReturnStatistics* st =
          k < h.in_sample_statistics.size() ? &h.in_sample_statistics[k] : nullptr;
      if (objective == "sharpe") return st && st->sharpe ? *st->sharpe : NAN;
      if (objective == "profit_factor") return st && st->profit_factor ? *st->profit_factor : NAN;
      if (objective == "return") return h.in_sample[k].total_return_pct;
      return h.in_sample[k].score;
    };
    // Sorts positions instead of rows, because one position leads to the row and the statistics on
    // both sides of the split.
    std::vector<std::size_t> order(h.in_sample.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      const double a = key(x), b = key(y);
      // Puts NaN behind every number and treats two NaN as equal, which gives the sort the
      // consistent order it needs. Since the sort is stable, ties keep the order of the input.
      if (std::isnan(b)) return !std::isnan(a);
      return a > b;
    });
    out += "<table class=\"holdout-all\">\n<thead><tr><th>rank in sample (" +
           html_escape(objective) +
           ")</th><th>index</th>"
           "<th>score in</th><th>score out</th><th>return % in</th><th>return % out</th>"
           "<th>Sharpe in</th><th>Sharpe out</th><th>trades out</th></tr></thead>\n<tbody>\n";
    for (std::size_t r = 0; r < order.size() && r < kTopRows; ++r) {
      const std::size_t k = order[r];
      const ResultRow& a = h.in_sample[k];
      const ResultRow& b = h.out_of_sample[k];
      out += std::string(b.best ? "<tr class=\"best\">" : "<tr>") + "<td>" + std::to_string(r + 1) +
             (b.best ? " ★" : "") + "</td><td>" + std::to_string(b.index) + "</td><td>" +
             plain_number(a.score) + "</td><td>" + plain_number(b.score) + "</td><td>" +
             two_decimals(a.total_return_pct) + "</td><td>" + two_decimals(b.total_return_pct) +
             "</td><td>" + sharpe(h.in_sample_statistics, k) + "</td><td>" +
             sharpe(h.out_of_sample_statistics, k) + "</td><td>" + std::to_string(b.closed_trades) +
             "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n";
    std::vector<ScatterPoint> points;
    for (std::size_t k = 0; k < h.out_of_sample.size(); ++k) {
      const auto get = [](const std::vector<ReturnStatistics>& s, std::size_t i) {
        // NaN marks a missing ratio; scatter_chart leaves such points out and counts them.
        return i < s.size() && s[i].sharpe ? *s[i].sharpe : NAN;
      };
      points.push_back({get(h.in_sample_statistics, k), get(h.out_of_sample_statistics, k),
                        h.out_of_sample[k].best});
    }
    out +=
        "<h3>Sharpe ratio per bar of every candidate: in sample (across) against out of "
        "sample (up); the best circled, the line where they are equal</h3>\n" +
        scatter_chart(points, "in sample", "out of sample",
                      "in-sample against out-of-sample Sharpe ratio of every candidate");
  }
  // The holdout has its own curve and trades and its own times, so its chart chooses between dates
  // and bar counts independently of the main one.
  if (!h.curve.empty()) {
    out += "<h3>The best on the held-out bars</h3>\n" +
           curve_charts({h.curve, h.trades}, bar_times(h.curve));
  }
  return out;
}

std::string top_table(const ReportInput& in) {
  const std::vector<ResultRow> top = select_top(in.candidates, kTopRows);
  std::vector<std::string> names;
  // Collects the parameter names of the listed rows in the order they first appear. Candidates may
  // differ in their parameters, and one that lacks a name gets an empty cell, which keeps the
  // columns aligned.
  for (const ResultRow& r : top) {
    for (const auto& [name, v] : r.params)
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string out = "<table class=\"top\">\n<thead><tr><th>rank</th><th>index</th><th>score</th>";
  for (const std::string& name : names) out += "<th>" + html_escape(name) + "</th>";
  out +=
      "<th>return %</th><th>max dd %</th><th>trades</th><th>win "
      "%</th><th>equity</th></tr></thead>\n<tbody>\n";
  for (std::size_t k = 0; k < top.size(); ++k) {
    const ResultRow& r = top[k];
    // The star and the highlight follow the candidate's own mark, not its rank, so they need not
    // be on the first row.
    out += r.best ? "<tr class=\"best\">" : "<tr>";
    out += "<td>" + std::to_string(k + 1) + (r.best ? " ★" : "") + "</td><td>" +
           std::to_string(r.index) + "</td><td>" + plain_number(r.score) + "</td>";
    for (const std::string& name : names) {
      const auto v = param_value(r, name);
      out += "<td>" + (v ? plain_number(*v) : std::string()) + "</td>";
    }
    out += "<td>" + two_decimals(r.total_return_pct) + "</td><td>" +
           two_decimals(r.max_drawdown_pct) + "</td><td>" + std::to_string(r.closed_trades) +
           "</td><td>" + two_decimals(r.win_rate_pct) + "</td><td>" + two_decimals(r.equity_final) +
           "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n";
  return out;
}

// Labels and values are escaped here, so callers pass plain text. cls goes into the tag as it is
// and has to be a class name from the code.
std::string pairs_table(const std::vector<std::pair<std::string, std::string>>& pairs,
                        const char* cls) {
  std::string out = std::string("<table class=\"") + cls + "\">\n";
  for (const auto& [label, value] : pairs) {
    out += "<tr><th>" + html_escape(label) + "</th><td>" + html_escape(value) + "</td></tr>\n";
  }
  return out + "</table>\n";
}

// The class names here are the ones the functions above write into their tags; renaming one means
// changing both places. The font sizes matter too: label_width assumes 11 px for SVG text, and the
// cell labels are scaled for 10 px.
constexpr const char* kStyle = R"(
body { font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif; margin: 24px; color: #1d2330; background: #ffffff; }
h1 { font-size: 22px; margin: 0 0 6px 0; }
h2 { font-size: 17px; margin: 28px 0 8px 0; border-bottom: 1px solid #d8dce3; padding-bottom: 4px; }
.summary { font-size: 15px; margin: 0 0 12px 0; }
.summary b { color: #0b6b3a; }
table { border-collapse: collapse; font-size: 13px; }
th, td { border: 1px solid #d8dce3; padding: 3px 8px; text-align: left; }
table.top td { text-align: right; }
table.top tr.best td { background: #e3f4e8; font-weight: bold; }
table.fingerprints td { font-family: "DejaVu Sans Mono", monospace; font-size: 12px; }
svg.chart { display: block; background: #fbfcfd; border: 1px solid #e3e6eb; }
svg text { font-size: 11px; fill: #333a47; }
svg text.axis-name, svg text.panel-name { font-size: 13px; font-weight: bold; }
svg text.cell-label { font-size: 10px; text-anchor: middle; fill: #1d2330; }
rect.cell { stroke: #ffffff; stroke-width: 1; }
rect.held { fill: #dff0e4; }
line.grid { stroke: #e3e6eb; stroke-width: 1; }
polyline.price { fill: none; stroke: #2b5fad; stroke-width: 1.5; }
polyline.equity, line.equity { fill: none; stroke: #0b6b3a; stroke-width: 1.5; }
polyline.hold, line.hold { fill: none; stroke: #7a7f8a; stroke-width: 1.2; stroke-dasharray: 5 3; }
rect.held-strip { fill: #2e8b57; }
path.entry-strip { stroke: #12853f; stroke-width: 1; }
path.exit-strip { stroke: #c0392b; stroke-width: 1; }
table.analysis td, table.trades td, table.monthly td { text-align: right; }
table.analysis th small { font-weight: normal; color: #5b6270; }
table.trades, table.top { font-size: 12px; }
table.trades th, table.trades td, table.top th, table.top td { padding: 2px 6px; }
table.trades tr.gap td { text-align: center; color: #5b6270; }
table.monthly td { min-width: 44px; }
table.monthly td.up1 { background: #eef8f0; } table.monthly td.up2 { background: #cdebd5; } table.monthly td.up3 { background: #9fd6ad; }
table.monthly td.down1 { background: #fbefee; } table.monthly td.down2 { background: #f3cfcb; } table.monthly td.down3 { background: #e6a29a; }
p.download { font-size: 14px; }
polygon.drawdown { fill: #e8a0a0; stroke: #b03030; stroke-width: 1; }
path.entry { fill: #12853f; }
path.exit { fill: #c0392b; }
)";

// Only for the pages that have notes, statistics or a holdout, so the
// others keep their bytes.
constexpr const char* kExtraStyle = R"(h3 { font-size: 15px; margin: 18px 0 6px 0; }
ul.notes { font-size: 13px; color: #8a4b00; }
table.statistics td, table.holdout-best td, table.holdout-all td { text-align: right; }
table.holdout-all tr.best td { background: #e3f4e8; font-weight: bold; }
p.dsr b { color: #0b6b3a; }
path.dots { stroke: #2b5fad; stroke-width: 4; stroke-linecap: round; stroke-opacity: 0.6; }
circle.marked { fill: none; stroke: #0b6b3a; stroke-width: 2; }
line.diagonal { stroke: #7a7f8a; stroke-width: 1; stroke-dasharray: 4 3; }
)";

}  // namespace

// Takes the first two parameters of the first candidate. An empty second name means a heatmap with
// one row; no candidates, or none with parameters, gives two empty names, which render_report does
// not accept as an x axis.
std::pair<std::string, std::string> default_axes(const std::vector<ResultRow>& rows) {
  std::pair<std::string, std::string> out;
  if (rows.empty()) return out;
  const auto& params = rows.front().params;
  if (!params.empty()) out.first = params[0].first;
  if (params.size() > 1) out.second = params[1].first;
  return out;
}

// Covers text between tags as well as attribute values in either kind of quotes. Apply it once
// only: a second pass would turn "&lt;" into "&amp;lt;".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only the base rules; kExtraStyle is added by render_report alone.
std::string_view report_style() { return kStyle; }

// Returns the page, or a message saying why the input cannot be drawn. The checks come first
// because the code after them reads the first candidate and expects usable axes.
std::expected<std::string, std::string> render_report(const ReportInput& in) {
  if (in.candidates.empty()) return std::unexpected("the run holds no candidates");
  // The names of the first candidate's parameters, kept ready for the error message so that the
  // user can see what to choose from.
  std::string names;
  for (const auto& [name, v] : in.candidates.front().params)
    names += (names.empty() ? "" : ", ") + name;
  for (const std::string* axis : {&in.x_param, &in.y_param}) {
    // Only the y axis may be left empty; an empty x axis goes on to the check below like any other
    // name.
    if (axis == &in.y_param && axis->empty()) continue;
    if (!has_param(in.candidates, *axis)) {
      return std::unexpected("no parameter `" + *axis + "` in the run's candidates; they have " +
                             (names.empty() ? std::string("none") : names));
    }
  }
  // With one parameter on both axes only the diagonal cells could ever be filled.
  if (in.x_param == in.y_param)
    return std::unexpected("the two axes name the same parameter `" + in.x_param + "`");

  const ResultRow* best = nullptr;
  // The loop runs to the end, so if several rows are marked the last one counts.
  for (const ResultRow& r : in.candidates)
    if (r.best) best = &r;
  if (!best) {
    // None marked: the one every run picks.
    std::vector<double> scores;
    // One score per candidate in the same order, so the index that comes back can be used on
    // in.candidates directly.
    for (const ResultRow& r : in.candidates) scores.push_back(r.score);
    best = &in.candidates[*lorvic::best_candidate_index(scores)];
  }

  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // The policy lets the page load nothing and run no script; only inline styles are allowed, which
  // is why the CSS is in the page and the charts are inline SVG.
  html +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'\">\n";
  // These sections are the ones that use the extra rules; the test has to name each input whose
  // section needs them.
  const bool extra = !in.notes.empty() || in.statistics || in.holdout;
  html += "<title>Lorvic run report: " + html_escape(in.strategy_name) + "</title>\n<style>" +
          kStyle + (extra ? kExtraStyle : "") + "</style>\n</head>\n<body>\n";
  html += "<h1>Lorvic run report: <span id=\"strategy-name\">" + html_escape(in.strategy_name) +
          "</span></h1>\n";
  html += "<p class=\"summary\">" + std::to_string(in.candidates.size()) +
          " candidates; best candidate <b id=\"best-index\">" + std::to_string(best->index) +
          "</b> with score <b id=\"best-score\">" + plain_number(best->score) + "</b> (" +
          html_escape(params_text(*best)) + "); return " + two_decimals(best->total_return_pct) +
          " % against a buy-and-hold return of " + two_decimals(in.benchmark_return_pct) +
          " %.</p>\n";
  html += "<h2>Inputs</h2>\n" + pairs_table(in.inputs, "inputs") + notes_section(in);
  if (!in.fingerprints.empty())
    html += "<h2>Fingerprints (SHA-256)</h2>\n" + pairs_table(in.fingerprints, "fingerprints");
  html += "<h2>Quality score by " + html_escape(in.x_param) +
          (in.y_param.empty() ? std::string() : " and " + html_escape(in.y_param)) + "</h2>\n" +
          heatmap(in);
  // Worked out once and handed to both the charts and the monthly table, so they agree on whether
  // the bars have times.
  const auto times = bar_times(in.curve);
  html +=
      "<h2>Best candidate " + std::to_string(best->index) + "</h2>\n" + analysis_table(in, *best);
  // Uses the same threshold as curve_charts, so the heading mentions the triangles only when they
  // are drawn.
  html += "<h2>Close with " +
          std::string(in.trades.size() > kMarkerTrades ? "entries and exits"
                                                       : "entries (▲) and exits (▼)") +
          ", equity against buy and hold, drawdown" + (times ? " (times in UTC)" : "") + "</h2>\n" +
          curve_charts({in.curve, in.trades}, times);
  html += statistics_section(in);
  html += deflated_sharpe_section(in);
  html += holdout_section(in);
  html += "<h2>Monthly returns (%)</h2>\n" + monthly_returns(in, times);
  html += "<h2>Trades</h2>\n" + trade_list(in);
  // The heading gives the real number of rows when there are fewer candidates than kTopRows.
  html += "<h2>Top " + std::to_string(std::min(kTopRows, in.candidates.size())) +
          " candidates</h2>\n" + top_table(in);
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace lorvic_author
