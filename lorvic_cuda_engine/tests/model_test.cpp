// Records, error texts, JSON forms and the bar reader. Error positions are
// counted by hand: the reader reports a refused token at the column of its
// last byte (the number of bytes read on that line).
#include "lorvic_cuda_engine/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bar_json_internal.h"
#include "canonical_json/canonical.h"
#include "lorvic_cuda_engine/bar_json.h"
#include "lorvic_cuda_engine/metrics_json.h"

namespace lorvic {
namespace {

using canonical_json::Value;

// Pins the values a plan has when nothing is set on it. CopiesShareNothing relies on the default
// name as well, so a changed default has to be changed in both tests.
TEST(Plan, DefaultValues) {
  const LorvicPlan plan;
  EXPECT_EQ(plan.name, "Lorvic Strategy");
  EXPECT_EQ(plan.asset, "BTC");
  EXPECT_EQ(plan.timeframe, "10m");
  EXPECT_EQ(plan.capital, 10000.0);
  EXPECT_TRUE(plan.entry_conditions.empty());
  EXPECT_TRUE(plan.short_entry_conditions.empty());
  EXPECT_EQ(plan.position_size, 1.0);
  // Both exits are on by default. Comparing with a filled optional means that an empty one fails
  // here, just as a different percentage would.
  EXPECT_EQ(plan.take_profit_pct, std::optional<double>(5.0));
  EXPECT_EQ(plan.stop_loss_pct, std::optional<double>(3.0));
  // A false result for the whole || chain means that every operand tested false, so one default
  // that becomes set is enough to fail the line. The failure message does not tell which one it
  // was.
  EXPECT_FALSE(plan.timeout_bars || plan.trailing_stop_pct || plan.cooldown_bars);
  EXPECT_FALSE(plan.signal_exit_on_entry_failure);
  EXPECT_FALSE(plan.stop_loss_atr_multiple || plan.stop_loss_atr_period);
  EXPECT_FALSE(plan.take_profit_atr_multiple || plan.take_profit_atr_period);
  EXPECT_TRUE(plan.exit_rules.exit_conditions.empty());
  EXPECT_TRUE(plan.exit_rules.short_exit_conditions.empty());
  EXPECT_FALSE(plan.exit_rules.signal_exit.has_value());
  EXPECT_TRUE(plan.params.empty());
  EXPECT_FALSE(plan.source_bindings.has_value());
}

// Fills one plan, copies it, changes the copy through each kind of nested storage and then reads
// the first plan again. A member changed to shared ownership, such as a shared_ptr, would let the
// edits to b show up in a.
TEST(Plan, CopiesShareNothing) {
  LorvicPlan a;
  a.entry_conditions = {"rsi(14) < 30"};
  a.source_bindings = SourceBindings{};
  a.source_bindings->entry_sources = {"rsi(len) < 30"};
  a.params.push_back({"len", 5, 20, 14, true});
  LorvicPlan b = a;
  b.entry_conditions.push_back("close > sma(20)");
  // Edits an existing string in place. The push_back before it changes only the vector's length,
  // so this line is what would reveal shared elements.
  b.entry_conditions[0] += " and x";
  b.source_bindings->entry_sources[0] = "changed";
  b.params[0].name = "other";
  EXPECT_EQ(a.entry_conditions, std::vector<std::string>{"rsi(14) < 30"});
  EXPECT_EQ(a.source_bindings->entry_sources[0], "rsi(len) < 30");
  EXPECT_EQ(a.params[0].name, "len");

  // The request holds its own plan and bars, so the same rule is checked one level up. The bar
  // starts value-initialised, which is why r1 must still show a close of 0.0 after r2's close
  // becomes 5.0.
  BacktestRequest r1{a, {Bar{}}, 10.0, false};
  BacktestRequest r2 = r1;
  r2.bars[0].close = 5.0;
  r2.plan.name = "x";
  EXPECT_EQ(r1.bars[0].close, 0.0);
  EXPECT_EQ(r1.plan.name, "Lorvic Strategy");
}

// Fixes the text of each error kind, prefix included, and shows that equality covers the kind as
// well as the message: parse("a") and cuda("a") carry the same detail and still differ.
TEST(EngineErrorTest, DisplayTexts) {
  EXPECT_EQ(EngineError::parse("bad line").to_string(), "Lorvic parse error: bad line");
  EXPECT_EQ(EngineError::not_enough_bars(60, 12).to_string(),
            "not enough bars: need at least 60, got 12");
  EXPECT_EQ(EngineError::unsupported_backend("sm_90").to_string(),
            "unsupported CUDA backend: sm_90");
  EXPECT_EQ(EngineError::cuda("launch failed").to_string(), "CUDA error: launch failed");
  EXPECT_EQ(EngineError::sweep_worker("boom").to_string(), "sweep worker failed: boom");
  EXPECT_EQ(EngineError::sweep_worker("boom").kind(), EngineError::Kind::kSweepWorker);
  EXPECT_NE(EngineError::sweep_worker("a"), EngineError::parse("a"));
  // The largest unsigned 64-bit count must be printed in full. Passing through a signed type on
  // the way would turn it into -1.
  const auto e = EngineError::not_enough_bars(60, 18446744073709551615u);
  EXPECT_EQ(e.kind(), EngineError::Kind::kNotEnoughBars);
  EXPECT_EQ(e.to_string(), "not enough bars: need at least 60, got 18446744073709551615");
  EXPECT_EQ(EngineError::parse("a"), EngineError::parse("a"));
  EXPECT_NE(EngineError::parse("a"), EngineError::cuda("a"));
}

// Builds metrics with two values that JSON cannot write as numbers and compares the whole text, so
// a renamed, added or dropped key fails as surely as a wrong value.
TEST(Json, MetricsWithoutTradesAndWithNaN) {
  BacktestMetrics m;
  m.equity_final = 10250.5;
  m.pnl_pct = 2.505;
  // JSON has no spelling for NaN or infinity. Both come out as null, and their keys stay in the
  // object instead of being left out.
  m.max_drawdown_pct = std::numeric_limits<double>::quiet_NaN();
  m.win_rate_pct = std::numeric_limits<double>::infinity();
  m.bars_processed = 745;
  m.strategy_name = "S";
  m.asset = "ETH";
  const Value v = to_json(m);
  // Keys come out in alphabetical order whatever the order of assignment. The empty trade log is
  // written as [], and the mode that was never set reads cpu_reference.
  EXPECT_EQ(canonical_json::to_text(v),
            "{\"asset\":\"ETH\",\"bars_processed\":745,\"equity_final\":10250.5,"
            "\"max_drawdown_pct\":null,\"mode\":\"cpu_reference\",\"pnl_pct\":2.505,"
            "\"strategy_name\":\"S\",\"trade_log\":[],\"trades\":0,\"win_rate_pct\":null}");
  m.mode = BackendMode::cuda;
  EXPECT_EQ(*to_json(m).find("mode"), Value("cuda"));
  EXPECT_EQ(backend_mode_text(BackendMode::cpu_reference), "cpu_reference");
}

TEST(Json, TradeKeysAndKinds) {
  // The values follow the member order: side, entry and exit index, entry and exit price, result,
  // reason. The result fits a short trade: a fall from 100.0 to 95.25 is a gain of 4.75 percent.
  const Trade t{"short", 60, 75, 100.0, 95.25, 4.75, "take_profit"};
  // The two kinds of number can be told apart in the text: the index 60 has no point, while the
  // price 100.0 keeps its .0 although it is whole.
  EXPECT_EQ(canonical_json::to_text(to_json(t)),
            "{\"entry_index\":60,\"entry_price\":100.0,\"exit_index\":75,\"exit_price\":95.25,"
            "\"pnl_pct\":4.75,\"reason\":\"take_profit\",\"side\":\"short\"}");
  BacktestMetrics m;
  m.trades = 2;
  m.trade_log = {t, t};
  // The two entries differ only in their reason, so the checks below would notice the log being
  // written in reverse order.
  m.trade_log[1].reason = "final_close";
  const Value v = to_json(m);
  ASSERT_TRUE(v.find("trade_log")->is_array());
  const auto& log = v.find("trade_log")->as_array();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], to_json(t));
  EXPECT_EQ(*log[1].find("reason"), Value("final_close"));
  // Counts must stay unsigned integers and percentages doubles. pnl_pct is not set in this test,
  // so its default has to be written as a double too.
  EXPECT_TRUE(v.find("trades")->is_unsigned());
  EXPECT_TRUE(v.find("pnl_pct")->is_double());
}

// ---- reading bars ----------------------------------------------------------

Bar bar(std::optional<std::string> ts, double o, double h, double l, double c, double v) {
  // The arguments have to stay in the order of Bar's members. Five of them are doubles, so
  // swapping two would still compile and quietly change what the cases expect.
  return Bar{std::move(ts), o, h, l, c, v};
}

// Compares with exact equality, without tolerance, because reading a decimal has one correctly
// rounded result. It takes 0.0 and -0.0 as equal; expect_same_bits is the stricter check.
void expect_bar(const Bar& got, const Bar& want) {
  EXPECT_EQ(got.timestamp, want.timestamp);
  EXPECT_EQ(got.open, want.open);
  EXPECT_EQ(got.high, want.high);
  EXPECT_EQ(got.low, want.low);
  EXPECT_EQ(got.close, want.close);
  EXPECT_EQ(got.volume, want.volume);
}

// Reads single bars in object and array form and compares all six members with the expected bar.
TEST(BarReader, AcceptedForms) {
  struct Case {
    const char* text;
    Bar want;
  };
  // The cases fix several rules. A missing timestamp and a null one both give an empty optional,
  // while "" stays a string. Unknown fields are skipped whole, so the "open" nested in "extra"
  // does not count as the bar's own. Member order is free. Prices are not checked against each
  // other: one bar has a close of 2 below its low of 3. The volume 18446744073709551615 is read as
  // the nearest double.
  const Case cases[] = {
      {R"({"timestamp":"2026-06-22T00:00:00Z","open":1.5,"high":2,"low":1,"close":1.75,)"
       R"("volume":100})",
       bar("2026-06-22T00:00:00Z", 1.5, 2, 1, 1.75, 100)},
      {R"({"open":1,"high":2,"low":0.5,"close":1.5,"volume":10,"vwap":1})",
       bar(std::nullopt, 1, 2, 0.5, 1.5, 10)},
      {R"({"extra":{"open":[1,{"open":2}],"x":null},"open":1,"high":2,"low":0.5,)"
       R"("close":1.5,"volume":10,"tail":[[]]})",
       bar(std::nullopt, 1, 2, 0.5, 1.5, 10)},
      {R"({"timestamp":null,"open":-5,"high":2e0,"low":-0.5,"close":0,"volume":18446744073709551615})",
       bar(std::nullopt, -5, 2, -0.5, 0, 18446744073709551615.0)},
      {R"({"volume":1,"close":2,"low":3,"high":4,"open":5,"timestamp":""})",
       bar("", 5, 4, 3, 2, 1)},
      {R"(["t0",1,2,0.5,1.5,10])", bar("t0", 1, 2, 0.5, 1.5, 10)},
      {" [ null , 100 , 101 , 99 , 100.5 , 7 ] ", bar(std::nullopt, 100, 101, 99, 100.5, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = bar_from_json_text(c.text);
    // ASSERT leaves the test here, because reading *got without a value would be undefined. The
    // cases after a failed one are therefore not run.
    ASSERT_TRUE(got.has_value()) << got.error();
    expect_bar(*got, c.want);
  }
}

// Each case has one refusal with its full message, so both the wording and the position are part
// of what callers can rely on.
TEST(BarReader, RefusedForms) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The column depends on when the fault can be known. A missing field shows only at the closing
  // brace: in the first case the four members and their commas fill columns 2 to 40 and the brace
  // is column 41. A duplicate is reported at the end of the second key, before its value:
  // {"open":1, takes 10 bytes and "open" ends at 16. With several fields missing, the first in the
  // order open, high, low, close, volume is named.
  const Case cases[] = {
      {R"({"open":1,"high":2,"low":0.5,"close":1.5})",
       "missing field `volume` at line 1 column 41"},
      {R"({"volume":1})", "missing field `open` at line 1 column 12"},
      {R"({"open":1,"open":2,"high":2,"low":0.5,"close":1.5,"volume":1})",
       "duplicate field `open` at line 1 column 16"},
      {R"({"timestamp":null,"timestamp":"x","open":1,"high":2,"low":0.5,"close":1.5,"volume":1})",
       "duplicate field `timestamp` at line 1 column 29"},
      {R"([null,1,2,0.5,1.5])",
       "invalid length 5, expected struct Bar with 6 elements at line 1 column 18"},
      {R"([])", "invalid length 0, expected struct Bar with 6 elements at line 1 column 2"},
      {R"([null,1,2,0.5,1.5,1,9])",
       "trailing elements in array, expected struct Bar with 6 elements at line 1 column 21"},
      {R"({"timestamp":5,"open":1,"high":2,"low":0.5,"close":1.5,"volume":1})",
       "invalid type: a number, expected a string or null for `timestamp` at line 1 column 14"},
      {R"({"open":"1","high":2,"low":0.5,"close":1.5,"volume":1})",
       "invalid type: a string, expected a number for `open` at line 1 column 11"},
      {R"({"open":null,"high":2,"low":0.5,"close":1.5,"volume":1})",
       "invalid type: null, expected a number for `open` at line 1 column 12"},
      {R"([null,1,[2],0.5,1.5,1])",
       "invalid type: an array, expected a number for `high` at line 1 column 9"},
      {"[7,1,2,0.5,1.5,1]",
       "invalid type: a number, expected a string or null for `timestamp` at line 1 column 2"},
      {"42", "invalid type: a number, expected struct Bar at line 1 column 2"},
      {R"({"open":1,"high":2,"low":0.5,"close":1.5,"volume":1} x)",
       "trailing characters at line 1 column 54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = bar_from_json_text(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

// Covers lists as a whole: both bar forms mixed in one list, the empty list, and errors whose line
// and column count from the start of the full text.
TEST(BarReader, Lists) {
  const auto bars = bars_from_json_text(
      "[\n {\"open\":1,\"high\":2,\"low\":0.5,\"close\":1.5,\"volume\":10},\n"
      " [\"t\",3,4,2,3.5,20]\n]");
  ASSERT_TRUE(bars.has_value()) << bars.error();
  ASSERT_EQ(bars->size(), 2u);
  expect_bar((*bars)[0], bar(std::nullopt, 1, 2, 0.5, 1.5, 10));
  expect_bar((*bars)[1], bar("t", 3, 4, 2, 3.5, 20));

  // An empty list is a success with no bars, not an error, even with spaces inside and around the
  // brackets.
  const auto empty = bars_from_json_text(" [ ] ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[\n [\"t\",3,4,2,3.5,20],\n {\"open\":1}\n]", "missing field `high` at line 3 column 11"},
      {R"({"open":1,"high":2,"low":0.5,"close":1.5,"volume":10})",
       "invalid type: an object, expected an array of bars at line 1 column 1"},
      {"[1]", "invalid type: a number, expected struct Bar at line 1 column 2"},
      {"\"bars\"", "invalid type: a string, expected an array of bars at line 1 column 6"},
      // A repeated field in an otherwise complete plain bar object.
      {R"([{"open":1,"open":2,"high":2,"low":0.5,"close":1.5,"volume":1}])",
       "duplicate field `open` at line 1 column 17"},
      {R"([{"timestamp":null,"timestamp":"x","open":1,"high":2,"low":0.5,"close":1.5,"volume":1}])",
       "duplicate field `timestamp` at line 1 column 30"},
      {R"([{"open":1,"high":2,"low":0.5,"close":1.5,"volume":1,"volume":2}])",
       "duplicate field `volume` at line 1 column 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = bars_from_json_text(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

// A generated list of bar objects in many number spellings, member orders
// and spacings, some laid out exactly as the canonical writer does, with
// each object's text kept for reading it alone.
struct GeneratedList {
  std::string text;
  // Holds the same objects in list order: objects[b] is the exact text of bar b inside text,
  // without the commas and spaces between bars.
  std::vector<std::string> objects;
};

// Produces the same sequence in every run, since the state starts from a constant and is changed
// only by next(). Adding or removing a call to next() shifts everything generated after it.
class ListGenerator {
 public:
  GeneratedList next_list(std::size_t max_bars) {
    GeneratedList list;
    list.text = "[";
    // The bound is max_bars + 1 because next() excludes its bound, so the count runs from 0 to
    // max_bars. Empty lists are part of the mix.
    const std::size_t count = next(max_bars + 1);
    for (std::size_t b = 0; b < count; ++b) {
      // About one object in three has the canonical layout, so a single list often mixes both
      // layouts and the reader has to change between them part way.
      const std::string object = next(3) == 0 ? canonical_object() : free_object();
      if (b > 0) list.text += std::string(",") + space();
      list.text += object;
      list.objects.push_back(object);
    }
    list.text += space() + "]";
    return list;
  }

 private:
  // A xorshift step followed by a remainder, giving 0 to bound - 1. The bound must not be zero,
  // and neither may the state: shifts and xors of zero give zero for ever.
  std::uint64_t next(std::uint64_t bound) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_ % bound;
  }
  const char* number() {
    // All spellings are valid JSON numbers that fit a finite double. They include negative zero,
    // whole numbers too long for 64 bits, the largest finite double, and 4.9e-324 and 5e-324,
    // which both round to the smallest subnormal.
    static const char* const kNumbers[] = {"0",
                                           "-0",
                                           "-0.0",
                                           "7",
                                           "100",
                                           "-3",
                                           "1e2",
                                           "1E-2",
                                           "2.5e+3",
                                           "0.1",
                                           "99.28999999999999",
                                           "99.89",
                                           "1900.0",
                                           "106.50000000000001",
                                           "123456789012345678901234567890",
                                           "18446744073709551615",
                                           "-9223372036854775808",
                                           "4.9e-324",
                                           "1.7976931348623157e308",
                                           "0.30000000000000004",
                                           "12345678901234567",
                                           "5e-324"};
    return kNumbers[next(std::size(kNumbers))];
  }
  std::string space() {
    // Only whitespace that JSON allows between tokens, including none at all, so any choice leaves
    // the list valid.
    static const char* const kSpaces[] = {"", " ", "\n", "\t ", "\r\n"};
    return kSpaces[next(std::size(kSpaces))];
  }
  // The minute is not padded, so 5 gives T00:5:00Z. The reader is only asked to return the string
  // unchanged.
  std::string stamp() { return "\"2026-06-22T00:" + std::to_string(next(60)) + ":00Z\""; }
  // Always has a timestamp, a fixed member order and no spaces; only the values vary.
  std::string canonical_object() {
    std::string object = "{\"timestamp\":" + stamp();
    for (const char* key : {"open", "high", "low", "close", "volume"})
      object += std::string(",\"") + key + "\":" + number();
    return object + "}";
  }
  std::string free_object() {
    std::vector<std::string> members;
    // Spaces go around the colon as well. The order in which the calls within this one expression
    // run is left to the compiler, so the texts may differ between builds; the comparisons hold
    // regardless, because each list is kept along with its own objects.
    for (const char* key : {"open", "high", "low", "close", "volume"})
      members.push_back(std::string("\"") + key + "\"" + space() + ":" + space() + number());
    switch (next(3)) {
      case 0:
        members.push_back("\"timestamp\":" + stamp());
        break;
      case 1:
        members.push_back("\"timestamp\":null");
        break;
      default:
        break;  // absent
    }
    // A Fisher-Yates shuffle: the last open place k - 1 is swapped with one of the places 0 to k -
    // 1, then k shrinks. The timestamp, added last or not at all, can thus end up anywhere.
    for (std::size_t k = members.size(); k > 1; --k) std::swap(members[k - 1], members[next(k)]);
    std::string object = "{";
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k > 0) object += std::string(",") + space();
      object += members[k];
    }
    return object + "}";
  }

  std::uint64_t state_ = 0x9E3779B97F4A7C15u;
};

// Equality alone lets -0.0 pass for 0.0, so the sign is compared separately. For the finite values
// generated here the two checks together mean identical bits. A NaN would fail, even against
// itself.
void expect_same_bits(const Bar& x, const Bar& y) {
  EXPECT_EQ(x.timestamp, y.timestamp);
  for (auto field : {&Bar::open, &Bar::high, &Bar::low, &Bar::close, &Bar::volume}) {
    EXPECT_EQ(std::signbit(x.*field), std::signbit(y.*field));
    EXPECT_EQ(x.*field, y.*field);
  }
}

// Lists of plain bar objects take a direct path (canonically laid out
// objects a shorter one still); any other list takes the event reader.
// Both must read every bar exactly alike, so generated lists are compared
// with the same bars read one by one (always the event reader), bit for bit.
TEST(BarReader, ListPathReadsLikeSingleBars) {
  // Created outside the loop, so that each round continues the sequence; a generator made inside
  // it would repeat the first list 300 times.
  ListGenerator generator;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const GeneratedList list = generator.next_list(5);
    SCOPED_TRACE(list.text);
    const auto bars = bars_from_json_text(list.text);
    ASSERT_TRUE(bars.has_value()) << bars.error();
    // The sizes must agree before the loops below index one result by the other's length.
    ASSERT_EQ(bars->size(), list.objects.size());
    // Forces the whole list through the event reader. The single bars below check the same values
    // again, but only this call covers that reader's handling of the list around them.
    const auto events = detail::bars_from_json_events(list.text);
    ASSERT_TRUE(events.has_value()) << events.error();
    ASSERT_EQ(events->size(), bars->size());
    for (std::size_t b = 0; b < bars->size(); ++b) expect_same_bits((*bars)[b], (*events)[b]);
    for (std::size_t b = 0; b < list.objects.size(); ++b) {
      const auto single = bar_from_json_text(list.objects[b]);
      ASSERT_TRUE(single.has_value()) << single.error();
      expect_same_bits((*bars)[b], *single);
    }
  }
}

// Collects what a BarSink is shown.
class Recorder final : public BarSink {
 public:
  std::vector<Bar> seen;
  // push_back stores a copy, so what was seen stays valid after the reader moves on from the bar
  // it passed by reference.
  void on_bar(const Bar& bar) override { seen.push_back(bar); }
};

// The sink sees every bar of the list once, in order, and only the first
// `keep` are returned, whether the direct path reads the whole list, gives
// up part way (an array-form bar in the middle) or is never taken.
TEST(BarReader, SinkSeesEveryBarAndTheFirstAreKept) {
  ListGenerator generator;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    GeneratedList list = generator.next_list(8);
    // An empty list is left as it is, because the inserted text starts with a comma and "[," would
    // not be valid. Rounds divisible by 3 are not altered at all.
    if (round % 3 == 1 && !list.objects.empty()) {
      // An array-form bar after the objects: the direct path stops there.
      list.text.insert(list.text.rfind(']'), ",[\"t\",1,2,0.5,1.5,10]");
    } else if (round % 3 == 2) {
      // Position 1 is just behind the opening bracket, so the array-form bar comes first. The
      // comma is added only if an object follows, since "[...,]" would be refused.
      list.text.insert(1, "[null,1,2,0.5,1.5,10]" + std::string(list.objects.empty() ? "" : ","));
    }
    SCOPED_TRACE(list.text);
    const auto all = bars_from_json_text(list.text);
    ASSERT_TRUE(all.has_value()) << all.error();
    // The limits cover keeping nothing, keeping a few, exactly the whole list, and more than there
    // is. With an empty list, 0 and all->size() are the same limit.
    for (const std::size_t keep : {std::size_t{0}, std::size_t{3}, all->size(), all->size() + 5}) {
      Recorder recorder;
      const auto kept = bars_from_json_text(list.text, keep, recorder);
      ASSERT_TRUE(kept.has_value()) << kept.error();
      // The exact count is what catches a bar shown twice, or skipped, when the reader changes
      // from one path to the other in the middle of a list.
      ASSERT_EQ(recorder.seen.size(), all->size());
      for (std::size_t b = 0; b < all->size(); ++b) expect_same_bits(recorder.seen[b], (*all)[b]);
      // A limit beyond the end is no error: with 2 bars and a limit of 7, both are returned.
      ASSERT_EQ(kept->size(), std::min(keep, all->size()));
      for (std::size_t b = 0; b < kept->size(); ++b) expect_same_bits((*kept)[b], (*all)[b]);
    }
  }
}

// Errors after bars the direct path has already read are the reader's own,
// at the position the event reader reports. The expected columns count the
// text up to the refused token's last byte.
// A timestamp written as a number is kept as its text only when asked, on
// the direct path (plain objects) and on the general one (the array form,
// an unknown field) alike: the bars are those of the same text with the
// numbers quoted. Refused, it is the reader's type error at the number's
// last character (the columns counted by hand).
TEST(BarReader, NumericTimestampsAsWrittenOnlyWhenAsked) {
  // text holds the bare number, quoted is the same list with that number as a string, and refused
  // is the message when numbers are not allowed.
  struct Case {
    const char* text;
    const char* quoted;
    const char* refused;
  };
  // The kept text is the number's own characters: 1767571200.5 keeps its fraction, and -5 loses
  // the spaces around it. For the column in the first case, [{"timestamp": takes 14 bytes and the
  // 13 digits end at 27.
  const Case cases[] = {
      {R"([{"timestamp":1767571200000,"open":1,"high":2,"low":0.5,"close":1.5,"volume":1}])",
       R"([{"timestamp":"1767571200000","open":1,"high":2,"low":0.5,"close":1.5,"volume":1}])",
       "invalid type: a number, expected a string or null for `timestamp` at line 1 column 27"},
      {R"([{"open":1,"high":2,"low":0.5,"close":1.5,"volume":1, "timestamp": -5 }])",
       R"([{"open":1,"high":2,"low":0.5,"close":1.5,"volume":1, "timestamp": "-5" }])",
       "invalid type: a number, expected a string or null for `timestamp` at line 1 column 69"},
      {"[[1767571200.5,1,2,0.5,1.5,1]]", R"([["1767571200.5",1,2,0.5,1.5,1]])",
       "invalid type: a number, expected a string or null for `timestamp` at line 1 column 14"},
      {R"([{"timestamp":20260105,"open":1,"high":2,"low":0.5,"close":1.5,"volume":1,"x":[]}])",
       R"([{"timestamp":"20260105","open":1,"high":2,"low":0.5,"close":1.5,"volume":1,"x":[]}])",
       "invalid type: a number, expected a string or null for `timestamp` at line 1 column 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto as_written = bars_from_json_text(c.text, NumericTimestamps::kAsWritten);
    const auto quoted = bars_from_json_text(c.quoted);
    ASSERT_TRUE(as_written.has_value()) << as_written.error();
    ASSERT_TRUE(quoted.has_value()) << quoted.error();
    ASSERT_EQ(as_written->size(), 1u);
    EXPECT_EQ(as_written->front().timestamp, quoted->front().timestamp);
    // The close is compared too, to show that keeping the timestamp as text does not disturb the
    // members read after it.
    EXPECT_EQ(as_written->front().close, quoted->front().close);
    // Runs the call without the argument beside the explicit kRefuse, which pins refusal as the
    // default.
    for (const auto& refused :
         {bars_from_json_text(c.text), bars_from_json_text(c.text, NumericTimestamps::kRefuse)}) {
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), c.refused);
    }
  }
}

// Lines count from 1, and blank ones count too. Elements need not be valid bars: {"open":1} and 7
// still have their lines, 4 and 5. A list that breaks off, like "[1,", gives no lines at all, not
// even that of the element already begun.
TEST(BarReader, LinesOnWhichTheBarsStart) {
  EXPECT_EQ(json_bar_lines("[\n  [\"a\",1,2,3,4,5],\n\n  {\"open\":1},\n 7]"),
            (std::vector<std::size_t>{2, 4, 5}));
  EXPECT_EQ(json_bar_lines(" [ ] "), std::vector<std::size_t>{});
  EXPECT_EQ(json_bar_lines("[1,"), std::vector<std::size_t>{});
}

TEST(BarReader, ErrorsAfterPlainBarsKeepTheirText) {
  const std::string plain =
      R"({"timestamp":"2026-06-22T00:00:00Z","open":99.28999999999999,"high":99.89,)"
      R"("low":98.99,"close":99.44,"volume":1900.0})";
  // Left without its closing bracket, so that each case can add its own ending. Its size is the
  // column of the last byte of the third bar.
  const std::string three = "[" + plain + "," + plain + "," + plain;
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {three + R"(,{"open":1}])",
       "missing field `high` at line 1 column " + std::to_string(three.size() + 11)},
      {three + R"(,{"open":1,"open":2}])",
       "duplicate field `open` at line 1 column " + std::to_string(three.size() + 17)},
      {three + ",]", "trailing comma at line 1 column " + std::to_string(three.size() + 2)},
      {three + "]x", "trailing characters at line 1 column " + std::to_string(three.size() + 2)},
      {three + ",\n" + plain.substr(0, 60), "EOF while parsing an object at line 2 column 60"},
      {three + ",\n" + plain + "\xff]", "input is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = bars_from_json_text(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
    // The overload with a sink must fail with the same message, although the fault lies well
    // behind the one bar to be kept. What the recorder had seen by then is not checked.
    Recorder recorder;
    const auto kept = bars_from_json_text(c.text, 1, recorder);
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error(), c.message);
  }

  // Text that is not ASCII leaves the direct path but reads alike.
  const std::string accented = "[" + plain + ",{\"timestamp\":\"d\xC3\xA9j\xC3\xA0\",\"open\":1," +
                               "\"high\":2,\"low\":0.5,\"close\":1.5,\"volume\":10}]";
  const auto bars = bars_from_json_text(accented);
  ASSERT_TRUE(bars.has_value()) << bars.error();
  ASSERT_EQ(bars->size(), 2u);
  expect_bar((*bars)[0], bar("2026-06-22T00:00:00Z", 99.28999999999999, 99.89, 98.99, 99.44, 1900));
  // The two-byte characters must come back unchanged, byte for byte, inside the timestamp.
  expect_bar((*bars)[1], bar("d\xC3\xA9j\xC3\xA0", 1, 2, 0.5, 1.5, 10));
}

}  // namespace
}  // namespace lorvic
