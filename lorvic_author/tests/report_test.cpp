// The HTML report renderer on a hand-made run: escaping, the best candidate,
// the best score per heatmap cell, and a file that loads nothing.
#include "lorvic_author/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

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
                        i >= 1 && i <= 3, 10000 + 10.0 * i * (i == 2 ? -1 : 1)});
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

// A long curve is drawn with a bounded number of points that still holds
// its extremes; a short one with every bar.
TEST(Report, ThinsTheLinesOfALongCurveKeepingItsPeaks) {
  ReportInput in = sample();
  EXPECT_EQ(polyline_points(*lorvic_author::render_report(in), "price"), 5u);
  in.curve.clear();
  in.trades.clear();
  const std::size_t n = 100000;
  for (std::size_t i = 0; i < n; ++i) {
    const double close = i == 54321 ? 500.0 : i == 777 ? 1.0 : 100.0 + std::sin(i * 0.01);
    in.curve.push_back({std::nullopt, close, false, 10000.0 + static_cast<double>(i % 1000)});
  }
  const std::string html = *lorvic_author::render_report(in);
  EXPECT_LE(polyline_points(html, "price"), 4001u);
  EXPECT_GT(polyline_points(html, "price"), 2000u);
  EXPECT_LE(polyline_points(html, "equity"), 4001u);
  EXPECT_LT(html.size(), 400000u);
  // The spike up is the panel's top (y 30), the spike down its bottom (y 250).
  const std::string head = "<polyline class=\"price\" points=\"";
  const std::size_t from = html.find(head) + head.size();
  const std::string points = html.substr(from, html.find('"', from) - from);
  double top = INFINITY, bottom = -INFINITY;
  for (std::size_t at = points.find(','); at != std::string::npos; at = points.find(',', at + 1)) {
    const double y = std::stod(points.substr(at + 1));
    top = std::min(top, y);
    bottom = std::max(bottom, y);
  }
  EXPECT_NEAR(top, 30.0, 0.01) << "the spike up is drawn";
  EXPECT_NEAR(bottom, 250.0, 0.01) << "the spike down is drawn";
}

}  // namespace
