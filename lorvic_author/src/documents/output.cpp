/*
 * Turns plans, parameter assignments and sweep candidates into canonical JSON values, and writes
 * finished text to disk. The plan builder assembles one object from small helpers, one for each
 * nested shape, so a change to a nested shape belongs in its helper. Values that are not set still
 * get their key, holding a default-constructed Value, so the set of keys does not depend on the
 * plan. Building a value, rendering it as a line and writing it to a file are separate steps that
 * the caller chains.
 */
#include "lorvic_author/output.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "canonical_json/canonical.h"

namespace lorvic_author {
namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

Value texts(const std::vector<std::string>& list) {
  Array out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// Tests for presence, not for zero: a count set to 0 is written as 0 and stays distinct from one
// that is not set.
Value optional_count(const std::optional<std::uint64_t>& v) {
  return v ? Value::unsigned_int(*v) : Value();
}

Value exit_rules_to_json(const lorvic::ExplicitExitRules& rules) {
  Object o;
  o["exit_conditions"] = texts(rules.exit_conditions);
  o["short_exit_conditions"] = texts(rules.short_exit_conditions);
  // The condition asks whether a value is held, not what it is, so whatever is held gets written.
  o["signal_exit"] = rules.signal_exit ? Value(*rules.signal_exit) : Value();
  return o;
}

Value param_spec_to_json(const lorvic::ParamSpec& param) {
  Object o;
  o["name"] = param.name;
  o["min"] = Value::number(param.min);
  o["max"] = Value::number(param.max);
  o["default_value"] = Value::number(param.default_value);
  o["integer"] = param.integer;
  return o;
}

// Sections keep the order they have in the bindings, and each one becomes an object of its own
// before being moved into the array.
Value source_bindings_to_json(const lorvic::SourceBindings& b) {
  Array grouped;
  for (const lorvic::GroupedSection& g : b.grouped_sections) {
    Object o;
    o["section"] = g.section;
    o["expression"] = g.expression;
    o["flattened"] = g.flattened;
    grouped.emplace_back(std::move(o));
  }
  Object o;
  o["grouped_sections"] = std::move(grouped);
  o["bound_params"] = texts(b.bound_params);
  o["entry_sources"] = texts(b.entry_sources);
  o["short_entry_sources"] = texts(b.short_entry_sources);
  o["exit_sources"] = texts(b.exit_sources);
  o["short_exit_sources"] = texts(b.short_exit_sources);
  return o;
}

}  // namespace

Value optional_number(const std::optional<double>& v) { return v ? Value::number(*v) : Value(); }

std::string json_line(const Value& value) {
  std::string out = canonical_json::to_text(value);
  out += '\n';
  return out;
}

// JSON has no token for infinity or NaN, so both become the text null before the formatter is
// reached.
std::string number_text(double d) {
  if (!std::isfinite(d)) return "null";
  std::string out;
  canonical_json::append_double(out, d);
  return out;
}

// Keys are fixed here by hand: a field added to the plan stays out of the JSON until it gets a
// line of its own.
Value plan_to_json(const lorvic::LorvicPlan& plan) {
  Object o;
  o["name"] = plan.name;
  o["asset"] = plan.asset;
  o["timeframe"] = plan.timeframe;
  o["capital"] = Value::number(plan.capital);
  o["entry_conditions"] = texts(plan.entry_conditions);
  o["short_entry_conditions"] = texts(plan.short_entry_conditions);
  o["position_size"] = Value::number(plan.position_size);
  o["take_profit_pct"] = optional_number(plan.take_profit_pct);
  o["stop_loss_pct"] = optional_number(plan.stop_loss_pct);
  o["timeout_bars"] = optional_count(plan.timeout_bars);
  o["trailing_stop_pct"] = optional_number(plan.trailing_stop_pct);
  o["cooldown_bars"] = optional_count(plan.cooldown_bars);
  o["signal_exit_on_entry_failure"] = plan.signal_exit_on_entry_failure;
  o["stop_loss_atr_multiple"] = optional_number(plan.stop_loss_atr_multiple);
  o["stop_loss_atr_period"] = optional_count(plan.stop_loss_atr_period);
  o["take_profit_atr_multiple"] = optional_number(plan.take_profit_atr_multiple);
  o["take_profit_atr_period"] = optional_count(plan.take_profit_atr_period);
  o["exit_rules"] = exit_rules_to_json(plan.exit_rules);
  Array params;
  for (const lorvic::ParamSpec& param : plan.params) params.push_back(param_spec_to_json(param));
  o["params"] = std::move(params);
  o["source_bindings"] =
      plan.source_bindings ? source_bindings_to_json(*plan.source_bindings) : Value();
  return o;
}

// Each parameter becomes a two-element array of name and value, not an object key, so the
// assignment's order survives: x=5 then y=20 gives the pairs (x, 5), (y, 20).
Value assignment_to_json(const lorvic::ParamAssignment& params) {
  Array out;
  out.reserve(params.size());
  for (const auto& [name, value] : params)
    out.emplace_back(Array{Value(name), Value::number(value)});
  return out;
}

Value candidates_to_json(std::span<const lorvic::SweepCandidate> candidates) {
  Array out;
  out.reserve(candidates.size());
  for (const lorvic::SweepCandidate& c : candidates) {
    Object o;
    // The index is the candidate's own, not its position in this array, so a span that starts
    // partway through a sweep still carries the original numbers.
    o["index"] = Value::unsigned_int(c.index);
    o["params"] = assignment_to_json(c.params);
    out.emplace_back(std::move(o));
  }
  return out;
}

// Mode "wb" empties an existing file at once and writes the bytes without newline translation. A
// failure after that point can leave a partial file behind. Empty text succeeds and leaves an
// empty file.
std::expected<void, std::string> write_text_file(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::unexpected("cannot write " + path + ": " + std::strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closed even after a short write, so the handle is released on both paths. The result matters
  // because buffered bytes may reach the disk only here, and a full disk can show up first at this
  // call.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return std::unexpected("cannot write " + path);
  return {};
}

}  // namespace lorvic_author
