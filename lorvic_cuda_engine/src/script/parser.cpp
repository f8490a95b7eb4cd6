/*
 * Turns a strategy script into a LorvicPlan, one trimmed line at a time. parse_lorvic_plan splits
 * the text and gives each line to parse_line, which switches the current section, sets a plan-wide
 * field or passes the line to the handler of that section. ParserState carries the plan, the
 * section and the size bookkeeping from line to line, so a line's meaning depends on the header
 * above it. The first error ends the parse, while a line that fits no known form is skipped.
 * Checks that need the whole script run after the last line.
 */
#include "lorvic_cuda_engine/parser.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_cuda_engine/named_binding.h"
#include "text_util.h"

namespace lorvic {
namespace {

using Status = std::expected<void, std::string>;

std::string invalid(std::string_view name, std::string_view value) {
  std::string m = "invalid ";
  m += name;
  m += ": ";
  m += value;
  return m;
}

// Every non-overlapping occurrence of `from`, left to right, becomes `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t at = s.find(from, i);
    if (at == std::string_view::npos) break;
    out += s.substr(i, at - i);
    out += to;
    // The search resumes behind the match in the source, so inserted text is not matched again.
    // `from` must not be empty, or i would stand still and the loop would not end.
    i = at + from.size();
  }
  out += s.substr(i);
  return out;
}

// The blank belongs to the test, so a line starting with "order" is no continuation. Only
// lower-case connectors count.
bool is_continuation(std::string_view line) {
  return line.starts_with("and ") || line.starts_with("or ");
}

// A bar count from the first word of `value`: truncated, negative and NaN -> 0.
std::expected<std::uint64_t, std::string> parse_bar_count(std::string_view name,
                                                          std::string_view value) {
  const auto words = text::split_whitespace(value);
  // An empty list has no front(), so a blank value goes on as an empty word and parse_f64 decides
  // about it.
  const std::string_view word = words.empty() ? std::string_view() : words.front();
  auto n = parse_f64(name, word);
  if (!n) return std::unexpected(n.error());
  return text::truncate_to_u64(*n);
}

// A value with a colon is kept exactly as written. Otherwise "btc/usdt" becomes "BTC/USDT", then
// "BTC/", then "BTC"; the removal applies anywhere in the text, not just at its end.
std::string normalize_asset(std::string_view value) {
  if (value.find(':') != std::string_view::npos) return std::string(value);
  std::string s = text::to_upper_ascii(value);
  s = replace_all(s, "USDT", "");
  s = replace_all(s, "/", "");
  return replace_all(s, "-", "");
}

// short_size is kept out of the plan until the end, because it counts only when no entry section
// gave a size. That makes the order of the two sections irrelevant.
struct ParserState {
  LorvicPlan plan;
  std::string section;
  bool entry_size_seen = false;
  std::optional<double> short_size;
};

// Serves both sides: short_side selects the condition list and where the size goes. A line that is
// no condition, continuation or size is skipped without an error.
Status parse_entry_line(std::string_view line, ParserState& state, bool short_side) {
  if (line.size() < 4) return {};
  std::vector<std::string>& conditions =
      short_side ? state.plan.short_entry_conditions : state.plan.entry_conditions;
  if (auto condition = value_after(line, "condition:")) {
    conditions.emplace_back(*condition);
  } else if (is_continuation(line)) {
    // Accepted even without a preceding condition: the evaluator reads the
    // connector of the first line as and.
    conditions.emplace_back(line);
  } else if (auto value = value_after(line, "size:")) {
    auto size = parse_position_size(*value);
    if (!size) return std::unexpected(size.error());
    if (short_side) {
      state.short_size = *size;
    } else {
      // The flag records that a size was written at all, which the value in the plan alone could
      // not tell.
      state.plan.position_size = *size;
      state.entry_size_seen = true;
    }
  }
  return {};
}

Status parse_short_entry_line(std::string_view line, ParserState& state) {
  return parse_entry_line(line, state, /*short_side=*/true);
}

// True when the line was a condition line of an exit section.
std::expected<bool, std::string> push_exit_condition(std::string_view line,
                                                     std::string_view section,
                                                     std::vector<std::string>& conditions) {
  if (auto condition = value_after(line, "condition:")) {
    conditions.emplace_back(*condition);
    return true;
  }
  // Unlike in the entry sections, a continuation here needs an earlier condition in the list to
  // join.
  if (is_continuation(line)) {
    if (conditions.empty()) {
      std::string m(section);
      m += " continuation `";
      m += line;
      m += "` needs a preceding condition: line";
      return std::unexpected(std::move(m));
    }
    conditions.emplace_back(line);
    return true;
  }
  // False leaves the line to the caller: parse_exit_line goes on to its other keys, while the
  // short_exit section ignores it.
  return false;
}

// A take_profit or stop_loss value: an ATR multiple, else a percent value
// when it holds "%", else nothing is set.
Status parse_exit_target(std::string_view name, std::string_view value,
                         std::optional<double>& atr_multiple,
                         std::optional<std::uint64_t>& atr_period, std::optional<double>& percent) {
  // "2 x ATR(14)" sets multiple 2 and period 14, "3%" sets percent 3, and a plain "3" sets
  // nothing. Neither branch clears the fields of the other.
  if (auto atr = parse_atr_multiple(value)) {
    atr_multiple = atr->first;
    atr_period = atr->second;
  } else if (value.find('%') != std::string_view::npos) {
    auto pct = parse_percent(name, value);
    if (!pct) return std::unexpected(pct.error());
    percent = *pct;
  }
  return {};
}

Status parse_exit_line(std::string_view line, LorvicPlan& plan) {
  if (auto value = value_after(line, "signal_exit:")) {
    // on_entry_failure is stored apart from on and off, so both fields have to be looked at.
    if (plan.signal_exit_on_entry_failure || plan.exit_rules.signal_exit) {
      return std::unexpected("signal_exit may be declared only once");
    }
    if (*value == "on") {
      plan.exit_rules.signal_exit = true;
    } else if (*value == "off") {
      plan.exit_rules.signal_exit = false;
    } else if (*value == "on_entry_failure") {
      plan.signal_exit_on_entry_failure = true;
    } else {
      return std::unexpected("signal_exit accepts on, off or on_entry_failure");
    }
    return {};
  }
  // The result has three outcomes: an error, true for a line already stored, and false for a line
  // that may still be one of the keys below.
  auto condition = push_exit_condition(line, "exit", plan.exit_rules.exit_conditions);
  if (!condition) return std::unexpected(condition.error());
  if (*condition) return {};

  if (auto value = value_after(line, "take_profit:")) {
    return parse_exit_target("take_profit", *value, plan.take_profit_atr_multiple,
                             plan.take_profit_atr_period, plan.take_profit_pct);
  }
  if (auto value = value_after(line, "stop_loss:")) {
    return parse_exit_target("stop_loss", *value, plan.stop_loss_atr_multiple,
                             plan.stop_loss_atr_period, plan.stop_loss_pct);
  }
  if (auto value = value_after(line, "timeout:")) {
    auto bars = parse_bar_count("timeout", *value);
    if (!bars) return std::unexpected(bars.error());
    plan.timeout_bars = *bars;
    return {};
  }
  if (auto value = value_after(line, "trailing_stop:")) {
    // Without a "%" the value is ignored and the plan keeps the trailing stop it had.
    if (value->find('%') != std::string_view::npos) {
      auto pct = parse_percent("trailing_stop", *value);
      if (!pct) return std::unexpected(pct.error());
      plan.trailing_stop_pct = *pct;
    }
    return {};
  }
  if (auto value = value_after(line, "cooldown:")) {
    auto bars = parse_bar_count("cooldown", *value);
    if (!bars) return std::unexpected(bars.error());
    plan.cooldown_bars = *bars;
  }
  return {};
}

// Reads lines such as "len: min=5 max=50 default=20 type=int". Without a default the midpoint is
// taken, here (5 + 50) * 0.5 = 27.5, and type=int only sets the flag without rounding it. Unknown
// words are skipped, but min and max are required.
Status parse_param_spec(std::string_view line, LorvicPlan& plan) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view written_name = line.substr(0, colon);
  const std::string_view name = text::trim(written_name);

  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> default_value;
  bool integer = false;
  for (std::string_view word : text::split_whitespace(line.substr(colon + 1))) {
    // The shortest keys, "min=" and "max=", have four characters, so shorter words cannot match.
    if (word.size() <= 3) continue;
    std::optional<double>* target = nullptr;
    std::string_view value;
    if (word.starts_with("min=")) {
      target = &min;
      value = word.substr(4);
    } else if (word.starts_with("max=")) {
      target = &max;
      value = word.substr(4);
    } else if (word.starts_with("default=")) {
      target = &default_value;
      value = word.substr(8);
    } else if (word.starts_with("type=")) {
      integer = text::equals_ignore_ascii_case(word.substr(5), "int");
      continue;
    } else {
      continue;
    }
    auto n = parse_f64(written_name, value);
    if (!n) return std::unexpected(n.error());
    *target = *n;
  }
  if (!min) return std::unexpected("param " + std::string(name) + " missing min");
  if (!max) return std::unexpected("param " + std::string(name) + " missing max");
  plan.params.push_back(ParamSpec{std::string(name), *min, *max,
                                  default_value.value_or((*min + *max) * 0.5), integer});
  return {};
}

Status parse_line(std::string_view line, ParserState& state) {
  LorvicPlan& plan = state.plan;
  if (line.empty() || line.front() == '#') return {};

  // The name is what stands between the first two quotes, and the rest of the line is dropped.
  // Returning here keeps `strategy "Trend":` from being read as a section header; without two
  // quotes the line falls through to the tests below.
  if (line.starts_with("strategy ")) {
    const std::size_t open = line.find('"');
    const std::size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
    if (close != std::string_view::npos) {
      plan.name = std::string(line.substr(open + 1, close - open - 1));
      return {};
    }
  }

  // Must come before the header test: a bare "signal_exit:" ends in a colon and would open a
  // section, whereas here parse_exit_line rejects its empty value.
  if (line.starts_with("signal_exit:")) {
    if (state.section != "exit") return std::unexpected("signal_exit requires the exit section");
    return parse_exit_line(line, plan);
  }

  // "Short_Entry :" selects section short_entry. A header with an unknown name is accepted too,
  // and its lines then reach the final return unused.
  if (line.back() == ':') {
    state.section = text::to_lower_ascii(text::trim(line.substr(0, line.size() - 1)));
    return {};
  }

  // The plan-wide keys from here to capital are tested before the section handlers, so they work
  // in every section and the handlers never see them. asset and symbol write the same field, and
  // the last one wins.
  if (auto value = value_after(line, "asset:")) {
    plan.asset = normalize_asset(*value);
    return {};
  }
  if (auto value = value_after(line, "symbol:")) {
    plan.asset = normalize_asset(*value);
    return {};
  }
  if (auto value = value_after(line, "timeframe:")) {
    plan.timeframe = std::string(*value);
    return {};
  }
  if (auto value = value_after(line, "capital:")) {
    auto capital = parse_f64("capital", *value);
    if (!capital) return std::unexpected(capital.error());
    plan.capital = *capital;
    return {};
  }

  if (state.section == "entry") return parse_entry_line(line, state, /*short_side=*/false);
  if (state.section == "short_entry" || state.section == "short") {
    return parse_short_entry_line(line, state);
  }
  if (state.section == "exit") return parse_exit_line(line, plan);
  if (state.section == "short_exit") {
    // This section takes conditions only, so a false result needs no further handling.
    auto condition = push_exit_condition(line, "short_exit", plan.exit_rules.short_exit_conditions);
    if (!condition) return std::unexpected(condition.error());
    return {};
  }
  if (state.section == "params") return parse_param_spec(line, plan);
  return {};
}

}  // namespace

// Finiteness is not checked here; a caller that needs it, like parse_atr_multiple, tests for
// itself.
std::expected<double, std::string> parse_f64(std::string_view name, std::string_view value) {
  if (auto n = text::parse_number(text::trim(value))) return *n;
  return std::unexpected(invalid(name, value));
}

// The result stays in percent points: "2.5%" and "2.5" both give 2.5, not 0.025.
std::expected<double, std::string> parse_percent(std::string_view name, std::string_view value) {
  std::string_view v = text::trim(value);
  while (v.ends_with('%')) v.remove_suffix(1);
  return parse_f64(name, v);
}

// Returns a fraction: "50%" and "0.5" give 0.5, and "25" gives 0.25. The sign matters at the edge,
// as "1" means 1.0 but "1%" means 0.01. The result is not clamped.
std::expected<double, std::string> parse_position_size(std::string_view value) {
  const std::string_view v = text::trim(value);
  if (v.ends_with('%')) {
    auto n = parse_f64("size", v.substr(0, v.size() - 1));
    if (!n) return std::unexpected(n.error());
    return *n / 100.0;
  }
  auto n = parse_f64("size", v);
  if (!n) return std::unexpected(n.error());
  // A value in (0, 1] is a fraction; anything else is a percentage.
  if (*n > 0.0 && *n <= 1.0) return *n;
  return *n / 100.0;
}

// "2.5 x ATR(14)" is rewritten to "2.5*atr(14)", which gives multiple 2.5 and period 14. An empty
// result means the text is no ATR target, which callers treat as a different form and not as an
// error.
std::optional<std::pair<double, std::uint64_t>> parse_atr_multiple(std::string_view value) {
  std::string s = text::to_lower_ascii(value);
  s = replace_all(s, "\u00d7", "*");
  s = replace_all(s, " x ", "*");
  s = replace_all(s, "x", "*");

  const std::size_t atr_at = s.find("atr");
  if (atr_at == std::string::npos) return std::nullopt;

  const std::string_view sv = s;
  // The multiple is the last word before the first star, so "tp 2*atr" gives 2. Without a star
  // find returns npos, and substr then keeps the whole text.
  const auto words = text::split_whitespace(sv.substr(0, sv.find('*')));
  if (words.empty()) return std::nullopt;
  const auto multiple = text::parse_number(words.back());
  if (!multiple || !std::isfinite(*multiple) || !(*multiple > 0.0)) return std::nullopt;

  const std::size_t from = atr_at + 3;
  // The period is sought only up to a second "atr", so a later mention cannot lend its digits.
  const std::size_t next = sv.find("atr", from);
  const std::string_view segment =
      sv.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
  std::uint64_t period = 0;
  int digits = 0;
  for (char c : segment) {
    // Other characters are skipped and do not end the number. Stopping after three digits keeps
    // the period at 999 or less, so "1400" gives 140 and the sum cannot overflow.
    if (c < '0' || c > '9') continue;
    period = period * 10 + static_cast<std::uint64_t>(c - '0');
    if (++digits == 3) break;
  }
  // No digits at all means 14, while a written zero, as in "atr(0)", is raised to 1.
  if (digits == 0) period = 14;
  if (period == 0) period = 1;
  return std::pair{*multiple, period};
}

// The key includes its colon and must open the line in exactly this case. The result is a view
// into `line`, which has to outlive it.
std::optional<std::string_view> value_after(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  return text::trim(line.substr(key.size()));
}

std::expected<LorvicPlan, EngineError> parse_lorvic_plan(std::string_view script) {
  ParserState state;
  std::size_t start = 0;
  // With "<=" a script that is empty or ends in a newline yields one last blank line, which
  // parse_line skips. Setting start to end + 1 then passes the size and ends the loop.
  while (start <= script.size()) {
    std::size_t end = script.find('\n', start);
    if (end == std::string_view::npos) end = script.size();
    std::string_view raw = script.substr(start, end - start);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (auto status = parse_line(text::trim(raw), state); !status) {
      return std::unexpected(EngineError::parse(status.error()));
    }
    start = end + 1;
  }

  LorvicPlan& plan = state.plan;
  // Decided only after the last line, since an entry size may follow the short one.
  if (!state.entry_size_seen && state.short_size) plan.position_size = *state.short_size;
  if (auto normalized = normalize_plan(plan); !normalized) {
    return std::unexpected(EngineError::parse(normalized.error()));
  }
  if (plan.entry_conditions.empty() && plan.short_entry_conditions.empty()) {
    return std::unexpected(
        EngineError::parse("entry or short_entry section must contain at least one condition"));
  }
  // Tested here and not in parse_exit_line because conditions may come after the signal_exit line.
  if (plan.signal_exit_on_entry_failure && (!plan.exit_rules.exit_conditions.empty() ||
                                            !plan.exit_rules.short_exit_conditions.empty())) {
    return std::unexpected(EngineError::parse(
        "signal_exit: on_entry_failure cannot be combined with an explicit exit condition; use "
        "signal_exit: on or off"));
  }
  // `plan` refers to a member of state, and members are not moved implicitly on return, so the
  // move is spelled out.
  return std::move(state.plan);
}

}  // namespace lorvic
