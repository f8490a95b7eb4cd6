// The embedded market fixture: its exact textual form, the shape of the
// series, and the fixture stage's identity checks.
#include "slice_runner/fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "lorvic_cuda_engine/bar_json.h"
#include "lorvic_cuda_engine/training_market_profile.h"
#include "pinned/pinned_identity.h"

namespace slice_runner {
namespace {

// Records, per object, the member keys in text order and the kinds of the
// values, so the test sees the fixture as written, not as a sorted map.
class FormRecorder : public canonical_json::EventHandler {
 public:
  std::vector<std::vector<std::string>> keys;
  int non_double_numbers = 0;
  int depth = 0;
  std::optional<std::string> on_null() override { return "null in fixture"; }
  std::optional<std::string> on_bool(bool) override { return "bool in fixture"; }
  std::optional<std::string> on_unsigned(std::uint64_t) override { return count_integer(); }
  std::optional<std::string> on_signed(std::int64_t) override { return count_integer(); }
  std::optional<std::string> on_double(double) override { return std::nullopt; }
  std::optional<std::string> on_string(std::string_view) override { return std::nullopt; }
  std::optional<std::string> on_begin_array() override { return enter(); }
  std::optional<std::string> on_end_array() override { return leave(); }
  std::optional<std::string> on_begin_object() override {
    keys.emplace_back();
    return enter();
  }
  std::optional<std::string> on_key(std::string_view key) override {
    keys.back().emplace_back(key);
    return std::nullopt;
  }
  std::optional<std::string> on_end_object() override { return leave(); }

 private:
  std::optional<std::string> count_integer() {
    ++non_double_numbers;
    return std::nullopt;
  }
  std::optional<std::string> enter() {
    ++depth;
    return depth > 2 ? std::optional<std::string>("nested too deep") : std::nullopt;
  }
  std::optional<std::string> leave() {
    --depth;
    return std::nullopt;
  }
};

std::vector<lorvic::Bar> all_fixture_bars() {
  auto bars = lorvic::bars_from_json_text(embedded_fixture_text());
  EXPECT_TRUE(bars.has_value()) << bars.error();
  return bars.value_or(std::vector<lorvic::Bar>{});
}

std::string expected_timestamp(int bar) {
  // Ten-minute bars from Monday 2026-06-22 00:00; the 1000 bars stay in June.
  const int minutes = bar * 10;
  char text[32];
  std::snprintf(text, sizeof text, "2026-06-%02dT%02d:%02d:00Z", 22 + minutes / 1440,
                minutes % 1440 / 60, minutes % 60);
  return text;
}

TEST(EmbeddedFixture, IsCompactWithMembersInBarOrderAndOneLineFeed) {
  const std::string_view text = embedded_fixture_text();
  ASSERT_GT(text.size(), 100'000u);
  EXPECT_EQ(text.substr(0, 2), "[{");
  EXPECT_EQ(text.substr(text.size() - 3), "}]\n");
  EXPECT_EQ(text.find_first_of(" \t\r\n"), text.size() - 1);

  FormRecorder recorder;
  ASSERT_TRUE(canonical_json::read_events(text, recorder).has_value());
  EXPECT_EQ(recorder.non_double_numbers, 0) << "every price and volume is written as a double";
  ASSERT_EQ(recorder.keys.size(), kFixtureBars);
  const std::vector<std::string> order = {"timestamp", "open", "high", "low", "close", "volume"};
  for (std::size_t i = 0; i < recorder.keys.size(); ++i) {
    ASSERT_EQ(recorder.keys[i], order) << "bar " << i;
  }
}

TEST(EmbeddedFixture, WritesEveryNumberInItsShortestCanonicalForm) {
  // Re-writing the parsed bars with the canonical double writer reproduces
  // the text byte for byte, so each number is in its shortest form with
  // ".0" on integral values.
  std::string rewritten = "[";
  for (const lorvic::Bar& bar : all_fixture_bars()) {
    if (rewritten.size() > 1) rewritten += ',';
    rewritten += "{\"timestamp\":";
    canonical_json::append_string(rewritten, bar.timestamp.value_or(""));
    for (const auto& [key, value] : {std::pair{"open", bar.open},
                                     {"high", bar.high},
                                     {"low", bar.low},
                                     {"close", bar.close},
                                     {"volume", bar.volume}}) {
      rewritten += std::string(",\"") + key + "\":";
      canonical_json::append_double(rewritten, value);
    }
    rewritten += '}';
  }
  rewritten += "]\n";
  EXPECT_TRUE(rewritten == embedded_fixture_text());
}

TEST(EmbeddedFixture, HasThePromisedSeries) {
  const std::vector<lorvic::Bar> bars = all_fixture_bars();
  ASSERT_EQ(bars.size(), kFixtureBars);

  // Bar 0 exactly as published, and the training part's last close.
  EXPECT_EQ(bars[0].timestamp, "2026-06-22T00:00:00Z");
  EXPECT_EQ(bars[0].open, 99.28999999999999);
  // open + 0.6 in doubles: one unit in the last place below the decimal 99.89.
  EXPECT_EQ(bars[0].high, 99.88999999999999);
  EXPECT_EQ(bars[0].low, 98.99);
  EXPECT_EQ(bars[0].close, 99.44);
  EXPECT_EQ(bars[0].volume, 1900.0);
  EXPECT_EQ(bars[799].close, 106.5);
  EXPECT_EQ(bars[999].timestamp, "2026-06-28T22:30:00Z");

  int off_pattern_steps = 0;
  int drops = 0;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE(i);
    const lorvic::Bar& b = bars[i];
    EXPECT_EQ(b.timestamp, expected_timestamp(static_cast<int>(i)));
    // High, low and close follow from the open exactly in doubles.
    EXPECT_EQ(b.high, b.open + 0.6);
    EXPECT_EQ(b.low, b.open - 0.3);
    EXPECT_EQ(b.close, b.open + 0.15);
    EXPECT_GE(b.low, 79.0);
    EXPECT_LE(b.high, 114.0);
    EXPECT_GE(b.volume, 740.0);
    EXPECT_LE(b.volume, 3350.0);
    EXPECT_EQ(b.volume, std::floor(b.volume));
    if (i == 0) continue;
    // Closes sit on whole cents; steps are -1, +1 or +19 cents, or a drop
    // of 100 to 120 cents, outside the one smooth-drift stretch.
    const double cents = std::round((b.close - bars[i - 1].close) * 100.0);
    if (cents == -1.0 || cents == 1.0 || cents == 19.0) continue;
    if (cents <= -100.0 && cents >= -120.0) {
      ++drops;
      continue;
    }
    ++off_pattern_steps;
    EXPECT_GE(i, 430u);
    EXPECT_LE(i, 520u);
    EXPECT_LE(std::abs(cents), 20.0);
  }
  EXPECT_GT(drops, 20);
  EXPECT_GT(off_pattern_steps, 40);
}

TEST(EmbeddedFixture, ItsFingerprintIsTheBuiltInDatasetDigest) {
  const std::vector<lorvic::Bar> bars = all_fixture_bars();
  EXPECT_EQ(lorvic::fingerprint_market_bars(bars), pinned::kDatasetDigest);
}

TEST(FixtureStage, CutsTheFirst800BarsWithTheirOwnFingerprint) {
  const auto training = load_training_fixture();
  ASSERT_TRUE(training.has_value()) << training.error();
  const std::vector<lorvic::Bar> bars = all_fixture_bars();
  ASSERT_EQ(training->bars.size(), kTrainingBars);
  EXPECT_EQ(training->bars.back().close, 106.5);
  EXPECT_EQ(training->bars.back().timestamp, bars[799].timestamp);
  const std::vector<lorvic::Bar> first_800(bars.begin(), bars.begin() + 800);
  EXPECT_EQ(training->fingerprint, lorvic::fingerprint_market_bars(first_800));
  EXPECT_NE(training->fingerprint, pinned::kDatasetDigest);
}

TEST(FixtureStage, RefusesAFixtureThatIsNotThePinnedDataset) {
  const std::string text(embedded_fixture_text());
  // The same bars without the last one: valid JSON, wrong count.
  std::string short_text = text.substr(0, text.rfind(",{")) + "]\n";
  // One changed digit: right count, wrong fingerprint.
  std::string edited = text;
  edited.replace(edited.find("\"volume\":1900.0"), 15, "\"volume\":1901.0");

  struct Case {
    const char* name;
    std::string text;
    std::string digest;
    std::string message;
  };
  const std::string drifted = "embedded dataset identity drifted";
  const Case cases[] = {
      {"999 bars", short_text, std::string(pinned::kDatasetDigest), drifted},
      {"edited volume", edited, std::string(pinned::kDatasetDigest), drifted},
      {"other digest", text, std::string(64, '0'), drifted},
      {"not JSON", "[{", std::string(pinned::kDatasetDigest),
       "embedded fixture is invalid: " + lorvic::bars_from_json_text("[{").error()},
      {"bar without volume", R"([{"open":1,"high":1,"low":1,"close":1}])",
       std::string(pinned::kDatasetDigest),
       "embedded fixture is invalid: " +
           lorvic::bars_from_json_text(R"([{"open":1,"high":1,"low":1,"close":1}])").error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = load_training_fixture(c.text, c.digest);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
  EXPECT_NE(lorvic::bars_from_json_text("[{").error().find("EOF"), std::string::npos);
}

}  // namespace
}  // namespace slice_runner
