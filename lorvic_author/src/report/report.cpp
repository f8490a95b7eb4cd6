#include "lorvic_author/report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>

#include "lorvic_cuda_engine/selection.h"

namespace lorvic_author {
namespace {

constexpr double kNoTradeScore = -10000.0;
constexpr std::size_t kTopRows = 20;

// Coordinates in SVG user units, two decimals.
std::string coord(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

std::string attr(std::string_view name, const std::string& value) {
  return " " + std::string(name) + "=\"" + value + "\"";
}

// Red through yellow to green for t in [0, 1].
std::string ramp_colour(double t) {
  constexpr std::array<std::array<double, 3>, 3> kStops = {
      {{215, 48, 39}, {254, 224, 139}, {26, 152, 80}}};
  t = std::clamp(t, 0.0, 1.0);
  const std::size_t seg = t < 0.5 ? 0 : 1;
  const double u = t < 0.5 ? t * 2 : (t - 0.5) * 2;
  char buffer[8];
  const auto channel = [&](std::size_t c) {
    return static_cast<int>(
        std::lround(kStops[seg][c] + (kStops[seg + 1][c] - kStops[seg][c]) * u));
  };
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", channel(0), channel(1), channel(2));
  return buffer;
}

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
    if (auto v = param_value(r, name); v && !std::isnan(*v)) out.push_back(*v);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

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
  double cell = 0, left = 70, top = 10, width = 0, height = 0, legend_top = 0;
};

Cells best_per_cell(const ReportInput& in, const HeatmapLayout& at) {
  const std::vector<double>& xs = at.xs;
  const std::vector<double>& ys = at.ys;
  // The best score of each cell, and the candidate holding it.
  Cells cells;
  for (const ResultRow& r : in.candidates) {
    const auto x = param_value(r, in.x_param);
    const auto y = in.y_param.empty() ? std::optional<double>(0.0) : param_value(r, in.y_param);
    if (!x || !y || std::isnan(*x) || std::isnan(*y)) continue;
    const std::size_t cx = std::lower_bound(xs.begin(), xs.end(), *x) - xs.begin();
    const std::size_t cy = std::lower_bound(ys.begin(), ys.end(), *y) - ys.begin();
    const ResultRow*& held = cells[{cx, cy}];
    if (!held || r.score > held->score || (std::isnan(held->score) && !std::isnan(r.score))) {
      held = &r;
    }
  }
  return cells;
}

// The lowest and highest score of the cells that have one ([inf, -inf]
// when none has).
std::pair<double, double> score_span(const Cells& cells) {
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
          fill = ramp_colour(hi > lo ? (r.score - lo) / (hi - lo) : 1.0);
        }
        title += ": best score " + plain_number(r.score) + " (candidate " +
                 std::to_string(r.index) + ")";
      }
      svg += "<rect class=\"cell\"" + attr("x", coord(px)) + attr("y", coord(py)) +
             attr("width", coord(cell)) + attr("height", coord(cell)) + attr("fill", fill) +
             "><title>" + title + "</title></rect>\n";
      if (found != cells.end() && cell >= 36 && std::isfinite(found->second->score) &&
          found->second->score != kNoTradeScore) {
        char label[32];
        std::snprintf(label, sizeof label, "%.1f", found->second->score);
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
  for (std::size_t cx = 0; cx < xs.size(); cx += x_step) {
    svg += "<text class=\"tick\"" +
           attr("x", coord(left + cell * (static_cast<double>(cx) + 0.5))) +
           attr("y", coord(top + height + 16)) + " text-anchor=\"middle\">" + plain_number(xs[cx]) +
           "</text>\n";
  }
  const std::size_t y_step =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(14.0 / cell)));
  if (!in.y_param.empty()) {
    for (std::size_t cy = 0; cy < ys.size(); cy += y_step) {
      svg += "<text class=\"tick\"" + attr("x", coord(left - 6)) +
             attr("y", coord(top + height - cell * (static_cast<double>(cy) + 0.5) + 4)) +
             " text-anchor=\"end\">" + plain_number(ys[cy]) + "</text>\n";
    }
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
  for (int k = 0; k <= 4; ++k) {
    svg += "<stop offset=\"" + coord(k / 4.0) + "\" stop-color=\"" + ramp_colour(k / 4.0) + "\"/>";
  }
  svg += "</linearGradient></defs>\n";
  svg += "<rect" + attr("x", coord(left)) + attr("y", coord(legend_top)) +
         " width=\"200\" height=\"12\" fill=\"url(#ramp)\"/>\n";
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

std::string heatmap(const ReportInput& in) {
  HeatmapLayout at;
  at.xs = axis_values(in.candidates, in.x_param);
  at.ys = in.y_param.empty() ? std::vector<double>{0.0} : axis_values(in.candidates, in.y_param);
  at.cell =
      std::clamp(640.0 / static_cast<double>(std::max(at.xs.size(), at.ys.size())), 6.0, 44.0);
  at.width = at.cell * static_cast<double>(at.xs.size());
  at.height = at.cell * static_cast<double>(at.ys.size());
  at.legend_top = at.top + at.height + 58;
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

// One panel of the bar charts: x by bar index, y scaled to [lo, hi].
struct Panel {
  double top = 0, height = 0, left = 70, width = 810;
  double lo = 0, hi = 1;
  std::size_t bars = 1;
  double x(std::size_t i) const {
    return left + (bars > 1 ? width * static_cast<double>(i) / static_cast<double>(bars - 1) : 0.0);
  }
  double y(double v) const {
    return top + height - (hi > lo ? (v - lo) / (hi - lo) : 0.5) * height;
  }
};

// The points of a line worth drawing: every one for a short series; for a
// long one, the lowest and highest of each of kLineBuckets runs of bars, in
// bar order, so that a line of 100,000 bars costs some 4,000 points and
// still shows every peak and trough.
constexpr std::size_t kLineBuckets = 2000;
std::vector<std::size_t> drawn_points(const std::vector<double>& values) {
  const std::size_t n = values.size();
  std::vector<std::size_t> out;
  if (n <= 2 * kLineBuckets) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  for (std::size_t b = 0; b < kLineBuckets; ++b) {
    const std::size_t from = b * n / kLineBuckets;
    const std::size_t to = (b + 1) * n / kLineBuckets;
    std::size_t lo = from;
    std::size_t hi = from;
    for (std::size_t i = from; i < to; ++i) {
      if (!std::isfinite(values[i])) continue;
      if (!std::isfinite(values[lo]) || values[i] < values[lo]) lo = i;
      if (!std::isfinite(values[hi]) || values[i] > values[hi]) hi = i;
    }
    out.push_back(std::min(lo, hi));
    if (hi != lo) out.push_back(std::max(lo, hi));
  }
  if (out.back() != n - 1) out.push_back(n - 1);
  return out;
}

std::string polyline(const Panel& p, const std::vector<double>& values, const std::string& cls) {
  std::string points;
  for (const std::size_t i : drawn_points(values)) {
    if (!std::isfinite(values[i])) continue;
    if (!points.empty()) points += ' ';
    points += coord(p.x(i)) + "," + coord(p.y(values[i]));
  }
  return "<polyline class=\"" + cls + "\" points=\"" + points + "\"/>\n";
}

std::string y_ticks(const Panel& p, const std::string& unit) {
  std::string out;
  for (int k = 0; k <= 2; ++k) {
    const double v = p.lo + (p.hi - p.lo) * k / 2.0;
    out += "<text class=\"tick\"" + attr("x", coord(p.left - 6)) + attr("y", coord(p.y(v) + 4)) +
           " text-anchor=\"end\">" + two_decimals(v) + unit + "</text>\n";
    out += "<line class=\"grid\"" + attr("x1", coord(p.left)) +
           attr("x2", coord(p.left + p.width)) + attr("y1", coord(p.y(v))) +
           attr("y2", coord(p.y(v))) + "/>\n";
  }
  return out;
}

void bounds(const std::vector<double>& values, double& lo, double& hi) {
  lo = INFINITY;
  hi = -INFINITY;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!std::isfinite(lo)) lo = hi = 0;
  if (hi == lo) {
    lo -= 1;
    hi += 1;
  }
}

std::string curve_charts(const ReportInput& in) {
  const std::size_t n = in.curve.size();
  if (n == 0) return "<p>No per-bar curve was given.</p>\n";
  std::vector<double> close(n), equity(n), drawdown(n);
  double peak = -INFINITY;
  for (std::size_t i = 0; i < n; ++i) {
    close[i] = in.curve[i].close;
    equity[i] = in.curve[i].equity;
    peak = std::max(peak, equity[i]);
    drawdown[i] = peak > 0 ? -(peak - equity[i]) / peak * 100.0 : 0.0;
  }
  Panel price{30, 220};
  Panel eq{300, 150};
  Panel dd{500, 100};
  for (Panel* p : {&price, &eq, &dd}) p->bars = n;
  bounds(close, price.lo, price.hi);
  bounds(equity, eq.lo, eq.hi);
  bounds(drawdown, dd.lo, dd.hi);
  dd.hi = 0;
  if (dd.lo >= 0) dd.lo = -1;
  const double total_h = dd.top + dd.height + 40;
  std::string svg = "<svg class=\"chart\" role=\"img\" width=\"900\"" +
                    attr("height", coord(total_h)) + attr("viewBox", "0 0 900 " + coord(total_h)) +
                    " aria-label=\"price, equity and drawdown of the best candidate\">\n";
  // Bars held in a position, shaded behind the price.
  const double step = n > 1 ? price.width / static_cast<double>(n - 1) : price.width;
  for (std::size_t i = 0; i < n; ++i) {
    if (!in.curve[i].in_position) continue;
    std::size_t j = i;
    while (j + 1 < n && in.curve[j + 1].in_position) ++j;
    svg += "<rect class=\"held\"" + attr("x", coord(price.x(i) - step / 2)) +
           attr("y", coord(price.top)) + attr("width", coord(price.x(j) - price.x(i) + step)) +
           attr("height", coord(price.height)) + "/>\n";
    i = j;
  }
  svg +=
      "<text class=\"panel-name\" x=\"70\"" + attr("y", coord(price.top - 10)) + ">close</text>\n";
  svg += y_ticks(price, "") + polyline(price, close, "price");
  for (const lorvic::Trade& t : in.trades) {
    const std::string details = html_escape(t.side) + " " + std::to_string(t.entry_index) + " → " +
                                std::to_string(t.exit_index) + ", " + plain_number(t.entry_price) +
                                " → " + plain_number(t.exit_price) + ", " +
                                two_decimals(t.pnl_pct) + " %, " + html_escape(t.reason);
    if (t.entry_index < n) {
      const double x = price.x(t.entry_index), y = price.y(close[t.entry_index]);
      svg += "<path class=\"entry\" d=\"M" + coord(x) + " " + coord(y + 2) +
             " l-6 10 h12 z\"><title>entry: " + details + "</title></path>\n";
    }
    if (t.exit_index < n) {
      const double x = price.x(t.exit_index), y = price.y(close[t.exit_index]);
      svg += "<path class=\"exit\" d=\"M" + coord(x) + " " + coord(y - 2) +
             " l-6 -10 h12 z\"><title>exit: " + details + "</title></path>\n";
    }
  }
  svg += "<text class=\"panel-name\" x=\"70\"" + attr("y", coord(eq.top - 10)) + ">equity</text>\n";
  svg += y_ticks(eq, "") + polyline(eq, equity, "equity");
  svg +=
      "<text class=\"panel-name\" x=\"70\"" + attr("y", coord(dd.top - 10)) + ">drawdown</text>\n";
  std::string area = coord(dd.x(0)) + "," + coord(dd.y(0));
  for (const std::size_t i : drawn_points(drawdown)) {
    area += " " + coord(dd.x(i)) + "," + coord(dd.y(drawdown[i]));
  }
  area += " " + coord(dd.x(n - 1)) + "," + coord(dd.y(0));
  svg += y_ticks(dd, " %") + "<polygon class=\"drawdown\" points=\"" + area + "\"/>\n";
  // The time axis: first, middle and last bar.
  for (const std::size_t i : {std::size_t{0}, n / 2, n - 1}) {
    const std::string label =
        in.curve[i].timestamp ? html_escape(*in.curve[i].timestamp) : "bar " + std::to_string(i);
    const char* anchor = i == 0 ? "start" : i == n - 1 ? "end" : "middle";
    svg += "<text class=\"tick\"" + attr("x", coord(dd.x(i))) +
           attr("y", coord(dd.top + dd.height + 24)) + " text-anchor=\"" + anchor + "\">" + label +
           "</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}

std::string top_table(const ReportInput& in) {
  const std::vector<ResultRow> top = select_top(in.candidates, kTopRows);
  std::vector<std::string> names;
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

std::string pairs_table(const std::vector<std::pair<std::string, std::string>>& pairs,
                        const char* cls) {
  std::string out = std::string("<table class=\"") + cls + "\">\n";
  for (const auto& [label, value] : pairs) {
    out += "<tr><th>" + html_escape(label) + "</th><td>" + html_escape(value) + "</td></tr>\n";
  }
  return out + "</table>\n";
}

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
polyline.equity { fill: none; stroke: #0b6b3a; stroke-width: 1.5; }
polygon.drawdown { fill: #e8a0a0; stroke: #b03030; stroke-width: 1; }
path.entry { fill: #12853f; }
path.exit { fill: #c0392b; }
)";

}  // namespace

std::pair<std::string, std::string> default_axes(const std::vector<ResultRow>& rows) {
  std::pair<std::string, std::string> out;
  if (rows.empty()) return out;
  const auto& params = rows.front().params;
  if (!params.empty()) out.first = params[0].first;
  if (params.size() > 1) out.second = params[1].first;
  return out;
}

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

std::expected<std::string, std::string> render_report(const ReportInput& in) {
  if (in.candidates.empty()) return std::unexpected("the run holds no candidates");
  std::string names;
  for (const auto& [name, v] : in.candidates.front().params)
    names += (names.empty() ? "" : ", ") + name;
  for (const std::string* axis : {&in.x_param, &in.y_param}) {
    if (axis == &in.y_param && axis->empty()) continue;
    if (!has_param(in.candidates, *axis)) {
      return std::unexpected("no parameter `" + *axis + "` in the run's candidates; they have " +
                             (names.empty() ? std::string("none") : names));
    }
  }
  if (in.x_param == in.y_param)
    return std::unexpected("the two axes name the same parameter `" + in.x_param + "`");

  const ResultRow* best = nullptr;
  for (const ResultRow& r : in.candidates)
    if (r.best) best = &r;
  if (!best) {
    // None marked: the one every run picks.
    std::vector<double> scores;
    for (const ResultRow& r : in.candidates) scores.push_back(r.score);
    best = &in.candidates[*lorvic::best_candidate_index(scores)];
  }

  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'\">\n";
  html += "<title>Lorvic run report: " + html_escape(in.strategy_name) + "</title>\n<style>" +
          kStyle + "</style>\n</head>\n<body>\n";
  html += "<h1>Lorvic run report: <span id=\"strategy-name\">" + html_escape(in.strategy_name) +
          "</span></h1>\n";
  html += "<p class=\"summary\">" + std::to_string(in.candidates.size()) +
          " candidates; best candidate <b id=\"best-index\">" + std::to_string(best->index) +
          "</b> with score <b id=\"best-score\">" + plain_number(best->score) + "</b> (" +
          html_escape(params_text(*best)) + "); return " + two_decimals(best->total_return_pct) +
          " % against a buy-and-hold return of " + two_decimals(in.benchmark_return_pct) +
          " %.</p>\n";
  html += "<h2>Inputs</h2>\n" + pairs_table(in.inputs, "inputs");
  if (!in.fingerprints.empty())
    html += "<h2>Fingerprints (SHA-256)</h2>\n" + pairs_table(in.fingerprints, "fingerprints");
  html += "<h2>Quality score by " + html_escape(in.x_param) +
          (in.y_param.empty() ? std::string() : " and " + html_escape(in.y_param)) + "</h2>\n" +
          heatmap(in);
  html += "<h2>Best candidate " + std::to_string(best->index) +
          ": close with entries (▲) and exits (▼), equity, drawdown</h2>\n" + curve_charts(in);
  html += "<h2>Top " + std::to_string(std::min(kTopRows, in.candidates.size())) +
          " candidates</h2>\n" + top_table(in);
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace lorvic_author
