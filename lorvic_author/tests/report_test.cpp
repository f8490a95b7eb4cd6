// The HTML report renderer on a hand-made run: escaping, the best candidate,
// the best score per heatmap cell, and a file that loads nothing.
#include "lorvic_author/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using lorvic_author::ReportInput;
using lorvic_author::ResultRow;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

ReportInput sample() {
  ReportInput in;
  in.strategy_name = "<script>alert(1)</script> & co";
  in.inputs = {{"script", "a<b>.lvc"}, {"bars", "bars.csv (5 bars)"}};
  in.fingerprints = {{"bars", std::string(64, 'a')}};
  in.benchmark_return_pct = 8.089999999999996;
  // Two candidates share the cell fast=3, slow=10; the better one counts.
  in.candidates = {
      {0, {{"fast", 3}, {"slow<x>", 10}}, 1.5, 1, 2, 5, 60, 10100, 5, false},
      {1, {{"fast", 3}, {"slow<x>", 10}}, 8.101, 5.3, 1.78, 6, 83.33, 10529.97, 5, true},
      {2, {{"fast", 4}, {"slow<x>", 10}}, -10000, 0, 0, 0, 0, 10000, 5, false},
      {3, {{"fast", 4}, {"slow<x>", 12}}, NAN, 0, 0, 0, 0, 10000, 5, false},
  };
  in.x_param = "fast";
  in.y_param = "slow<x>";
  const double closes[] = {100, 101, 99, 103, 104};
  for (int i = 0; i < 5; ++i) {
    in.curve.push_back({"2026-01-05T0" + std::to_string(i) + ":00:00Z<i>", closes[i],
                        i >= 1 && i <= 3, 10000 + 10.0 * i * (i == 2 ? -1 : 1), std::nullopt});
  }
  in.trades = {{"long", 1, 3, 101, 103, 1.98, "take_profit<"}};
  return in;
}

TEST(HtmlEscape, MarkupCharacters) {
  EXPECT_EQ(lorvic_author::html_escape("<a href=\"x\">Tom & 'Jerry'</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(lorvic_author::html_escape("plain ü"), "plain ü");
}

TEST(Report, EscapesEveryTextFromTheScriptAndTheData) {
  auto html = lorvic_author::render_report(sample());
  ASSERT_TRUE(html.has_value()) << html.error();
  EXPECT_EQ(html->find("<script"), std::string::npos);
  EXPECT_NE(html->find("<span id=\"strategy-name\">&lt;script&gt;alert(1)&lt;/script&gt; &amp; co"
                       "</span>"),
            std::string::npos);
  EXPECT_EQ(html->find("slow<x>"), std::string::npos);
  EXPECT_NE(html->find("slow&lt;x&gt;"), std::string::npos);
  EXPECT_EQ(html->find("Z<i>"), std::string::npos);  // timestamps
  EXPECT_EQ(html->find("a<b>"), std::string::npos);  // inputs
  EXPECT_EQ(html->find("take_profit<"), std::string::npos);
}

TEST(Report, ShowsTheBestCandidateAndTheBestScorePerCell) {
  auto html = lorvic_author::render_report(sample());
  ASSERT_TRUE(html.has_value()) << html.error();
  EXPECT_NE(html->find("<b id=\"best-index\">1</b> with score <b id=\"best-score\">8.101</b>"),
            std::string::npos);
  EXPECT_NE(html->find("buy-and-hold return of 8.09 %"), std::string::npos);
  // 2 x 2 cells: one with the better of two scores, one without trades, one
  // whose score is not a number, one with no candidate.
  EXPECT_EQ(count(*html, "<rect class=\"cell\""), 4u);
  EXPECT_NE(html->find("fast=3, slow&lt;x&gt;=10: best score 8.101 (candidate 1)"),
            std::string::npos);
  EXPECT_EQ(html->find("best score 1.5"), std::string::npos);
  EXPECT_NE(html->find("fast=4, slow&lt;x&gt;=10: best score -10000 (candidate 2)"),
            std::string::npos);
  EXPECT_NE(html->find("fast=3, slow&lt;x&gt;=12: no candidate"), std::string::npos);
  // Entry and exit markers of the one trade; the top table lists all four.
  EXPECT_EQ(count(*html, "<path class=\"entry\""), 1u);
  EXPECT_EQ(count(*html, "<path class=\"exit\""), 1u);
  EXPECT_EQ(count(*html, "<tr class=\"best\">"), 1u);
  EXPECT_NE(html->find("<h2>Top 4 candidates</h2>"), std::string::npos);
}

TEST(Report, LoadsNothing) {
  auto html = lorvic_author::render_report(sample());
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->find("://"), std::string::npos);
  EXPECT_EQ(html->find("src="), std::string::npos);
  EXPECT_EQ(html->find("@import"), std::string::npos);
  EXPECT_EQ(count(*html, "url("), count(*html, "url(#"));
  EXPECT_NE(html->find("content=\"default-src 'none'; style-src 'unsafe-inline'\""),
            std::string::npos);
}

TEST(Report, RefusesAxesThatNameNoParameter) {
  ReportInput in = sample();
  in.x_param = "slow";
  auto html = lorvic_author::render_report(in);
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error(), "no parameter `slow` in the run's candidates; they have fast, slow<x>");
  in = sample();
  in.y_param = "fast";
  EXPECT_FALSE(lorvic_author::render_report(in).has_value());
  in = sample();
  in.y_param.clear();  // one row
  auto one_row = lorvic_author::render_report(in);
  ASSERT_TRUE(one_row.has_value()) << one_row.error();
  EXPECT_EQ(count(*one_row, "<rect class=\"cell\""), 2u);
  in.candidates.clear();
  EXPECT_EQ(lorvic_author::render_report(in).error(), "the run holds no candidates");
}

}  // namespace

namespace {

// The points of the polyline of class `cls`.
std::size_t polyline_points(const std::string& html, const std::string& cls) {
  const std::string head = "<polyline class=\"" + cls + "\" points=\"";
  const std::size_t at = html.find(head);
  if (at == std::string::npos) return 0;
  const std::size_t from = at + head.size();
  const std::string points = html.substr(from, html.find('"', from) - from);
  return points.empty() ? 0 : count(points, " ") + 1;
}

// The y values of a polyline's points.
std::vector<double> polyline_ys(const std::string& html, const std::string& cls) {
  const std::string head = "<polyline class=\"" + cls + "\" points=\"";
  const std::size_t from = html.find(head) + head.size();
  const std::string points = html.substr(from, html.find('"', from) - from);
  std::vector<double> ys;
  for (std::size_t at = points.find(','); at != std::string::npos; at = points.find(',', at + 1)) {
    ys.push_back(std::stod(points.substr(at + 1)));
  }
  return ys;
}

// A long curve is drawn at the chart's resolution, two points per pixel
// column at most, and still holds its extremes; a short one with every bar.
TEST(Report, DrawsALongCurvePerPixelColumnKeepingItsPeaks) {
  ReportInput in = sample();
  EXPECT_EQ(polyline_points(*lorvic_author::render_report(in), "price"), 5u);
  in.curve.clear();
  in.trades.clear();
  const std::size_t n = 100000;
  for (std::size_t i = 0; i < n; ++i) {
    const double close = i == 54321 ? 500.0 : i == 777 ? 1.0 : 100.0 + std::sin(i * 0.01);
    in.curve.push_back(
        {std::nullopt, close, false, 10000.0 + static_cast<double>(i % 1000), std::nullopt});
  }
  const std::string html = *lorvic_author::render_report(in);
  // The plot is at most 900 pixels wide: two points a column and the ends.
  EXPECT_LE(polyline_points(html, "price"), 1802u);
  EXPECT_GT(polyline_points(html, "price"), 600u);
  EXPECT_LE(polyline_points(html, "equity"), 1802u);
  EXPECT_LT(html.size(), 200000u);
  std::vector<double> ys = polyline_ys(html, "price");
  std::sort(ys.begin(), ys.end());
  const double median = ys[ys.size() / 2];
  // Closes near 100 on an axis from 0 to 600, 220 pixels high: the spike to
  // 500 some 147 pixels above them, the one to 1 some 36 below.
  EXPECT_LT(ys.front(), median - 120) << "the spike up is drawn";
  EXPECT_GT(ys.back(), median + 30) << "the spike down is drawn";
}

// The labels of the first time axis (the price panel's).
std::vector<std::string> time_labels(const std::string& html) {
  std::vector<std::string> out;
  const std::size_t end = html.find("<text class=\"panel-name\"", html.find(">close</text>"));
  for (std::size_t at = html.find("<text class=\"tick time\""); at < end;
       at = html.find("<text class=\"tick time\"", at + 1)) {
    const std::size_t from = html.find('>', at) + 1;
    out.push_back(html.substr(from, html.find('<', from) - from));
  }
  return out;
}

ReportInput timed(std::size_t bars, std::int64_t first, std::int64_t step) {
  ReportInput in = sample();
  in.trades.clear();
  in.curve.clear();
  for (std::size_t i = 0; i < bars; ++i) {
    const std::int64_t t = first + step * static_cast<std::int64_t>(i);
    in.curve.push_back({std::to_string(t), 100.0 + static_cast<double>(i % 7), false,
                        10000.0 + static_cast<double>(i), lorvic::Instant{t, 0}});
  }
  return in;
}

// Time axes carry round dates and times (UTC) at a step that suits the
// span; bars without times are counted instead.
TEST(Report, LabelsTheTimeAxisWithRoundDates) {
  constexpr std::int64_t k2026 = 1767225600;  // 2026-01-01T00:00:00Z, a Thursday
  constexpr std::int64_t kHour = 3600, kDay = 86400;
  struct Case {
    std::size_t bars;
    std::int64_t first, step;
    std::vector<std::string> labels;
  } cases[] = {
      // 8 hours of ten-minute bars: every 3 hours, the date under the first.
      {48, k2026, 600, {"00:00", "2026-01-01", "03:00", "06:00"}},
      // Five days of hourly bars from 05:30: each midnight.
      {120,
       k2026 + 5 * kHour + 1800,
       kHour,
       {"2026-01-02", "2026-01-03", "2026-01-04", "2026-01-05", "2026-01-06"}},
      // Five weeks of days: Mondays.
      {35, k2026, kDay, {"2026-01-05", "2026-01-12", "2026-01-19", "2026-01-26", "2026-02-02"}},
      // 1,000 days: half years.
      {1000, k2026, kDay, {"2026-01", "2026-07", "2027-01", "2027-07", "2028-01", "2028-07"}},
      // A million ten-minute bars (19 years): every five years.
      {1000000, k2026, 600, {"2030", "2035", "2040", "2045"}},
  };
  for (const Case& c : cases) {
    const std::string html = *lorvic_author::render_report(timed(c.bars, c.first, c.step));
    EXPECT_EQ(time_labels(html), c.labels) << c.bars << " bars from " << c.first;
    EXPECT_NE(html.find("(times in UTC)"), std::string::npos);
  }
  ReportInput untimed = timed(1000, k2026, kDay);
  untimed.curve[500].time.reset();  // one bar without a time: bars are counted
  EXPECT_EQ(time_labels(*lorvic_author::render_report(untimed)),
            (std::vector<std::string>{"bar 0", "bar 200", "bar 400", "bar 600", "bar 800"}));
  ReportInput backwards = timed(3, k2026, kDay);
  std::swap(backwards.curve[0].time, backwards.curve[2].time);
  EXPECT_EQ(time_labels(*lorvic_author::render_report(backwards)),
            (std::vector<std::string>{"bar 0", "bar 1", "bar 2"}));
}

}  // namespace

namespace {

// The CSV a data: URL holds, percent-decoded.
std::string data_url_text(const std::string& html) {
  const std::string head = "href=\"data:text/csv;charset=utf-8,";
  const std::size_t from = html.find(head) + head.size();
  const std::string body = html.substr(from, html.find('"', from) - from);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '%') {
      out += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += body[i];
    }
  }
  return out;
}

ReportInput with_trades(std::size_t bars, std::size_t trades) {
  ReportInput in = sample();
  in.curve.clear();
  in.trades.clear();
  for (std::size_t i = 0; i < bars; ++i) {
    in.curve.push_back({"t" + std::to_string(i), 100.0 + static_cast<double>(i % 13), false,
                        10000.0, std::nullopt});
  }
  for (std::size_t k = 0; k < trades; ++k) {
    const std::size_t entry = k * (bars / trades);
    for (std::size_t i = entry; i <= entry + 1; ++i) in.curve[i].in_position = true;
    in.trades.push_back({"long", entry, entry + 2, 100.5 + static_cast<double>(k), 101.25,
                         0.1 * static_cast<double>(k), "take_profit"});
  }
  return in;
}

// Every trade in the CSV download, the first and last ten in the table; a
// text with markup and CSV quotes stays escaped in both; times read as
// times are shown as UTC dates.
TEST(Report, ListsTheTradesAndEmbedsEveryOneAsCsv) {
  ReportInput in = with_trades(100, 25);
  in.curve[4].timestamp = "2026-01-05 \"<b>\", & more";
  in.trades[24].reason = "exit, \"signal\" <x> & 'y' #1 50%";
  // Epoch milliseconds: a date in the table, the bars file's text in the CSV.
  in.curve[0].timestamp = "1767225600000";
  in.curve[0].time = lorvic::Instant{1767225600, 0};
  const std::string html = *lorvic_author::render_report(in);
  const std::size_t at = html.find("<table class=\"trades\">");
  const std::string table = html.substr(at, html.find("</table>", at) - at);
  EXPECT_EQ(count(table, "<tr><td>"), 20u);
  EXPECT_NE(html.find("<tr><td>10</td>"), std::string::npos);
  EXPECT_EQ(html.find("<tr><td>11</td>"), std::string::npos);
  EXPECT_NE(html.find("<tr><td>16</td>"), std::string::npos);
  EXPECT_NE(html.find("… 5 trades more in the CSV …"), std::string::npos);
  EXPECT_NE(html.find("Download all 25 trades as CSV"), std::string::npos);
  EXPECT_NE(html.find("exit, &quot;signal&quot; &lt;x&gt; &amp; &#39;y&#39; #1 50%"),
            std::string::npos);
  const std::string csv = data_url_text(html);
  EXPECT_EQ(count(csv, "\n"), 26u);
  EXPECT_EQ(csv.substr(0, csv.find('\n', csv.find('\n') + 1) + 1),
            "trade,side,entryBar,entryTime,entryPrice,exitBar,exitTime,exitPrice,reason,"
            "returnPct\n"
            "0,long,0,1767225600000,100.5,2,t2,101.25,take_profit,0\n");
  EXPECT_NE(table.find("<td><span title=\"1767225600000\">2026-01-01T00:00:00Z</span></td>"),
            std::string::npos);
  EXPECT_NE(csv.find("\n1,long,4,\"2026-01-05 \"\"<b>\"\", & more\",101.5,6,t6,101.25,take_profit,"
                     "0.1\n"),
            std::string::npos);
  EXPECT_NE(csv.find("\n24,long,96,t96,124.5,98,t98,101.25,\"exit, \"\"signal\"\" <x> & 'y' #1 "
                     "50%\",2.4000000000000004\n"),
            std::string::npos);
  // The URL itself holds nothing HTML or a URL would read: no quote, no
  // markup, no space, no fragment.
  const std::string head = "href=\"data:text/csv;charset=utf-8,";
  const std::size_t from = html.find(head) + head.size();
  const std::string body = html.substr(from, html.find('"', from) - from);
  EXPECT_EQ(body.find_first_of("<>&'# \n"), std::string::npos);
  EXPECT_GT(body.size(), csv.size());

  in.trades.clear();
  EXPECT_NE(lorvic_author::render_report(in)->find("<p>The best candidate made no trades.</p>"),
            std::string::npos);
}

// Up to 300 trades get a marker each; more, a strip of ticks per pixel
// column. A million bars with 50,000 trades: all but the trades' CSV stays
// small.
TEST(Report, ShowsManyTradesAsAStripAndStaysSmall) {
  const std::string few = *lorvic_author::render_report(with_trades(3000, 300));
  EXPECT_EQ(count(few, "<path class=\"entry\""), 300u);
  EXPECT_EQ(count(few, "<path class=\"exit\""), 300u);
  EXPECT_EQ(few.find("<path class=\"entry-strip\""), std::string::npos);
  // 300 held stretches of two bars each on a plot some 800 pixels wide.
  EXPECT_EQ(count(few, "<rect class=\"held\""), 300u);

  const std::string many = *lorvic_author::render_report(with_trades(3000, 301));
  EXPECT_EQ(count(many, "<path class=\"entry\""), 0u);
  EXPECT_EQ(count(many, "<path class=\"entry-strip\""), 1u);
  EXPECT_EQ(count(many, "<path class=\"exit-strip\""), 1u);
  EXPECT_NE(many.find("301 trades: entries per pixel column"), std::string::npos);

  ReportInput big = with_trades(1000000, 50000);
  big.all_trades_command = "lorvic backtest 's.lvc' --bars b.csv --trades trades.csv";
  const std::string million = *lorvic_author::render_report(big);
  EXPECT_LT(million.size(), 300000u + lorvic_author::kTradesDownloadBytes) << million.size();
  EXPECT_LE(count(million, "<rect class=\"held-strip\""), 900u);
  EXPECT_NE(million.find("<code id=\"all-trades\">lorvic backtest &#39;s.lvc&#39; --bars b.csv "
                         "--trades trades.csv</code>"),
            std::string::npos);
}

// The trades' CSV download holds every trade while it fits the page's
// bound, else the first ones, cut at a line: always the first lines of
// what `backtest --trades` writes.
TEST(Report, BoundsTheTradesDownload) {
  struct Case {
    std::size_t bars, trades;
    bool whole;
  };
  for (const Case& c : {Case{3000, 300, true}, Case{200000, 9000, true},
                        Case{1000000, 20000, false}, Case{1000000, 50000, false}}) {
    SCOPED_TRACE(c.trades);
    const ReportInput in = with_trades(c.bars, c.trades);
    const std::string html = *lorvic_author::render_report(in);
    const std::string csv = data_url_text(html);
    const std::string all = lorvic_author::trades_csv(in.trades, [&](std::uint64_t bar) {
      return std::optional<std::string_view>(*in.curve[bar].timestamp);
    });
    const std::size_t held = count(csv, "\n") - 1;
    EXPECT_TRUE(all.starts_with(csv));
    EXPECT_TRUE(csv.ends_with("\n"));
    const std::string head = "href=\"data:text/csv;charset=utf-8,";
    const std::size_t from = html.find(head) + head.size();
    const std::size_t body = html.find('"', from) - from;
    EXPECT_LE(body, lorvic_author::kTradesDownloadBytes);
    if (c.whole) {
      EXPECT_EQ(held, c.trades);
      EXPECT_NE(html.find("download=\"trades.csv\""), std::string::npos);
    } else {
      EXPECT_LT(held, c.trades);
      // Within a line of the bound.
      EXPECT_GT(body + 200, lorvic_author::kTradesDownloadBytes);
      EXPECT_NE(html.find("download=\"trades-first-" + std::to_string(held) + ".csv\""),
                std::string::npos);
      EXPECT_NE(html.find("Download the first " + std::to_string(held) + " of " +
                          std::to_string(c.trades) + " trades as CSV"),
                std::string::npos);
      EXPECT_EQ(html.find("id=\"all-trades\""), std::string::npos) << "no command was given";
    }
  }
}

// The analysis as `backtest` computes it: exact in each cell's title; a
// value that has none says why.
TEST(Report, ShowsTheAnalysis) {
  ReportInput in = sample();
  lorvic_author::Analysis a;
  a.exposure_pct = 60;
  a.profit_factor = std::nullopt;
  a.average_trade_pct = 1.98;
  a.sharpe = 1.2345678901234567;
  a.sortino = -0.5;
  a.periods_per_year = 8760;
  a.longest_drawdown_bars = 2;
  in.analysis = a;
  const std::string html = *lorvic_author::render_report(in);
  EXPECT_NE(html.find("<td id=\"sharpe\" title=\"1.2345678901234567\">1.23</td>"),
            std::string::npos);
  EXPECT_NE(html.find("<td id=\"sortino\" title=\"-0.5\">-0.5</td>"), std::string::npos);
  EXPECT_NE(html.find("<td id=\"profit-factor\">none (no losing trade)</td>"), std::string::npos);
  EXPECT_NE(html.find("<td id=\"exposure\" title=\"60\">60 %</td>"), std::string::npos);
  EXPECT_NE(html.find("annualised over 8760 bars a year"), std::string::npos);
  EXPECT_NE(html.find("<td id=\"longest-drawdown\">2 bars</td>"), std::string::npos);
}

// Buy and hold starts at the first bar's equity and follows the close.
TEST(Report, DrawsBuyAndHoldBesideTheEquity) {
  const std::string html = *lorvic_author::render_report(sample());
  const std::vector<double> hold = polyline_ys(html, "hold");
  const std::vector<double> equity = polyline_ys(html, "equity");
  ASSERT_EQ(hold.size(), 5u);
  EXPECT_EQ(hold[0], equity[0]);
  // Closes 100, 101, 99, 103, 104: up, down, up, up (y grows downwards).
  EXPECT_LT(hold[1], hold[0]);
  EXPECT_GT(hold[2], hold[1]);
  EXPECT_LT(hold[3], hold[2]);
  EXPECT_LT(hold[4], hold[3]);
  EXPECT_NE(html.find(">buy and hold</text>"), std::string::npos);
}

// Each UTC month's last equity against the month before's; the year's
// against the year before's last.
TEST(Report, TabulatesMonthlyReturns) {
  constexpr std::int64_t kDec31 = 1767139200;  // 2025-12-31T00:00:00Z
  ReportInput in = timed(91, kDec31, 86400);   // to 2026-03-31
  for (std::size_t i = 0; i < in.curve.size(); ++i) {
    // 10000 to the end of January, 11000 in February, 9900 in March.
    in.curve[i].equity = i <= 31 ? 10000 : i <= 59 ? 11000 : 9900;
  }
  const std::string html = *lorvic_author::render_report(in);
  EXPECT_NE(html.find("<tr><th>2025</th><td></td><td></td><td></td><td></td><td></td><td></td>"
                      "<td></td><td></td><td></td><td></td><td></td><td>0</td><td>0</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr><th>2026</th><td>0</td><td class=\"up3\">10</td>"
                      "<td class=\"down3\">-10</td><td></td>"),
            std::string::npos);
  EXPECT_NE(html.find("<td class=\"down2\">-1</td></tr>"), std::string::npos);
  in.curve[3].time.reset();
  EXPECT_NE(lorvic_author::render_report(in)->find("Monthly returns need bars whose every"),
            std::string::npos);
}

}  // namespace
