#include "lorvic_author/script_reading.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "canonical_json/canonical.h"
#include "lorvic_author/output.h"
#include "lorvic_author/params_check.h"
#include "lorvic_author/results_format.h"
#include "lorvic_cuda_engine/backtest.h"
#include "lorvic_cuda_engine/numbers.h"
#include "lorvic_cuda_engine/parser.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic_author {
namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The script's lines as the parser splits them (a CR before the LF dropped).
std::vector<std::string_view> script_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    out.push_back(raw);
    start = end + 1;
  }
  return out;
}

std::string plan_text(const lorvic::LorvicPlan& plan) {
  return canonical_json::to_text(plan_to_json(plan));
}

// True when the parser gives another plan (or an error) for `text`.
bool changes_plan(const std::string& text, const std::string& base) {
  auto plan = lorvic::parse_lorvic_plan(text);
  return !plan || plan_text(*plan) != base;
}

std::string joined(const std::vector<std::string_view>& lines, std::size_t skip,
                   std::string_view replacement, bool drop) {
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += '\n';
    if (k != skip) {
      out += lines[k];
    } else if (!drop) {
      out += replacement;
    }
  }
  return out;
}

// Whether the parser reads anything from line `k`: removing it, changing its
// digits or adding to its end changes the plan. Values equal to what is
// filled in anyway still count as read.
bool line_is_read(const std::vector<std::string_view>& lines, std::size_t k,
                  const std::string& base) {
  if (changes_plan(joined(lines, k, {}, true), base)) return true;
  std::string bumped(lines[k]);
  for (char& c : bumped) {
    if (c >= '0' && c <= '9') c = static_cast<char>(c == '9' ? '0' : c + 1);
  }
  if (bumped != lines[k] && changes_plan(joined(lines, k, bumped, false), base)) return true;
  return changes_plan(joined(lines, k, std::string(lines[k]) + "9", false), base);
}

bool is_condition_section(std::string_view s) {
  return s == "entry" || s == "short_entry" || s == "short" || s == "exit" || s == "short_exit";
}

bool word_is(std::string_view word, std::string_view connector) { return lower(word) == connector; }

// The atoms of a condition text: split at the words and/or, grouping
// parentheses at either end taken off.
std::vector<std::string> split_atoms(std::string_view text) {
  std::vector<std::string> out;
  std::size_t atom_start = 0;
  std::size_t i = 0;
  auto cut = [&](std::size_t end) {
    std::string_view atom = trim(text.substr(atom_start, end - atom_start));
    auto count = [&](char c) { return std::count(atom.begin(), atom.end(), c); };
    while (atom.starts_with('(') && count('(') > count(')')) atom = trim(atom.substr(1));
    while (atom.ends_with(')') && count(')') > count('(')) {
      atom = trim(atom.substr(0, atom.size() - 1));
    }
    if (!atom.empty()) out.emplace_back(atom);
  };
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t word_start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view word = text.substr(word_start, i - word_start);
    if (word_is(word, "and") || word_is(word, "or")) {
      cut(word_start);
      atom_start = i;
    }
  }
  cut(text.size());
  return out;
}

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `atom` with each declared parameter name replaced by its default value.
std::string with_defaults(std::string_view atom, const std::vector<lorvic::ParamSpec>& params) {
  std::string out;
  std::size_t i = 0;
  while (i < atom.size()) {
    if (!ident_char(atom[i])) {
      out += atom[i++];
      continue;
    }
    std::size_t j = i;
    while (j < atom.size() && ident_char(atom[j])) ++j;
    const std::string_view word = atom.substr(i, j - i);
    auto p = std::find_if(params.begin(), params.end(),
                          [&](const lorvic::ParamSpec& s) { return s.name == word; });
    out += p == params.end() ? std::string(word) : plain_number(p->default_value);
    i = j;
  }
  return out;
}

// The text before the atom's comparison or crossing, lower-cased.
std::string left_operand(std::string_view atom) {
  const std::string t = lower(atom);
  std::size_t at = std::string::npos;
  for (std::string_view op : {" > ", " < ", " >= ", " <= ", " crosses "}) {
    at = std::min(at, t.find(op));
  }
  return at == std::string::npos ? std::string()
                                 : std::string(trim(std::string_view(t).substr(0, at)));
}

bool is_average(std::string_view name) {
  return name == "sma" || name == "ema" || name == "rma" || name == "wma" || name == "hma" ||
         name == "alma" || name == "vwma";
}

std::string call_text(const lorvic::IndicatorCallReading& call) {
  std::string out = call.name;
  if (call.args.empty()) return out;
  out += '(';
  for (std::size_t k = 0; k < call.args.size(); ++k) {
    if (k > 0) out += ", ";
    out += plain_number(call.args[k]);
  }
  return out + ')';
}

// The longest window of an atom's average calls, with its call.
std::optional<std::pair<std::size_t, std::string>> longest_average(const lorvic::AtomReading& r) {
  std::optional<std::pair<std::size_t, std::string>> out;
  for (const auto& call : r.calls) {
    if (!is_average(call.name) || call.args.empty()) continue;
    const auto period = static_cast<std::size_t>(call.args[0]);
    if (!out || period > out->first) out = std::pair{period, call_text(call)};
  }
  return out;
}

void atom_findings(const ConditionLine& line, const AtomExplained& a, std::vector<Finding>& out) {
  const lorvic::AtomReading& r = a.reading;
  const std::string quoted = "`" + a.text + "`";
  if (!r.matched) {
    out.push_back({line.line, quoted + " " + r.reading});
    return;
  }
  const std::string t = lower(a.text);
  const std::string left = left_operand(a.text);
  if (r.rule == "macd_signal_compare" && t.find("crosses") != std::string::npos) {
    out.push_back({line.line, quoted + " is read as a state, not a crossing: " + r.reading});
  } else if (r.rule == "macd_signal_compare" && left.find("macd_signal") != std::string::npos) {
    out.push_back({line.line, quoted + " is read as " + r.reading +
                                  ": the operator decides, not the order of the operands"});
  } else if (!left.empty() && lorvic::parse_decimal(left)) {
    out.push_back({line.line, quoted + " is read as " + r.reading +
                                  ": the indicator is always on the left and the level is the "
                                  "last number in the atom"});
  }
  if (r.rule == "ma_crosses_above" || r.rule == "ma_crosses_below") {
    const auto longest = longest_average(r);
    if (longest && longest->first > lorvic::kFirstBar + 1) {
      const bool close_itself = longest->second.starts_with("sma") ||
                                longest->second.starts_with("ema") ||
                                longest->second.starts_with("rma");
      out.push_back(
          {line.line,
           quoted + " can fire before bar " + std::to_string(longest->first - 1) + ": until then " +
               longest->second + " has fewer bars than its window and " +
               (close_itself ? "is the close itself" : "is computed over the bars there are")});
    }
  }
}

std::string percent_or_none(const std::optional<double>& v) {
  return v ? plain_number(*v) + " %" : "none";
}

std::string ignored_message(std::string_view raw, std::string_view section,
                            const lorvic::LorvicPlan& plan) {
  const std::string_view line = trim(raw);
  const std::string quoted = "`" + std::string(line) + "` is ignored";
  const std::size_t colon = line.find(':');
  const std::string key =
      colon == std::string_view::npos ? std::string() : lower(trim(line.substr(0, colon)));
  if (section == "exit" && (key == "stop_loss" || key == "take_profit")) {
    const bool stop = key == "stop_loss";
    return quoted + ": a percent " + (stop ? "stop loss" : "take profit") +
           " needs a value with % and cannot be switched off; it stays at " +
           percent_or_none(stop ? plan.stop_loss_pct : plan.take_profit_pct);
  }
  if (section == "exit" && key == "trailing_stop") {
    return quoted + ": a trailing stop needs a value with %";
  }
  if (section.empty()) return quoted + ": it is outside any section";
  if (key.empty()) {
    return quoted + ": the " + std::string(section) + " section reads nothing from it";
  }
  return quoted + ": the " + std::string(section) + " section has no key `" + key + "`";
}

Value call_json(const lorvic::IndicatorCallReading& call) {
  Array args;
  for (double v : call.args) args.emplace_back(Value::number(v));
  Object o;
  o["name"] = Value(call.name);
  o["args"] = Value(std::move(args));
  return Value(std::move(o));
}

}  // namespace

ScriptReading read_script(const std::string& text, const lorvic::LorvicPlan& plan) {
  ScriptReading out;
  out.plan = plan;
  const std::vector<std::string_view> lines = script_lines(text);
  const std::string base = plan_text(plan);
  for (std::string_view l : lines) out.lines.emplace_back(l);

  std::string section;
  std::vector<Finding> line_findings;
  std::vector<std::pair<std::string, std::size_t>> param_lines;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string_view line = trim(lines[k]);
    if (line.empty() || line.front() == '#') continue;
    if (line.back() == ':' && !line.starts_with("signal_exit:")) {
      section = lower(trim(line.substr(0, line.size() - 1)));
      if (section == "exit") out.has_exit_section = true;
      continue;
    }
    const std::size_t number = k + 1;
    if (!line_is_read(lines, k, base)) {
      line_findings.push_back({number, ignored_message(line, section, plan)});
      continue;
    }
    if (section == "exit") {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        out.exit_lines.emplace_back(lower(trim(line.substr(0, colon))), number);
      }
    }
    if (section == "params") {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        param_lines.emplace_back(std::string(trim(line.substr(0, colon))), number);
      }
      continue;
    }
    if (!is_condition_section(section)) continue;
    std::string_view condition;
    if (line.starts_with("condition:")) {
      condition = trim(line.substr(10));
    } else if (line.starts_with("and ") || line.starts_with("or ")) {
      condition = line;
    } else {
      continue;
    }
    ConditionLine c;
    c.section = section == "short" ? "short_entry" : section;
    c.line = number;
    c.text = std::string(condition);
    for (std::string& atom : split_atoms(condition)) {
      AtomExplained a;
      a.read = with_defaults(atom, plan.params);
      a.reading = lorvic::read_atom(a.read);
      a.text = std::move(atom);
      c.atoms.push_back(std::move(a));
    }
    for (const AtomExplained& a : c.atoms) atom_findings(c, a, line_findings);
    out.conditions.push_back(std::move(c));
  }

  // A parameter is used when two of its values give two plans.
  const std::vector<SweptParam> swept = swept_params(plan);
  for (const lorvic::ParamSpec& spec : plan.params) {
    ParamExplained p;
    p.spec = spec;
    for (const auto& [name, number] : param_lines) {
      if (name == spec.name && p.line == 0) p.line = number;
    }
    auto s = std::find_if(swept.begin(), swept.end(),
                          [&](const SweptParam& sp) { return sp.declared == spec.name; });
    if (s != swept.end()) {
      p.swept = s->swept;
      if (spec.min == spec.max) {
        p.used = true;
      } else {
        // The declared list itself takes the value; only what it changes counts.
        const auto at = [&](double v) {
          lorvic::LorvicPlan applied = lorvic::apply_sweep_params_to_plan(plan, {{s->swept, v}});
          applied.params.clear();
          return plan_text(applied);
        };
        p.used = at(spec.min) != at(spec.max);
      }
    }
    if (!p.used) {
      line_findings.push_back(
          {p.line, "parameter `" + spec.name + "` is declared but nothing uses it" +
                       (p.swept ? " (swept as " + *p.swept + ", its values change nothing)"
                                : ": it takes no part in the sweep")});
    }
    out.params.push_back(std::move(p));
  }
  if (!out.has_exit_section) {
    line_findings.push_back({1, "no exit section: every position has the default " +
                                    percent_or_none(plan.stop_loss_pct) + " stop loss and " +
                                    percent_or_none(plan.take_profit_pct) + " take profit"});
  }
  std::stable_sort(line_findings.begin(), line_findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  out.findings = std::move(line_findings);
  return out;
}

std::string findings_text(const std::string& path, const ScriptReading& reading) {
  std::string out;
  for (const Finding& f : reading.findings) {
    out += path + ":" + std::to_string(f.line) + ": " + f.message + "\n";
  }
  return out;
}

namespace {

struct ExitSetting {
  std::string name;
  std::string value;
};

std::vector<ExitSetting> exit_settings(const ScriptReading& reading) {
  const lorvic::LorvicPlan& p = reading.plan;
  auto bars = [](const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) + " bars" : std::string("none");
  };
  auto atr = [](const std::optional<double>& m, const std::optional<std::uint64_t>& period) {
    return m ? plain_number(*m) + " x atr(" + std::to_string(period.value_or(14)) + ")"
             : std::string("none");
  };
  std::string signal;
  if (p.signal_exit_on_entry_failure) {
    signal = "on_entry_failure";
  } else {
    const bool on = p.exit_rules.signal_exit.value_or(p.exit_rules.exit_conditions.empty());
    signal = std::string(on ? "on" : "off") + (p.exit_rules.signal_exit ? "" : " (filled in)");
  }
  std::vector<ExitSetting> out = {
      {"take_profit", percent_or_none(p.take_profit_pct)},
      {"stop_loss", percent_or_none(p.stop_loss_pct)},
      {"take_profit_atr", atr(p.take_profit_atr_multiple, p.take_profit_atr_period)},
      {"stop_loss_atr", atr(p.stop_loss_atr_multiple, p.stop_loss_atr_period)},
      {"trailing_stop", percent_or_none(p.trailing_stop_pct)},
      {"timeout", bars(p.timeout_bars)},
      {"cooldown", bars(p.cooldown_bars)}};
  // Where each value comes from: the last line that sets it, else the parser.
  for (ExitSetting& s : out) {
    const bool atr_form = s.name.ends_with("_atr");
    const std::string key = atr_form ? s.name.substr(0, s.name.size() - 4) : s.name;
    std::size_t from = 0;
    for (const auto& [k, line] : reading.exit_lines) {
      const bool has_atr = lower(reading.lines[line - 1]).find("atr") != std::string::npos;
      if (k == key && has_atr == atr_form) from = line;
    }
    if (from != 0) {
      s.value += " (line " + std::to_string(from) + ")";
    } else if (s.value != "none") {
      s.value += " (filled in)";
    }
  }
  out.push_back({"signal_exit", signal});
  return out;
}

// The first-entry sentence and, for each entry atom whose window is longer
// than the warm-up, a note.
std::vector<std::string> first_entry_notes(const ScriptReading& reading) {
  std::vector<std::string> out;
  out.push_back("bar " + std::to_string(lorvic::kFirstBar) + " (0-based): bars 0 to " +
                std::to_string(lorvic::kFirstBar - 1) +
                " only warm up the indicators; at least 60 bars are needed");
  for (const ConditionLine& c : reading.conditions) {
    if (c.section != "entry" && c.section != "short_entry") continue;
    for (const AtomExplained& a : c.atoms) {
      for (const auto& call : a.reading.calls) {
        if (call.args.empty() || call.name == "psar") continue;
        const auto window = static_cast<std::size_t>(call.args[0]);
        if (window <= lorvic::kFirstBar + 1) continue;
        out.push_back("line " + std::to_string(c.line) + ": " + call_text(call) +
                      " has its full window only from bar " + std::to_string(window - 1) +
                      "; before that it reads fewer bars");
      }
    }
  }
  return out;
}

}  // namespace

std::string explain_text(const std::string& path, const ScriptReading& reading) {
  const lorvic::LorvicPlan& plan = reading.plan;
  std::string out = path + ": strategy \"" + plan.name + "\"\n";
  std::string section;
  for (const ConditionLine& c : reading.conditions) {
    if (c.section != section) {
      section = c.section;
      out += "\n" + section + ":\n";
    }
    out += "  line " + std::to_string(c.line) + ": " + c.text + "\n";
    for (const AtomExplained& a : c.atoms) {
      const lorvic::AtomReading& r = a.reading;
      out += "    atom `" + a.text + "`";
      if (a.read != a.text) out += " (read as `" + a.read + "`)";
      out += "\n";
      if (!r.matched) {
        out += "      " + r.reading + "\n";
        continue;
      }
      out += "      rule " + r.rule + " (" + r.family + "), " + r.comparison;
      if (!r.calls.empty()) {
        out += ", calls";
        for (std::size_t k = 0; k < r.calls.size(); ++k) {
          out += (k == 0 ? " " : ", ") + call_text(r.calls[k]);
        }
      }
      if (r.level) out += ", level " + plain_number(*r.level);
      out += "\n      " + r.reading + "\n";
    }
  }
  out += "\nparams:\n";
  if (reading.params.empty()) out += "  none\n";
  for (const ParamExplained& p : reading.params) {
    out += "  " + p.spec.name + " (line " + std::to_string(p.line) +
           "): " + (p.spec.integer ? "int " : "") + plain_number(p.spec.min) + ".." +
           plain_number(p.spec.max) + ", default " + plain_number(p.spec.default_value) + ", ";
    if (!p.swept) {
      out += "unused: takes no part in the sweep\n";
    } else {
      out += "swept as " + *p.swept + (p.used ? "" : ", unused: its values change nothing") + "\n";
    }
  }
  out += "\nexit (as the parser filled it in):\n";
  for (const ExitSetting& s : exit_settings(reading)) out += "  " + s.name + ": " + s.value + "\n";
  out += "\nfirst entry:\n";
  for (const std::string& note : first_entry_notes(reading)) out += "  " + note + "\n";
  return out;
}

Value explain_json(const std::string& path, const ScriptReading& reading) {
  Array conditions;
  for (const ConditionLine& c : reading.conditions) {
    Array atoms;
    for (const AtomExplained& a : c.atoms) {
      const lorvic::AtomReading& r = a.reading;
      Array calls;
      for (const auto& call : r.calls) calls.push_back(call_json(call));
      Object o;
      o["text"] = Value(a.text);
      o["read"] = Value(a.read);
      o["matched"] = Value(r.matched);
      o["rule"] = r.matched ? Value(r.rule) : Value();
      o["family"] = r.matched ? Value(r.family) : Value();
      o["comparison"] = r.matched ? Value(r.comparison) : Value();
      o["calls"] = Value(std::move(calls));
      o["level"] = r.level ? Value::number(*r.level) : Value();
      o["reading"] = Value(r.reading);
      atoms.emplace_back(std::move(o));
    }
    Object o;
    o["section"] = Value(c.section);
    o["line"] = Value::unsigned_int(c.line);
    o["text"] = Value(c.text);
    o["atoms"] = Value(std::move(atoms));
    conditions.emplace_back(std::move(o));
  }
  Array params;
  for (const ParamExplained& p : reading.params) {
    Object o;
    o["name"] = Value(p.spec.name);
    o["line"] = Value::unsigned_int(p.line);
    o["min"] = Value::number(p.spec.min);
    o["max"] = Value::number(p.spec.max);
    o["default"] = Value::number(p.spec.default_value);
    o["integer"] = Value(p.spec.integer);
    o["swept"] = p.swept ? Value(*p.swept) : Value();
    o["used"] = Value(p.used);
    params.emplace_back(std::move(o));
  }
  Object exits;
  for (const ExitSetting& s : exit_settings(reading)) exits[s.name] = Value(s.value);
  Array findings;
  for (const Finding& f : reading.findings) {
    Object o;
    o["line"] = Value::unsigned_int(f.line);
    o["message"] = Value(f.message);
    findings.emplace_back(std::move(o));
  }
  Array notes;
  for (const std::string& n : first_entry_notes(reading)) notes.emplace_back(n);
  Object o;
  o["file"] = Value(path);
  o["strategy"] = Value(reading.plan.name);
  o["conditions"] = Value(std::move(conditions));
  o["params"] = Value(std::move(params));
  o["exit"] = Value(std::move(exits));
  o["firstEntryBar"] = Value::unsigned_int(lorvic::kFirstBar);
  o["firstEntryNotes"] = Value(std::move(notes));
  o["findings"] = Value(std::move(findings));
  return Value(std::move(o));
}

}  // namespace lorvic_author
