#include "lorvic_author/pbo.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "lorvic_author/output.h"
#include "lorvic_cuda_engine/exact_math.h"
#include "lorvic_cuda_engine/parallel.h"

namespace lorvic_author {
namespace {

constexpr double kNone = -std::numeric_limits<double>::infinity();

// The Sharpe ratio of blocks_sharpe, -inf for none (below every ratio, so
// that a candidate without one is never the best and ranks lowest).
// (Without branches, so that a loop of them runs in vector lanes.)
inline double sharpe_or_lowest(double n, double sum, double squares) {
  const double mean = sum / n;
  const double variance = (squares - sum * mean) / (n - 1.0);
  const double sharpe = mean / std::sqrt(variance);
  return (n >= 2.0) & (variance > 0.0) ? sharpe : kNone;
}

std::optional<double> as_optional(double sharpe) {
  return sharpe == kNone ? std::nullopt : std::optional<double>(sharpe);
}

// The choices of half of `blocks` blocks, in lexicographic order.
std::vector<std::uint64_t> half_choices(std::size_t blocks) {
  std::vector<std::uint64_t> out;
  const std::size_t half = blocks / 2;
  for (std::uint64_t m = 0; m < (std::uint64_t{1} << blocks); ++m) {
    if (static_cast<std::size_t>(std::popcount(m)) == half) out.push_back(m);
  }
  // Lexicographic by the sorted block numbers: compare the lowest blocks
  // first.
  std::sort(out.begin(), out.end(), [](std::uint64_t a, std::uint64_t b) {
    while (a != 0 && b != 0 && std::countr_zero(a) == std::countr_zero(b)) {
      a &= a - 1;
      b &= b - 1;
    }
    return std::countr_zero(a) < std::countr_zero(b);
  });
  return out;
}

// Every candidate's ratio over the blocks of `chosen`, into `out`; the
// sums are laid out block by block (counts, sums, squares of every
// candidate), and n, s, q are room for a candidate's sums each. With
// `shared` (each block's count the same for every candidate, as it is
// unless a mark of 0 drops a return), the counts are summed once: the same
// sums of the same integers.
void ratios(const double* columns, std::size_t candidates, std::size_t blocks, std::uint64_t chosen,
            bool shared, double* __restrict n, double* __restrict s, double* __restrict q,
            double* __restrict out) {
  for (std::size_t c = 0; c < candidates; ++c) s[c] = q[c] = 0.0;
  double count = 0.0;
  if (!shared)
    for (std::size_t c = 0; c < candidates; ++c) n[c] = 0.0;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (((chosen >> b) & 1) == 0) continue;
    const double* __restrict cn = columns + (3 * b) * candidates;
    const double* __restrict cs = cn + candidates;
    const double* __restrict cq = cs + candidates;
    if (shared) {
      count += cn[0];
    } else {
      for (std::size_t c = 0; c < candidates; ++c) n[c] += cn[c];
    }
    for (std::size_t c = 0; c < candidates; ++c) {
      s[c] += cs[c];
      q[c] += cq[c];
    }
  }
  if (shared) {
    for (std::size_t c = 0; c < candidates; ++c) out[c] = sharpe_or_lowest(count, s[c], q[c]);
  } else {
    for (std::size_t c = 0; c < candidates; ++c) out[c] = sharpe_or_lowest(n[c], s[c], q[c]);
  }
}

// The choice of `chosen`, from the in-sample and out-of-sample ratios.
PboChoice choose(std::uint64_t chosen, std::span<const double> in, std::span<const double> out) {
  PboChoice c;
  c.chosen = chosen;
  std::size_t best = 0;
  for (std::size_t k = 1; k < in.size(); ++k) {
    if (in[k] > in[best]) best = k;
  }
  const double mine = out[best];
  std::uint64_t below = 0;
  std::uint64_t tied = 0;
  for (const double x : out) {
    below += static_cast<std::uint64_t>(x < mine);
    tied += static_cast<std::uint64_t>(x == mine);
  }
  const auto n = static_cast<double>(in.size());
  c.best = best;
  c.in_sample = as_optional(in[best]);
  c.out_of_sample = as_optional(mine);
  c.rank = static_cast<double>(below) + (static_cast<double>(tied) + 1.0) / 2.0;
  const double omega = c.rank / (n + 1.0);
  c.logit = lorvic::exact_log(omega / (1.0 - omega));
  return c;
}

}  // namespace

std::optional<BlockLayout> block_layout(std::uint64_t blocks, std::uint64_t first_marked,
                                        std::uint64_t end) {
  if (blocks == 0 || end <= first_marked) return std::nullopt;
  const std::uint64_t marked = end - first_marked;
  const std::uint64_t size = marked / blocks;
  if (size < 2) return std::nullopt;
  const std::uint64_t skipped = marked % blocks;
  return BlockLayout{blocks, first_marked + skipped, size, skipped};
}

std::optional<double> blocks_sharpe(std::span<const BlockSums> sums, std::uint64_t chosen) {
  double n = 0.0;
  double s = 0.0;
  double q = 0.0;
  for (std::size_t b = 0; b < sums.size(); ++b) {
    if (((chosen >> b) & 1) == 0) continue;
    n += static_cast<double>(sums[b].count);
    s += sums[b].sum;
    q += sums[b].squares;
  }
  return as_optional(sharpe_or_lowest(n, s, q));
}

PboResult probability_of_overfitting(std::span<const BlockSums> sums, std::size_t candidates,
                                     std::size_t blocks, std::size_t workers) {
  PboResult r;
  r.blocks = blocks;
  // Block by block, so that a choice's sums run down columns.
  std::vector<double> columns(3 * blocks * candidates);
  for (std::size_t c = 0; c < candidates; ++c) {
    for (std::size_t b = 0; b < blocks; ++b) {
      const BlockSums& x = sums[c * blocks + b];
      columns[(3 * b) * candidates + c] = static_cast<double>(x.count);
      columns[(3 * b + 1) * candidates + c] = x.sum;
      columns[(3 * b + 2) * candidates + c] = x.squares;
    }
  }
  bool shared = true;
  for (std::size_t c = 1; c < candidates && shared; ++c) {
    for (std::size_t b = 0; b < blocks; ++b)
      shared = shared && sums[c * blocks + b].count == sums[b].count;
  }
  const std::vector<std::uint64_t> masks = half_choices(blocks);
  r.choices.resize(masks.size());
  const std::uint64_t all = (std::uint64_t{1} << blocks) - 1;
  // A choice and its complement share their two sets of ratios: each pair
  // is computed once, by the choice holding block 0.
  std::vector<std::size_t> pairs;
  std::vector<std::size_t> position(std::size_t{1} << blocks, 0);
  for (std::size_t k = 0; k < masks.size(); ++k) {
    position[masks[k]] = k;
    if ((masks[k] & 1) != 0) pairs.push_back(k);
  }
  std::atomic<std::size_t> next{0};
  const std::size_t threads = std::max<std::size_t>(1, std::min(workers, pairs.size()));
  lorvic::run_parts(threads, [&](std::size_t) {
    std::vector<double> room(5 * candidates);
    const std::span<double> n(room.data(), candidates);
    const std::span<double> s(room.data() + candidates, candidates);
    const std::span<double> q(room.data() + 2 * candidates, candidates);
    const std::span<double> in(room.data() + 3 * candidates, candidates);
    const std::span<double> out(room.data() + 4 * candidates, candidates);
    for (std::size_t p = next++; p < pairs.size(); p = next++) {
      const std::uint64_t chosen = masks[pairs[p]];
      const std::uint64_t other = all & ~chosen;
      ratios(columns.data(), candidates, blocks, chosen, shared, n.data(), s.data(), q.data(),
             in.data());
      ratios(columns.data(), candidates, blocks, other, shared, n.data(), s.data(), q.data(),
             out.data());
      r.choices[pairs[p]] = choose(chosen, in, out);
      r.choices[position[other]] = choose(other, out, in);
    }
  });

  // The summaries, in choice order.
  std::vector<double> logits;
  logits.reserve(r.choices.size());
  std::uint64_t overfit = 0;
  std::uint64_t losses = 0;
  double sx = 0.0;
  double sy = 0.0;
  std::uint64_t points = 0;
  for (const PboChoice& c : r.choices) {
    logits.push_back(c.logit);
    overfit += static_cast<std::uint64_t>(c.logit <= 0.0);
    losses += static_cast<std::uint64_t>(c.out_of_sample && *c.out_of_sample < 0.0);
    if (c.in_sample && c.out_of_sample) {
      sx += *c.in_sample;
      sy += *c.out_of_sample;
      ++points;
    }
  }
  const auto count = static_cast<double>(r.choices.size());
  r.pbo = static_cast<double>(overfit) / count;
  r.loss_share = static_cast<double>(losses) / count;
  std::sort(logits.begin(), logits.end());
  const std::size_t mid = logits.size() / 2;
  r.median_logit = logits.size() % 2 == 1 ? logits[mid] : (logits[mid - 1] + logits[mid]) / 2.0;
  if (points >= 2) {
    const double mx = sx / static_cast<double>(points);
    const double my = sy / static_cast<double>(points);
    double sxy = 0.0;
    double sxx = 0.0;
    for (const PboChoice& c : r.choices) {
      if (!c.in_sample || !c.out_of_sample) continue;
      const double dx = *c.in_sample - mx;
      sxy += dx * (*c.out_of_sample - my);
      sxx += dx * dx;
    }
    if (sxx > 0.0) r.slope = sxy / sxx;
  }
  return r;
}

canonical_json::Value pbo_to_json(const PboResult& r, const BlockLayout& layout) {
  using canonical_json::Value;
  canonical_json::Object o;
  o["blockBars"] = Value::unsigned_int(layout.size);
  o["blocks"] = Value::unsigned_int(r.blocks);
  o["firstBar"] = Value::unsigned_int(layout.first);
  o["skippedBars"] = Value::unsigned_int(layout.skipped);
  canonical_json::Array choices;
  choices.reserve(r.choices.size());
  for (const PboChoice& c : r.choices) {
    canonical_json::Array row;
    row.push_back(Value::unsigned_int(c.chosen));
    row.push_back(Value::unsigned_int(c.best));
    row.push_back(optional_number(c.in_sample));
    row.push_back(optional_number(c.out_of_sample));
    row.push_back(Value::number(c.logit));
    choices.push_back(Value(std::move(row)));
  }
  o["choices"] = Value(std::move(choices));
  o["lossShare"] = Value::number(r.loss_share);
  o["medianLogit"] = Value::number(r.median_logit);
  o["pbo"] = Value::number(r.pbo);
  o["slope"] = optional_number(r.slope);
  return Value(std::move(o));
}

}  // namespace lorvic_author
