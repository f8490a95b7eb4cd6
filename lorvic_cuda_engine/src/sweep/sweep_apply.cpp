// Writing one candidate's parameter values into a copy of a plan: named
// re-rendering or positional rewriting of the conditions, parameter
// defaults, and the exit fields.

#include "sweep_apply.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "canonical_json/canonical.h"
#include "lorvic_cuda_engine/named_binding.h"
#include "lorvic_cuda_engine/sweep.h"
#include "text_util.h"

namespace lorvic {
namespace {

// Applies one candidate's parameter values to a copy of a plan and returns the copy. Values are
// first looked up for the declared parameters and offered to the named re-rendering; if that
// declines, a fixed table of text rewrites is run over the entry and exit condition lines.
// Declared defaults are updated after the conditions, and the exit fields last. The rewrites find
// indicator calls by lower-cased name and edit the line in place, and one that finds no match
// leaves the line as it was. The order of the table matters, since a later row works on text
// already changed by earlier ones.
constexpr double kMachineEpsilon = 2.220446049250313e-16;

// The first pair wins when a name occurs twice, and nullptr means the assignment doesn't set the
// parameter. The result points into the assignment, so it is valid only while that stays alive and
// unmodified.
const std::pair<std::string, double>* find_pair(const ParamAssignment& assignment,
                                                std::string_view name) {
  for (const auto& pair : assignment)
    if (text::equals_ignore_ascii_case(pair.first, name)) return &pair;
  return nullptr;
}

// find_pair for every declared parameter of a plan: a scan for the usual
// handful of pairs, a hash index of the lower-cased names (first pair of each)
// for long assignments, so that applying one stays linear in its length.
class PairIndex {
 public:
  // Keeps a reference to the assignment and pointers to its pairs, so the assignment must outlive
  // the index and must not change. At 16 pairs or fewer the map stays empty; from 17 on it is
  // filled.
  explicit PairIndex(const ParamAssignment& assignment) : assignment_(assignment) {
    if (assignment.size() <= kScanned) return;
    first_.reserve(assignment.size());
    // try_emplace keeps the entry already there, so a duplicate name resolves to its first pair,
    // just as in find_pair.
    for (const auto& pair : assignment) first_.try_emplace(text::to_lower_ascii(pair.first), &pair);
  }
  [[nodiscard]] const std::pair<std::string, double>* find(std::string_view name) const {
    // This test must match the one in the constructor: for a short assignment the map is empty and
    // a lookup in it would find nothing.
    if (assignment_.size() <= kScanned) return find_pair(assignment_, name);
    const auto hit = first_.find(text::to_lower_ascii(name));
    return hit == first_.end() ? nullptr : hit->second;
  }

 private:
  static constexpr std::size_t kScanned = 16;
  const ParamAssignment& assignment_;
  std::unordered_map<std::string, const std::pair<std::string, double>*> first_;
};

// Non-finite values never come out of a value list; they are written the
// way they print so that a hand-built assignment still yields readable text.
std::optional<std::string> non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return std::nullopt;
}

// Going through an integer gives text with neither a decimal point nor an exponent.
std::string integer_part_text(double v) {
  return std::to_string(text::round_to_i64(std::trunc(v)));
}

// v rounded to three decimals: an integer without decimals, else the
// shortest text that reads back to the rounded value.
std::string three_decimal_text(double v) {
  if (auto special = non_finite_text(v)) return *special;
  // Halves round away from zero. 2.3456 becomes 2346 / 1000 and prints as 2.346, while 2.0004
  // becomes 2 and takes the integer branch below.
  const double x = std::round(v * 1000.0) / 1000.0;
  if (std::fabs(x - std::trunc(x)) < kMachineEpsilon) return integer_part_text(x);
  return canonical_json::shortest_plain(x);
}

// v with four decimals, correctly rounded from its exact binary value,
// trailing zeros and a trailing point dropped.
std::string four_decimal_text(double v) {
  if (auto special = non_finite_text(v)) return *special;
  // Whole values leave here, so what reaches to_chars has a fractional part and is therefore small
  // enough for the buffer by a wide margin.
  if (std::fabs(v - std::trunc(v)) < kMachineEpsilon) return integer_part_text(v);
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 4);
  // The text has no terminator; result.ptr marks its end. Four decimals guarantee a point, which
  // stops the zero trimming before it reaches the integer part: 27.50004 gives 27.5000 and then
  // 27.5, and 0.00001 gives 0.0000 and then 0.
  std::string out(buffer, result.ptr);
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Tells whether the character before a match belongs to the same identifier.
bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A coarse filter that collects a candidate such as 1e-5 in one run. It also accepts sequences
// that are no number, so the caller still has to parse the result.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Advances by the byte length reported for each whitespace character, and returns text.size() when
// only whitespace is left, so callers must check the bound before reading.
std::size_t skip_whitespace(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const std::size_t len = text::whitespace_prefix_length(text.substr(i));
    if (len == 0) break;
    i += len;
  }
  return i;
}

// Changes ASCII letters only and maps one byte to one byte, which is what lets offsets found in
// lowered text be used on the original.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// to_lower_ascii(text).find(needle, from) for a lower-case needle, without
// lowering a copy of the text (lowering keeps every position).
std::size_t find_lowered(std::string_view text, std::string_view needle, std::size_t from) {
  // Writing the bound as a sum avoids the unsigned wrap-around that text.size() - needle.size()
  // would have for a needle longer than the text.
  for (std::size_t p = from; p + needle.size() <= text.size(); ++p) {
    std::size_t k = 0;
    while (k < needle.size() && lower(text[p + k]) == needle[k]) ++k;
    if (k == needle.size()) return p;
  }
  return std::string_view::npos;
}

// The call pattern of an indicator as the rewrites search it: its lower-cased
// name and "(".
std::string call_needle(std::string_view name) {
  std::string needle = text::to_lower_ascii(name);
  needle.push_back('(');
  return needle;
}

// The primitives below rewrite `text` in place and report whether anything
// matched; the public functions wrap them.

// Rewrites argument `index` of the first call of `name` with `piece`,
// re-joining the trimmed arguments with bare commas.
bool arg_piece_in_place(std::string& text, std::string_view name, std::size_t index,
                        std::string_view piece) {
  // The "(" in the needle keeps a name from matching a longer one that merely starts with it:
  // "sma(" isn't found in "smaLength".
  const std::string needle = call_needle(name);
  const std::size_t at = find_lowered(text, needle, 0);
  if (at == std::string::npos) return false;
  const std::size_t open = at + needle.size();
  const std::size_t close = text.find(')', open);
  if (close == std::string::npos) return false;

  const std::string_view span = std::string_view(text).substr(open, close - open);
  std::size_t count = 1;
  for (char c : span)
    if (c == ',') ++count;
  // A call with too few arguments stays untouched: adxSmoothing addresses index 1, so adx(14)
  // isn't extended to two arguments.
  if (index >= count) return false;
  // The new list is built apart because span is a view into text, which may be changed only once
  // the last argument has been read. With index 1 and piece 2.5, "bb_lower(20, 2)" becomes
  // "bb_lower(20,2.5)".
  std::string joined;
  joined.reserve(span.size() + piece.size());
  std::size_t from = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t comma = span.find(',', from);
    const std::size_t stop = comma == std::string_view::npos ? span.size() : comma;
    if (k != 0) joined.push_back(',');
    joined.append(k == index ? piece : text::trim(span.substr(from, stop - from)));
    from = stop + 1;
  }
  text.replace(open, close - open, joined);
  return true;
}

// Primitive E: the number after the last " * " becomes v.
bool atr_multiplier_in_place(std::string& text, double v) {
  // Only the last " * ", with both spaces, is considered. If no number follows it, the line is
  // left alone and no earlier one is tried. With v = 3, "close - atr(14) * 2.5" becomes "close -
  // atr(14) * 3".
  const std::size_t star = text.rfind(" * ");
  if (star == std::string_view::npos) return false;
  const std::size_t begin = star + 3;
  std::size_t end = begin;
  while (end < text.size() &&
         ((text[end] >= '0' && text[end] <= '9') || text[end] == '-' || text[end] == '.'))
    ++end;
  if (end == begin) return false;
  text.replace(begin, end - begin, three_decimal_text(v));
  return true;
}

// Primitive F: the length of the first volume average becomes n.
bool volume_length_in_place(std::string& text, std::uint64_t n) {
  // The needle includes the comma, so a call with a space before "volume" or before the comma
  // isn't recognised. Everything from the comma to ")" is replaced: with n = 30, "sma(volume, 20)"
  // becomes "sma(volume,30)".
  constexpr std::string_view kNeedle = "sma(volume,";
  const std::size_t at = find_lowered(text, kNeedle, 0);
  if (at == std::string::npos) return false;
  const std::size_t begin = at + kNeedle.size();
  const std::size_t close = text.find(')', begin);
  if (close == std::string::npos) return false;
  text.replace(begin, close - begin, std::to_string(n));
  return true;
}

// Primitive A.
bool period_in_place(std::string& text, std::string_view name, std::size_t occurrence,
                     std::uint64_t n) {
  const std::string needle = call_needle(name);
  std::size_t from = 0;
  // Counts only the single-argument calls passed so far, from zero. For occurrence 1 and n = 60,
  // "sma(10) > sma(50)" becomes "sma(10) > sma(60)"; an sma(volume,20) in between would not be
  // counted.
  std::size_t seen = 0;
  while (true) {
    const std::size_t at = find_lowered(text, needle, from);
    if (at == std::string::npos) break;
    const std::size_t open = at + needle.size();
    const std::size_t close = text.find(')', open);
    if (close == std::string::npos) break;
    // Multi-argument calls (a source and a length) are not period calls.
    if (text::trim(std::string_view(text).substr(open, close - open)).find(',') ==
        std::string_view::npos) {
      if (seen == occurrence) {
        text.replace(open, close - open, std::to_string(n));
        return true;
      }
      ++seen;
    }
    // Resuming behind the closing parenthesis moves the search past the whole call, whether or not
    // it was counted.
    from = close + 1;
  }
  return false;
}

// Primitive D.
bool rhs_number_in_place(std::string& out, std::string_view name, char op, double v) {
  // Rewrites the number in each "name(...) op number", not just the first. With op '<' and v = 25,
  // "rsi(14) < 30" becomes "rsi(14) < 25", while a comparison with '>' is left to a separate call.
  const std::string needle = call_needle(name);
  const std::string_view text = out;
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  // Matches are collected first and replaced afterwards, because text is a view of out and must
  // not be read once out has been edited.
  std::vector<Span> spans;
  for (std::size_t at = find_lowered(text, needle, 0); at != std::string::npos;
       at = find_lowered(text, needle, at + 1)) {
    // A longer identifier ending in the name (xrsi) is another indicator.
    if (at > 0 && is_ascii_word_char(text[at - 1])) continue;
    const std::size_t close = text.find(')', at + needle.size());
    if (close == std::string::npos) continue;
    std::size_t i = skip_whitespace(text, close + 1);
    if (i >= text.size() || text[i] != op) continue;
    i = skip_whitespace(text, i + 1);
    std::size_t end = i;
    while (end < text.size() && is_number_char(text[end])) ++end;
    // This also skips two-character operators: in "rsi(14) <= 30" the '<' matches, but '=' can't
    // start a number, so the line keeps its 30.
    if (end == i) continue;
    const std::optional<double> number = text::parse_number(text.substr(i, end - i));
    if (!number || !std::isfinite(*number)) continue;
    // The number must end at the end of the line, at ")" or at whitespace. In "30*2" or "30x" it
    // is only part of a longer expression, and replacing it would change the meaning.
    if (end < text.size() && text[end] != ')' &&
        text::whitespace_prefix_length(text.substr(end)) == 0)
      continue;
    spans.push_back({i, end});
  }
  if (spans.empty()) return false;
  // Replacing from the back keeps the remaining offsets valid when the new number differs in
  // length from the old one.
  const std::string with = four_decimal_text(v);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    out.replace(it->begin, it->end - it->begin, with);
  return true;
}

enum class Op : std::uint8_t { kPeriod, kIntArg, kRealArg, kThreshold, kAtrMultiplier, kVolume };

// The indicator is a view that isn't copied. The table lives until the program ends, so it must
// refer to storage that does too, such as a string literal.
struct Rewrite {
  Op op;
  std::string_view indicator;
  std::size_t selector = 0;  // occurrence (kPeriod) or argument index
  char comparison = 0;       // '<' or '>' for kThreshold
};

// The parameter name is an owned string, since many names are put together from a prefix and a
// suffix while the table is built.
struct Row {
  std::string param;
  std::vector<Rewrite> rewrites;
};

Rewrite period(std::string_view ind, std::size_t k = 0) { return {Op::kPeriod, ind, k, 0}; }
Rewrite int_arg(std::string_view ind, std::size_t j) { return {Op::kIntArg, ind, j, 0}; }
Rewrite real_arg(std::string_view ind, std::size_t j) { return {Op::kRealArg, ind, j, 0}; }
Rewrite threshold(std::string_view ind, char cmp) { return {Op::kThreshold, ind, 0, cmp}; }

// The rewrite table, in the order rows are applied: a later row overrides
// an earlier one that wrote the same spot.
std::vector<Row> build_rows() {
  constexpr std::string_view kMovingAverages[] = {"sma",  "ema",  "wma", "hma",
                                                  "alma", "vwma", "rma"};
  std::vector<Row> rows;
  // "fast" stands for the first single-argument call of each moving average in a line and "slow"
  // for the second, counted per name. In "ema(10) > ema(50)" slow changes the 50.
  for (std::size_t k = 0; k < 2; ++k) {
    Row row{k == 0 ? "fast" : "slow", {}};
    for (std::string_view ma : kMovingAverages) row.rewrites.push_back(period(ma, k));
    rows.push_back(std::move(row));
  }
  // With fast = 10 and smaLength = 20, "sma(5)" first becomes "sma(10)" and then "sma(20)",
  // because this row comes after "fast".
  rows.push_back({"smaLength", {period("sma")}});
  rows.push_back({"emaLength", {period("ema")}});
  rows.push_back({"rmaLength", {period("rma")}});

  const auto oscillator = [&rows](std::string_view prefix, std::string_view ind, bool length) {
    const std::string p(prefix);
    if (length) rows.push_back({p + "Length", {period(ind)}});
    // The general threshold sets both directions and stands before the one-sided rows so that
    // those can refine it. With rsiThreshold = 50 and rsiLowerThreshold = 30, "rsi(14) < 40" ends
    // at 30 and "rsi(14) > 70" at 50.
    rows.push_back({p + "Threshold", {threshold(ind, '<'), threshold(ind, '>')}});
    rows.push_back({p + "LowerThreshold", {threshold(ind, '<')}});
    rows.push_back({p + "UpperThreshold", {threshold(ind, '>')}});
  };
  oscillator("rsi", "rsi", true);
  oscillator("stoch", "stoch", true);
  oscillator("cci", "cci", true);
  oscillator("roc", "roc", true);
  oscillator("cmo", "cmo", true);
  oscillator("change", "change", true);
  oscillator("mom", "mom", true);
  oscillator("wpr", "wpr", true);
  // A second set of names for wpr. Standing after the wpr rows, these win when an assignment holds
  // both.
  rows.push_back({"williamsLength", {period("wpr")}});
  rows.push_back({"williamsThreshold", {threshold("wpr", '<'), threshold("wpr", '>')}});
  rows.push_back(
      {"adxLength", {int_arg("adx", 0), int_arg("dmi_plus", 0), int_arg("dmi_minus", 0)}});
  rows.push_back(
      {"adxSmoothing", {int_arg("adx", 1), int_arg("dmi_plus", 1), int_arg("dmi_minus", 1)}});
  rows.push_back({"adxThreshold", {threshold("adx", '<'), threshold("adx", '>')}});
  oscillator("mfi", "mfi", true);
  oscillator("obv", "obv", false);
  rows.push_back({"wmaLength", {period("wma")}});
  rows.push_back({"hmaLength", {period("hma")}});
  rows.push_back({"almaLength", {period("alma")}});
  rows.push_back({"vwmaLength", {period("vwma")}});
  rows.push_back({"macdFast", {int_arg("macd", 0)}});
  rows.push_back({"macdSlow", {int_arg("macd", 1)}});
  rows.push_back({"macdSignal", {int_arg("macd", 2)}});
  const auto band = [&rows](std::string_view prefix, std::string_view lower,
                            std::string_view upper) {
    const std::string p(prefix);
    // One parameter drives the lower and the upper band, so both keep the same length and
    // multiplier.
    rows.push_back({p + "Length", {int_arg(lower, 0), int_arg(upper, 0)}});
    rows.push_back({p + "Multiplier", {real_arg(lower, 1), real_arg(upper, 1)}});
  };
  band("bb", "bb_lower", "bb_upper");
  band("keltner", "kc_lower", "kc_upper");
  band("supertrend", "supertrend_lower", "supertrend_upper");
  rows.push_back({"sarStart", {real_arg("psar", 0)}});
  rows.push_back({"sarIncrement", {real_arg("psar", 1)}});
  rows.push_back({"sarMax", {real_arg("psar", 2)}});
  rows.push_back({"linregLength", {int_arg("linreg", 0)}});
  rows.push_back({"linregOffset", {int_arg("linreg", 1)}});
  rows.push_back({"atrLength", {period("atr")}});
  // This row and the next carry no indicator name, since their primitives search for a fixed
  // pattern instead.
  rows.push_back({"atrMultiplier", {{Op::kAtrMultiplier, {}, 0, 0}}});
  rows.push_back({"volumeLength", {{Op::kVolume, {}, 0, 0}}});
  rows.push_back({"channelLength", {period("donchian_high"), period("donchian_low")}});
  return rows;
}

const std::vector<Row>& rewrite_rows() {
  // Built on the first call and kept for good. ActiveRow stores pointers into this vector, so it
  // must stay constant.
  static const std::vector<Row> rows = build_rows();
  return rows;
}

// Lengths and integer arguments are rounded to unsigned integers, real arguments and the
// multiplier get three decimals, and thresholds get four. Match results are ignored, because most
// lines contain just a few of the indicators.
void apply_rewrite(std::string& text, const Rewrite& rewrite, double v) {
  switch (rewrite.op) {
    case Op::kPeriod:
      period_in_place(text, rewrite.indicator, rewrite.selector, text::round_to_u64(v));
      return;
    case Op::kIntArg:
      arg_piece_in_place(text, rewrite.indicator, rewrite.selector,
                         std::to_string(text::round_to_u64(v)));
      return;
    case Op::kRealArg:
      arg_piece_in_place(text, rewrite.indicator, rewrite.selector, three_decimal_text(v));
      return;
    case Op::kThreshold:
      rhs_number_in_place(text, rewrite.indicator, rewrite.comparison, v);
      return;
    case Op::kAtrMultiplier:
      atr_multiplier_in_place(text, v);
      return;
    case Op::kVolume:
      volume_length_in_place(text, text::round_to_u64(v));
      return;
  }
}

// The rows of the table that the assignment names, in table order, with the
// value of the first pair naming each.
struct ActiveRow {
  const Row* row;
  double value;
};

// Walks the table rather than the assignment, so the order of differently named pairs has no
// effect on the result. Names are compared as given, ignoring ASCII case, without resolving
// canonical names.
std::vector<ActiveRow> active_rows(const ParamAssignment& assignment) {
  std::vector<ActiveRow> active;
  for (const Row& row : rewrite_rows())
    if (const auto* pair = find_pair(assignment, row.param)) active.push_back({&row, pair->second});
  return active;
}

// Each rewrite sees the output of the one before it, and occurrence counts start anew for every
// line.
void rewrite_line(std::string& line, std::span<const ActiveRow> active) {
  for (const ActiveRow& a : active)
    for (const Rewrite& rewrite : a.row->rewrites) apply_rewrite(line, rewrite, a.value);
}

}  // namespace

// Occurrence counts from zero and skips calls with several arguments. Like the three wrappers
// below, this returns an unchanged copy if nothing matches.
std::string replace_indicator_period(std::string_view text, std::string_view name,
                                     std::size_t occurrence, std::uint64_t n) {
  std::string out(text);
  period_in_place(out, name, occurrence, n);
  return out;
}

std::string replace_indicator_arg(std::string_view text, std::string_view name, std::size_t index,
                                  std::uint64_t n) {
  std::string out(text);
  arg_piece_in_place(out, name, index, std::to_string(n));
  return out;
}

std::string replace_indicator_arg_float(std::string_view text, std::string_view name,
                                        std::size_t index, double v) {
  std::string out(text);
  arg_piece_in_place(out, name, index, three_decimal_text(v));
  return out;
}

std::string replace_indicator_rhs_number(std::string_view text, std::string_view name, char op,
                                         double v) {
  std::string out(text);
  rhs_number_in_place(out, name, op, v);
  return out;
}

// Selects the rows anew on each call. For a whole plan, apply_positional_condition_params does
// that once for all lines.
std::string apply_condition_params(std::string_view line, const ParamAssignment& assignment) {
  std::string text(line);
  rewrite_line(text, active_rows(assignment));
  return text;
}

void apply_positional_condition_params(LorvicPlan& plan, const ParamAssignment& assignment) {
  // The rows are matched against the assignment once for all lines.
  const std::vector<ActiveRow> active = active_rows(assignment);
  if (active.empty()) return;
  for (auto* lines : {&plan.entry_conditions, &plan.short_entry_conditions,
                      &plan.exit_rules.exit_conditions, &plan.exit_rules.short_exit_conditions})
    for (std::string& line : *lines) rewrite_line(line, active);
}

// A field whose parameter is absent from the assignment keeps its value from the plan. Percentages
// are floored at 0, so -3 becomes 0, and ATR multiples at 0.1, so 0.05 becomes 0.1; bar counts are
// rounded to unsigned integers.
void apply_sweep_field_params(LorvicPlan& plan, const ParamAssignment& assignment) {
  // "v > 0" is false for NaN, so NaN falls to the floor value as well.
  const auto positive_or_zero = [](double v) { return v > 0.0 ? v : 0.0; };
  const auto atr_multiple = [](double v) { return v > 0.1 ? v : 0.1; };
  if (const auto* p = find_pair(assignment, "takeProfitPct"))
    plan.take_profit_pct = positive_or_zero(p->second);
  if (const auto* p = find_pair(assignment, "stopLossPct"))
    plan.stop_loss_pct = positive_or_zero(p->second);
  if (const auto* p = find_pair(assignment, "timeoutBars"))
    plan.timeout_bars = text::round_to_u64(p->second);
  if (const auto* p = find_pair(assignment, "trailingStopPct"))
    plan.trailing_stop_pct = positive_or_zero(p->second);
  if (const auto* p = find_pair(assignment, "cooldownBars"))
    plan.cooldown_bars = text::round_to_u64(p->second);
  if (const auto* p = find_pair(assignment, "atr_stop"))
    plan.stop_loss_atr_multiple = atr_multiple(p->second);
  if (const auto* p = find_pair(assignment, "atr_take"))
    plan.take_profit_atr_multiple = atr_multiple(p->second);
}

LorvicPlan apply_params(const LorvicPlan& plan, const ParamAssignment& assignment) {
  LorvicPlan out = plan;
  // The candidate's value of every declared parameter, looked up once: the
  // lookup resolves canonical names, which is the costly part.
  const PairIndex pairs(assignment);
  const auto lookup = [&pairs](std::string_view name) -> std::optional<double> {
    // A declared name without a canonical form is looked up as it stands. The canonical string
    // must stay in scope until find returns, as find gets a view of it.
    const std::optional<std::string> canonical = canonical_sweep_param_name(name);
    const auto* pair = pairs.find(canonical ? std::string_view(*canonical) : name);
    if (pair == nullptr) return std::nullopt;
    return pair->second;
  };
  constexpr std::size_t kInline = 8;
  std::array<std::optional<double>, kInline> inline_values;
  std::vector<std::optional<double>> more_values;
  const std::size_t count = out.params.size();
  // Up to eight parameters use the array on the stack; a ninth moves all values to the vector. The
  // span hides which of the two is in use.
  if (count > kInline) more_values.resize(count);
  const std::span<std::optional<double>> values =
      count > kInline ? std::span<std::optional<double>>(more_values)
                      : std::span<std::optional<double>>(inline_values.data(), count);
  for (std::size_t k = 0; k < count; ++k) values[k] = lookup(out.params[k].name);

  // The positional rewrite is the fallback for when the named one reports false. It receives the
  // full assignment, because its table may name parameters that the plan doesn't declare.
  if (!apply_named_values(out, std::span<const std::optional<double>>(values)))
    apply_positional_condition_params(out, assignment);
  // Relies on the parameter list having kept its size and order since count was taken. Parameters
  // without a value in the assignment keep their default.
  for (std::size_t k = 0; k < count; ++k)
    if (values[k]) out.params[k].default_value = *values[k];
  apply_sweep_field_params(out, assignment);
  return out;
}

LorvicPlan apply_sweep_params_to_plan(const LorvicPlan& plan, const ParamAssignment& assignment) {
  return apply_params(plan, assignment);
}

}  // namespace lorvic
