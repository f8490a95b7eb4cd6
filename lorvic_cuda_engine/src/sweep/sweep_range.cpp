// Candidate ordinals, the search for the next valid ordinal, the evenly
// spread unique batch, and the candidate range of a plan.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lorvic_cuda_engine/sweep.h"
#include "sweep_internal.h"
#include "sweep_space.h"

namespace lorvic {
namespace {

struct U128Hash {
  std::size_t operator()(u128 v) const noexcept {
    // splitmix64 finaliser over both halves; a plain truncation would put
    // evenly spaced ordinals into few buckets.
    auto mix = [](std::uint64_t x) {
      x += 0x9e3779b97f4a7c15ULL;
      x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
      x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
      return x ^ (x >> 31);
    };
    const auto lo = static_cast<std::uint64_t>(v);
    const auto hi = static_cast<std::uint64_t>(v >> 64);
    return static_cast<std::size_t>(mix(lo ^ mix(hi)));
  }
};

// The used set: open addressing with linear probing in a power-of-two table
// kept at most half full. The all-ones value is never an ordinal (ordinals
// lie below a 128-bit grid size), so it marks an empty cell. Only membership
// is ever asked; nothing iterates the table.
class OrdinalSet {
 public:
  // Room for n ordinals before the table grows.
  void reserve(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    if (capacity > cells_.size()) rehash(capacity);
  }
  // Adds v; false when it was there already.
  bool insert(u128 v) {
    if (2 * (size_ + 1) > cells_.size()) rehash(std::max<std::size_t>(16, 2 * cells_.size()));
    std::size_t at = U128Hash{}(v)&mask_;
    while (cells_[at] != kEmpty) {
      if (cells_[at] == v) return false;
      at = (at + 1) & mask_;
    }
    cells_[at] = v;
    ++size_;
    return true;
  }
  [[nodiscard]] bool contains(u128 v) const {
    if (cells_.empty()) return false;
    std::size_t at = U128Hash{}(v)&mask_;
    while (cells_[at] != kEmpty) {
      if (cells_[at] == v) return true;
      at = (at + 1) & mask_;
    }
    return false;
  }

 private:
  static constexpr u128 kEmpty = ~u128{0};

  void rehash(std::size_t capacity) {
    std::vector<u128> old(capacity, kEmpty);
    old.swap(cells_);
    mask_ = capacity - 1;
    size_ = 0;
    for (u128 v : old)
      if (v != kEmpty) insert(v);
  }

  std::vector<u128> cells_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

using OrdinalMap = std::unordered_map<u128, u128, U128Hash>;

// ordinal % count and ordinal / count; 64-bit division whenever the ordinal
// fits, which is most of the time and several times faster.
std::size_t take_digit(u128& ordinal, std::size_t count) {
  if ((ordinal >> 64) == 0) {
    const auto low = static_cast<std::uint64_t>(ordinal);
    ordinal = low / count;
    return static_cast<std::size_t>(low % count);
  }
  const auto digit = static_cast<std::size_t>(ordinal % count);
  ordinal /= count;
  return digit;
}

// The smallest valid ordinal at or after a start, found digit by digit: the
// rule checker prunes every prefix that cannot be completed, so the search
// never scans invalid ordinals one by one.
class OrdinalSearch {
 public:
  explicit OrdinalSearch(std::span<const SweepDimension> dims)
      : dims_(dims), total_(detail::grid_size(dims)), rules_(dims, /*ignore_case=*/false) {}

  [[nodiscard]] const std::optional<u128>& total() const { return total_; }

  [[nodiscard]] std::optional<u128> next_at_or_after(u128 start) const {
    if (!total_ || start >= *total_) return std::nullopt;
    if (dims_.empty() || rules_.empty()) return start;
    if (rules_.impossible()) return std::nullopt;

    // Plans have a handful of dimensions: keep the digit vectors on the stack
    // then, since this runs once per target.
    const std::size_t n = dims_.size();
    constexpr std::size_t kInline = 32;
    std::array<std::size_t, 2 * kInline> inline_buffer{};
    std::vector<std::size_t> heap_buffer;
    std::span<std::size_t> buffer(inline_buffer);
    if (n > kInline) {
      heap_buffer.resize(2 * n);
      buffer = heap_buffer;
    }
    const std::span<std::size_t> start_digits = buffer.first(n);
    const std::span<std::size_t> digits = buffer.subspan(n, n);
    u128 rest = start;
    for (std::size_t d = n; d-- > 0;) start_digits[d] = take_digit(rest, dims_[d].values.size());
    if (!find_first_valid_digits(0, true, start_digits, digits)) return std::nullopt;
    u128 ordinal = 0;
    for (std::size_t d = 0; d < n; ++d) ordinal = ordinal * dims_[d].values.size() + digits[d];
    return ordinal;
  }

 private:
  // Lexicographically smallest admitted digit vector >= start_digits; while
  // `tight`, every earlier digit equals its start digit.
  bool find_first_valid_digits(std::size_t depth, bool tight,
                               std::span<const std::size_t> start_digits,
                               std::span<std::size_t> digits) const {
    if (depth == dims_.size()) return true;
    const std::size_t count = dims_[depth].values.size();
    for (std::size_t i = tight ? start_digits[depth] : 0; i < count; ++i) {
      digits[depth] = i;
      if (!rules_.admits(depth, digits)) continue;
      if (find_first_valid_digits(depth + 1, tight && i == start_digits[depth], start_digits,
                                  digits))
        return true;
    }
    return false;
  }

  std::span<const SweepDimension> dims_;
  std::optional<u128> total_;
  detail::RuleChecker rules_;
};

// floor((k * (t_minus_1) + floor(d / 2)) / d) without forming the product:
// with t_minus_1 = q * d + r the quotient is k * q + (k * r + floor(d / 2)) / d,
// and k * r < d * d stays within 128 bits.
u128 spread_target(std::size_t k, u128 t_minus_1, std::size_t d) {
  const u128 q = t_minus_1 / d;
  const u128 r = t_minus_1 % d;
  return static_cast<u128>(k) * q + (static_cast<u128>(k) * r + d / 2) / d;
}

}  // namespace

ParamAssignment params_for_cartesian_index(std::span<const SweepDimension> dims, u128 ordinal) {
  ParamAssignment out(dims.size());
  for (std::size_t d = dims.size(); d-- > 0;) {
    const std::size_t digit = take_digit(ordinal, dims[d].values.size());
    out[d] = {dims[d].name, dims[d].values[digit]};
  }
  return out;
}

std::optional<u128> next_valid_cartesian_index_at_or_after(std::span<const SweepDimension> dims,
                                                           u128 start) {
  return OrdinalSearch(dims).next_at_or_after(start);
}

std::expected<std::vector<ParamAssignment>, EngineError> build_unique_variant_param_batch(
    std::span<const SweepDimension> dims, std::size_t requested, std::size_t workers) {
  const OrdinalSearch search(dims);
  if (!search.total()) return collect_variant_params(dims, requested);
  const u128 total = *search.total();
  const std::optional<u128> valid = valid_combination_count(dims);
  if (!valid || requested == 0 || total == 0 || *valid == 0) return std::vector<ParamAssignment>{};
  if (requested >= *valid) return collect_variant_params(dims, static_cast<std::size_t>(*valid));

  const std::size_t d = std::max<std::size_t>(requested - 1, 1);
  const auto target = [&](std::size_t k) -> u128 {
    return requested == 1 ? 0 : spread_target(k, total - 1, d);
  };
  const std::function<std::optional<u128>(std::size_t)> first_valid = [&](std::size_t k) {
    return search.next_at_or_after(target(k));
  };
  auto firsts = parallel_map_ordinals(requested, first_valid, workers);
  if (!firsts) return std::unexpected(std::move(firsts.error()));

  OrdinalSet used;
  used.reserve(std::min<std::size_t>(requested, 1'000'000));
  OrdinalMap skip;
  std::vector<u128> selection;
  selection.reserve(requested);
  std::vector<u128> path;

  // Inserting doubles as the membership test: a successful insert selects.
  const auto select_if_unused = [&](u128 s) {
    if (!used.insert(s)) return false;
    // Later probes meeting any ordinal of this path jump straight to s.
    for (u128 p : path) skip[p] = s;
    selection.push_back(s);
    return true;
  };
  // Probes valid ordinals from x up to (not including) stop; the first one
  // not yet used is selected. `first` is the known next valid ordinal at x.
  const auto probe = [&](u128 x, u128 stop, std::optional<u128> first) {
    path.clear();
    while (x < stop) {
      const std::optional<u128> y = first ? first : search.next_at_or_after(x);
      first.reset();
      if (!y || *y >= stop) return false;
      if (select_if_unused(*y)) return true;
      path.push_back(*y);
      const auto jump = skip.find(*y);
      x = jump != skip.end() ? jump->second : *y + 1;
    }
    return false;
  };

  for (std::size_t k = 0; k < requested; ++k) {
    const std::optional<u128>& first = (*firsts)[k];
    path.clear();
    if (first && *first < total && select_if_unused(*first)) continue;
    const u128 t = target(k);
    // Without a valid ordinal at or after t the forward probe has nothing to find.
    if (first && probe(t, total, first)) continue;
    // Every valid ordinal from t onwards is taken: wrap around to the start.
    if (t > 0) (void)probe(0, t, std::nullopt);
  }

  const std::function<ParamAssignment(std::size_t)> materialise = [&](std::size_t i) {
    return params_for_cartesian_index(dims, selection[i]);
  };
  auto batch = parallel_map_ordinals(selection.size(), materialise, workers);
  if (!batch) return std::unexpected(std::move(batch.error()));

  if (batch->size() < requested) {
    // Only reachable when the probes ran dry; takes the remaining valid
    // ordinals in ascending order. Jumping with the search is exact whenever
    // its name matching picks the same dimensions as is_valid_combo, which
    // holds for every grid built from a plan.
    const bool can_jump = detail::RuleChecker(dims, /*ignore_case=*/true).pair_positions() ==
                          detail::RuleChecker(dims, /*ignore_case=*/false).pair_positions();
    for (u128 o = 0; o < total && batch->size() < requested; ++o) {
      if (can_jump) {
        const std::optional<u128> next = search.next_at_or_after(o);
        if (!next) break;
        o = *next;
      }
      if (used.contains(o)) continue;
      ParamAssignment params = params_for_cartesian_index(dims, o);
      if (!is_valid_combo(params)) continue;
      used.insert(o);
      batch->push_back(std::move(params));
    }
  }
  return batch;
}

std::expected<std::vector<SweepDimension>, EngineError> build_sweep_dimensions(
    const LorvicPlan& plan) {
  std::vector<std::optional<std::string>> resolved;
  resolved.reserve(plan.params.size());
  for (const ParamSpec& param : plan.params)
    resolved.push_back(canonical_sweep_param_name(param.name));

  std::vector<const ParamSpec*> chosen;
  std::vector<std::string> names;
  for (const auto& entry : normalized_target_params::TABLE()) {
    for (std::size_t i = 0; i < plan.params.size(); ++i) {
      if (resolved[i] && *resolved[i] == entry.name) {
        chosen.push_back(&plan.params[i]);
        names.push_back(entry.name);
        break;
      }
    }
  }
  if (plan.source_bindings) {
    const std::vector<std::string>& bound = plan.source_bindings->bound_params;
    for (std::size_t i = 0; i < plan.params.size(); ++i) {
      if (resolved[i]) continue;
      const std::string& name = plan.params[i].name;
      if (std::find(bound.begin(), bound.end(), name) == bound.end()) continue;
      chosen.push_back(&plan.params[i]);
      names.push_back(name);
    }
  }

  std::vector<SweepDimension> dims;
  dims.reserve(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    auto values = param_values(*chosen[i]);
    if (!values) return std::unexpected(std::move(values.error()));
    dims.push_back({std::move(names[i]), std::move(*values)});
  }
  return dims;
}

std::expected<std::vector<SweepCandidate>, EngineError> build_param_sweep_candidate_range(
    const LorvicPlan& plan, std::size_t universe_size, std::size_t start, std::size_t end,
    std::size_t workers) {
  if (end > universe_size || universe_size == 0 || end <= start)
    return std::unexpected(
        EngineError::parse("candidate range is outside the declared sweep universe"));
  auto dims = build_sweep_dimensions(plan);
  if (!dims) return std::unexpected(std::move(dims.error()));
  if (dims->empty())
    return std::unexpected(
        EngineError::parse("candidate range requires at least one sweep parameter"));
  auto batch = build_unique_variant_param_batch(*dims, universe_size, workers);
  if (!batch) return std::unexpected(std::move(batch.error()));
  if (batch->size() != universe_size)
    return std::unexpected(
        EngineError::parse("candidate universe materialized " + std::to_string(batch->size()) +
                           " of " + std::to_string(universe_size) + " declared candidates"));

  std::vector<SweepCandidate> out;
  out.reserve(end - start);
  for (std::size_t index = start; index < end; ++index)
    out.push_back({index, std::move((*batch)[index])});
  return out;
}

}  // namespace lorvic
