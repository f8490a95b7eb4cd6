/*
 * Checks a parameter assignment given by a user against what a plan can sweep, and rewrites it
 * under the swept names. The list of swept parameters is derived from the plan first; name lookup,
 * the error texts and the range checks all work from that list. Checking stops at the first bad
 * entry and returns a message instead of a partial assignment. List entries point into the plan's
 * own parameters, so the plan must outlive the list and its parameter vector must not change
 * meanwhile.
 */
#include "lorvic_author/params_check.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>

#include "lorvic_author/results_format.h"

namespace lorvic_author {
namespace {

// Folds only the letters A to Z, independent of locale; other bytes must match exactly.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

// The swept parameter `name` denotes: an exact declared or swept name first,
// then one that differs in letter case only (the engine compares swept names
// that way).
std::optional<std::size_t> find_param(const std::vector<SweptParam>& params,
                                      std::string_view name) {
  for (std::size_t k = 0; k < params.size(); ++k) {
    if (params[k].declared == name || params[k].swept == name) return k;
  }
  // A separate pass, so that an exact match later in the list beats a looser one earlier: with
  // `Len` then `len` declared and swept under those names, `len` finds the second, while `LEN`
  // finds the first.
  for (std::size_t k = 0; k < params.size(); ++k) {
    if (same_ignoring_case(params[k].declared, name) || same_ignoring_case(params[k].swept, name))
      return k;
  }
  return std::nullopt;
}

}  // namespace

std::vector<SweptParam> swept_params(const lorvic::LorvicPlan& plan) {
  // Runs parallel to plan.params: resolved[k] belongs to params[k], and is empty when the name
  // resolves to no canonical one.
  std::vector<std::optional<std::string>> resolved;
  for (const lorvic::ParamSpec& p : plan.params)
    resolved.push_back(lorvic::canonical_sweep_param_name(p.name));
  std::vector<SweptParam> out;
  // Canonical names in their fixed order, each taken by its first declaration.
  for (const std::string& canonical : lorvic::canonical_sweep_param_names()) {
    for (std::size_t k = 0; k < plan.params.size(); ++k) {
      // An empty entry never equals a name. A later declaration resolving to the same canonical
      // name is left out here, and the pass below skips it too because it did resolve.
      if (resolved[k] == canonical) {
        out.push_back({plan.params[k].name, canonical, &plan.params[k]});
        break;
      }
    }
  }
  // Then names that resolve to none but that a condition uses.
  if (plan.source_bindings) {
    const auto& bound = plan.source_bindings->bound_params;
    for (std::size_t k = 0; k < plan.params.size(); ++k) {
      const std::string& name = plan.params[k].name;
      if (resolved[k] || std::find(bound.begin(), bound.end(), name) == bound.end()) continue;
      out.push_back({name, name, &plan.params[k]});
    }
  }
  return out;
}

// A parameter declared as `a` and swept as `b` reads "a (swept as b)"; one with equal names is
// listed once, plain.
std::string valid_param_names(const std::vector<SweptParam>& params) {
  if (params.empty()) return "none (the script sweeps no parameter)";
  std::string out;
  for (const SweptParam& p : params) {
    if (!out.empty()) out += ", ";
    out += p.declared;
    if (p.swept != p.declared) out += " (swept as " + p.swept + ")";
  }
  return out;
}

// Entries come back in the order given. Parameters the assignment leaves out are not reported, so
// an empty assignment yields an empty result.
std::expected<lorvic::ParamAssignment, std::string> check_assignment(
    const lorvic::LorvicPlan& plan, const lorvic::ParamAssignment& assignment) {
  const std::vector<SweptParam> params = swept_params(plan);
  const std::string valid = "; valid names: " + valid_param_names(params);
  // Indexed by parameter rather than by spelling, so the declared name and the swept name of one
  // parameter, or two letter cases of it, count as giving it twice.
  std::vector<bool> given(params.size(), false);
  lorvic::ParamAssignment out;
  for (const auto& [name, value] : assignment) {
    const auto found = find_param(params, name);
    if (!found) {
      // Only picks the wording of the error: a declared name that is not swept gets its own
      // explanation. This comparison is exact, so a different letter case is reported as unknown.
      const bool declared = std::any_of(plan.params.begin(), plan.params.end(),
                                        [&](const lorvic::ParamSpec& p) { return p.name == name; });
      if (declared) {
        return std::unexpected("--params: `" + name +
                               "` is declared but takes no part in the sweep (no condition uses "
                               "it and it is no sweep parameter name)" +
                               valid);
      }
      return std::unexpected("--params: unknown parameter `" + name + "`" + valid);
    }
    const SweptParam& p = params[*found];
    if (given[*found]) return std::unexpected("--params: `" + name + "` is given twice" + valid);
    given[*found] = true;
    // The declared bounds may come in either order: min 20 and max 5 give the range 5 to 20, both
    // ends included.
    const double lo = std::min(p.spec->min, p.spec->max);
    const double hi = std::max(p.spec->min, p.spec->max);
    // Written as a negation so that NaN, which fails both comparisons, is refused as well.
    if (!(value >= lo && value <= hi)) {
      return std::unexpected("--params: `" + name + "` = " + plain_number(value) +
                             " is outside its declared range " + plain_number(lo) + " to " +
                             plain_number(hi) + valid);
    }
    // The engine would round it without a word: refused, so that the
    // candidate backtested is the one asked for.
    if (p.spec->integer && value != std::trunc(value)) {
      return std::unexpected("--params: `" + name + "` = " + plain_number(value) +
                             " is not an integer, and `" + p.declared +
                             "` is an integer parameter (type=int)");
    }
    out.emplace_back(p.swept, value);
  }
  return out;
}

}  // namespace lorvic_author
