// The probability of backtest overfitting against a computation of its
// own on a small table, on noise and on a planted edge, for any number of
// workers, and as a run document carries it.
#include "lorvic_author/pbo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "lorvic_author/run_document.h"
#include "lorvic_cuda_engine/exact_math.h"

namespace {

using lorvic_author::BlockSums;
using lorvic_author::probability_of_overfitting;

// The sums of each candidate's returns per block, a candidate's blocks
// together.
std::vector<BlockSums> sums_of(const std::vector<std::vector<std::vector<double>>>& returns) {
  std::vector<BlockSums> out;
  for (const auto& candidate : returns) {
    for (const auto& block : candidate) {
      BlockSums s;
      for (const double r : block) {
        ++s.count;
        s.sum += r;
        s.squares += r * r;
      }
      out.push_back(s);
    }
  }
  return out;
}

// The Sharpe ratio of the pooled returns of `blocks`, mean over sample sd,
// worked out two-pass from the returns themselves.
double pooled_sharpe(const std::vector<std::vector<double>>& candidate,
                     const std::vector<int>& blocks) {
  std::vector<double> all;
  for (const int b : blocks) all.insert(all.end(), candidate[b].begin(), candidate[b].end());
  double mean = 0.0;
  for (const double r : all) mean += r;
  mean /= static_cast<double>(all.size());
  double squares = 0.0;
  for (const double r : all) squares += (r - mean) * (r - mean);
  return mean / std::sqrt(squares / static_cast<double>(all.size() - 1));
}

void small_table(const std::vector<std::vector<std::vector<double>>>& returns);

// Three candidates over four blocks of two returns: six choices of two
// blocks, each worked out here from the returns; once more with a block of
// three returns (counts that differ between candidates).
TEST(Pbo, EqualsAComputationOfItsOwnOnASmallTable) {
  std::vector<std::vector<std::vector<double>>> returns = {
      {{0.01, 0.03}, {0.02, 0.04}, {-0.01, 0.00}, {-0.02, 0.01}},    // good early, bad late
      {{0.00, 0.01}, {-0.01, 0.00}, {0.02, 0.03}, {0.01, 0.04}},     // the other way round
      {{0.005, 0.01}, {0.006, 0.0}, {0.004, 0.01}, {0.005, 0.002}},  // steady
  };
  for (int table = 0; table < 2; ++table) {
    SCOPED_TRACE(table);
    if (table == 1) returns[2][1].push_back(0.003);
    small_table(returns);
  }
}

void small_table(const std::vector<std::vector<std::vector<double>>>& returns) {
  const lorvic_author::PboResult r = probability_of_overfitting(sums_of(returns), 3, 4, 1);
  // {0,1} {0,2} {0,3} {1,2} {1,3} {2,3}, lexicographic.
  const std::vector<std::vector<int>> halves = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  ASSERT_EQ(r.choices.size(), 6u);
  int overfit = 0;
  std::vector<double> logits;
  for (std::size_t k = 0; k < halves.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<int> rest;
    for (int b = 0; b < 4; ++b)
      if (std::find(halves[k].begin(), halves[k].end(), b) == halves[k].end()) rest.push_back(b);
    std::size_t best = 0;
    for (std::size_t c = 1; c < 3; ++c)
      if (pooled_sharpe(returns[c], halves[k]) > pooled_sharpe(returns[best], halves[k])) best = c;
    const double mine = pooled_sharpe(returns[best], rest);
    double rank = 1.0;
    for (std::size_t c = 0; c < 3; ++c)
      if (c != best && pooled_sharpe(returns[c], rest) < mine) rank += 1.0;
    const double omega = rank / 4.0;
    const double logit = std::log(omega / (1.0 - omega));
    std::uint64_t mask = 0;
    for (const int b : halves[k]) mask |= std::uint64_t{1} << b;
    EXPECT_EQ(r.choices[k].chosen, mask);
    EXPECT_EQ(r.choices[k].best, best);
    EXPECT_EQ(r.choices[k].rank, rank);
    EXPECT_NEAR(*r.choices[k].in_sample, pooled_sharpe(returns[best], halves[k]), 1e-12);
    EXPECT_NEAR(*r.choices[k].out_of_sample, mine, 1e-12);
    EXPECT_NEAR(r.choices[k].logit, logit, 1e-15);
    overfit += logit <= 0.0;
    logits.push_back(logit);
  }
  std::sort(logits.begin(), logits.end());
  EXPECT_EQ(r.pbo, overfit / 6.0);
  EXPECT_NEAR(r.median_logit, (logits[2] + logits[3]) / 2.0, 1e-15);
}

// `count` candidates of noise; with `edge`, candidate 0 has a mean of a
// third of its sd in every block.
std::vector<BlockSums> universe(std::size_t count, bool edge, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> noise(0.0, 0.01);
  std::vector<std::vector<std::vector<double>>> returns(count);
  for (std::size_t c = 0; c < count; ++c) {
    for (int b = 0; b < 16; ++b) {
      std::vector<double> block;
      for (int k = 0; k < 60; ++k) block.push_back(noise(random) + (edge && c == 0 ? 0.0033 : 0.0));
      returns[c].push_back(block);
    }
  }
  return sums_of(returns);
}

// Every choice the straightforward way: each candidate's ratios summed
// afresh from its blocks, the best by a scan, its rank by counting.
std::vector<lorvic_author::PboChoice> choices_one_by_one(const std::vector<BlockSums>& sums,
                                                         std::size_t candidates,
                                                         std::size_t blocks) {
  const auto ratio = [&](std::size_t c, std::uint64_t chosen) {
    return lorvic_author::blocks_sharpe(std::span(sums).subspan(c * blocks, blocks), chosen)
        .value_or(-std::numeric_limits<double>::infinity());
  };
  std::vector<std::uint64_t> masks;
  for (std::uint64_t m = 0; m < (std::uint64_t{1} << blocks); ++m)
    if (static_cast<std::size_t>(std::popcount(m)) == blocks / 2) masks.push_back(m);
  // Lexicographic by the sorted block numbers.
  const auto numbers = [](std::uint64_t m) {
    std::vector<int> out;
    for (int b = 0; m != 0; ++b, m >>= 1)
      if ((m & 1) != 0) out.push_back(b);
    return out;
  };
  std::sort(masks.begin(), masks.end(),
            [&](std::uint64_t a, std::uint64_t b) { return numbers(a) < numbers(b); });
  std::vector<lorvic_author::PboChoice> out;
  const std::uint64_t all = (std::uint64_t{1} << blocks) - 1;
  for (const std::uint64_t chosen : masks) {
    std::vector<double> in(candidates);
    std::vector<double> rest(candidates);
    for (std::size_t c = 0; c < candidates; ++c) {
      in[c] = ratio(c, chosen);
      rest[c] = ratio(c, all & ~chosen);
    }
    const std::size_t best = std::max_element(in.begin(), in.end()) - in.begin();
    const double mine = rest[best];
    double below = 0.0;
    double tied = 0.0;
    for (const double x : rest) {
      below += x < mine;
      tied += x == mine;
    }
    lorvic_author::PboChoice c;
    c.chosen = chosen;
    c.best = best;
    if (std::isfinite(in[best])) c.in_sample = in[best];
    if (std::isfinite(mine)) c.out_of_sample = mine;
    c.rank = below + (tied + 1.0) / 2.0;
    const double omega = c.rank / (static_cast<double>(candidates) + 1.0);
    c.logit = lorvic::exact_log(omega / (1.0 - omega));
    out.push_back(c);
  }
  return out;
}

std::uint64_t bits(std::optional<double> x) { return x ? std::bit_cast<std::uint64_t>(*x) : 1; }

// Every choice of `sums` against the straightforward computation, bit for
// bit, with 1 and 3 workers.
void expect_choices_one_by_one(const std::vector<BlockSums>& sums, std::size_t candidates,
                               std::size_t blocks) {
  const std::vector<lorvic_author::PboChoice> expected =
      choices_one_by_one(sums, candidates, blocks);
  for (const std::size_t workers : {1, 3}) {
    const lorvic_author::PboResult r =
        probability_of_overfitting(sums, candidates, blocks, workers);
    ASSERT_EQ(r.choices.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      SCOPED_TRACE(k);
      const lorvic_author::PboChoice& a = r.choices[k];
      const lorvic_author::PboChoice& e = expected[k];
      ASSERT_EQ(a.chosen, e.chosen);
      ASSERT_EQ(a.best, e.best);
      ASSERT_EQ(bits(a.in_sample), bits(e.in_sample));
      ASSERT_EQ(bits(a.out_of_sample), bits(e.out_of_sample));
      ASSERT_EQ(bits(a.rank), bits(e.rank));
      ASSERT_EQ(bits(a.logit), bits(e.logit));
    }
  }
}

// Random sums against the straightforward computation, bit for bit: more
// candidates than one walk carries, candidates repeated (ties in both
// halves), some without a ratio, and counts that differ between
// candidates.
TEST(Pbo, EveryChoiceHasTheBitsOfSummingItsBlocksOneByOne) {
  struct Case {
    std::size_t candidates;
    std::size_t blocks;
    bool shared_counts;
  };
  for (const Case& t : {Case{260, 16, true}, Case{300, 12, false}, Case{1000, 4, true},
                        Case{257, 10, false}, Case{1, 16, true}, Case{5, 2, true}}) {
    SCOPED_TRACE(std::to_string(t.candidates) + " candidates, " + std::to_string(t.blocks) +
                 " blocks" + (t.shared_counts ? "" : ", counts that differ"));
    std::mt19937_64 random(t.candidates * 31 + t.blocks);
    std::normal_distribution<double> noise(0.0003, 0.01);
    std::uniform_int_distribution<int> some(0, 9);
    std::vector<BlockSums> sums(t.candidates * t.blocks);
    for (std::size_t c = 0; c < t.candidates; ++c) {
      const int kind = some(random);
      for (std::size_t b = 0; b < t.blocks; ++b) {
        BlockSums& s = sums[c * t.blocks + b];
        if (kind == 0 && c >= 3) {
          s = sums[(c - 3) * t.blocks + b];  // a repeat
          continue;
        }
        s.count = t.shared_counts ? 40 + b : 30 + some(random);
        for (std::uint64_t k = 0; k < s.count; ++k) {
          const double r = kind == 1 ? 0.0 : noise(random);  // kind 1: no ratio
          s.sum += r;
          s.squares += r * r;
        }
      }
    }
    expect_choices_one_by_one(sums, t.candidates, t.blocks);
  }
}

// Sums that are hard to tell apart by anything but the ratios themselves,
// mixed with noise, against the straightforward computation: exact ties
// (repeats: the earliest is the best, and ties at the best's out-of-sample
// ratio), sums an ulp apart, no returns but zeros, constant returns (a
// variance of 0 or of rounding only), a huge ratio whose variance cancels
// almost to 0, sums near underflow and near overflow, sums that are not
// finite, blocks of fewer than 2 returns (counts that differ), and
// candidates good in one half of the blocks and bad in the other (the best
// of many choices without being good over all blocks). The kinds a key
// tells apart anywhere; the others in some tables only among the last
// candidates (so that the first kinds stay the bests, told by their keys),
// in others anywhere.
TEST(Pbo, HardSumsHaveTheBitsOfSummingTheirBlocksOneByOne) {
  enum Kind {
    kNoise,
    kRepeat,
    kUlpApart,
    kZeros,
    kFew,
    kHalfGood,
    kConstant,  // the kinds from here on only where `hard_from` allows
    kTiny,
    kHuge,
    kNotFinite,
    kCancelling,
    kKinds
  };
  struct Case {
    std::size_t candidates;
    std::size_t blocks;
    bool shared_counts;
    std::size_t hard_from;        // candidates from here on may be of every kind but the last
    std::size_t cancelling_from;  // and from here on of every kind
  };
  const std::size_t none = std::numeric_limits<std::size_t>::max();
  for (const Case& t :
       {Case{600, 16, true, 540, none}, Case{700, 12, false, none, none},
        Case{300, 12, false, 0, 0}, Case{45, 8, true, 0, 0}, Case{2, 6, false, 0, 0}}) {
    SCOPED_TRACE(std::to_string(t.candidates) + " candidates, " + std::to_string(t.blocks) +
                 " blocks" + (t.shared_counts ? "" : ", counts that differ"));
    std::mt19937_64 random(t.candidates + t.blocks);
    std::normal_distribution<double> noise(0.0002, 0.01);
    std::vector<BlockSums> sums(t.candidates * t.blocks);
    const auto returns = [&](BlockSums& s, std::uint64_t count, auto&& next) {
      s = BlockSums{};
      s.count = count;
      for (std::uint64_t k = 0; k < count; ++k) {
        const double r = next();
        s.sum += r;
        s.squares += r * r;
      }
    };
    int last = kNoise;
    for (std::size_t c = 0; c < t.candidates; ++c) {
      const int kinds = c >= t.cancelling_from ? kKinds
                        : c >= t.hard_from     ? kCancelling
                                               : kConstant;
      int kind = static_cast<int>(random() % (2 * static_cast<std::uint64_t>(kinds)));
      kind = kind >= kinds ? kNoise : kind;  // half noise
      // Often a copy of one good in half the blocks next to it: ties and
      // near-ties of a best in one tile.
      const bool next_to = last == kHalfGood && random() % 2 == 0;
      if (next_to) kind = random() % 2 ? kRepeat : kUlpApart;
      if ((kind == kRepeat || kind == kUlpApart) && c == 0) kind = kNoise;
      if (kind == kFew && t.shared_counts) kind = kNoise;
      last = kind;
      const std::size_t copied = next_to ? c - 1 : c == 0 ? 0 : random() % c;
      const std::uint64_t half = random();
      for (std::size_t b = 0; b < t.blocks; ++b) {
        BlockSums& s = sums[c * t.blocks + b];
        const std::uint64_t count = t.shared_counts ? 40 + b : 20 + random() % 30;
        const double scale = kind == kTiny ? 1e-160 : kind == kHuge ? 1e150 : 1.0;
        switch (kind) {
          case kRepeat:
          case kUlpApart:
            s = sums[copied * t.blocks + b];
            if (kind == kUlpApart && b == 3)
              s.sum = std::nextafter(s.sum, random() % 2 ? 1.0 : -1.0);
            break;
          case kZeros:
            returns(s, count, [] { return 0.0; });
            break;
          case kConstant:
            returns(s, count, [] { return 0.001; });
            break;
          case kCancelling:
            returns(s, count, [&] { return 0.01 + 1e-9 * noise(random); });
            break;
          case kNotFinite:
            returns(s, count, [&] { return noise(random); });
            if (b == 2)
              s.sum = random() % 2 ? std::nan("") : std::numeric_limits<double>::infinity();
            break;
          case kFew:
            returns(s, random() % 3, [&] { return noise(random); });
            break;
          case kHalfGood:
            returns(s, count, [&] { return noise(random) + ((half >> b) & 1 ? 0.02 : -0.03); });
            break;
          default:
            returns(s, count, [&] { return scale * noise(random); });
            break;
        }
      }
    }
    expect_choices_one_by_one(sums, t.candidates, t.blocks);
  }
}

TEST(Pbo, NoiseGivesAboutAHalfAndARealEdgeLittle) {
  double noise = 0.0;
  for (const std::uint64_t seed : {1, 2, 3, 4}) {
    noise += probability_of_overfitting(universe(200, false, seed), 200, 16, 4).pbo / 4.0;
    const auto edged = probability_of_overfitting(universe(200, true, seed), 200, 16, 4);
    EXPECT_LT(edged.pbo, 0.05) << seed;
    EXPECT_LT(edged.loss_share, 0.05) << seed;
    EXPECT_GT(edged.median_logit, 2.0) << seed;
  }
  EXPECT_NEAR(noise, 0.5, 0.15);
}

TEST(Pbo, SameBitsForEveryNumberOfWorkers) {
  const std::vector<BlockSums> sums = universe(123, true, 9);
  const lorvic_author::BlockLayout layout{16, 60, 60, 5};
  const std::string one =
      canonical_json::to_text(pbo_to_json(probability_of_overfitting(sums, 123, 16, 1), layout));
  for (const std::size_t workers : {2, 3, 8, 64}) {
    EXPECT_EQ(canonical_json::to_text(
                  pbo_to_json(probability_of_overfitting(sums, 123, 16, workers), layout)),
              one)
        << workers;
  }
}

TEST(Pbo, TheDocumentsReaderRefusesAResultItsSumsDoNotGive) {
  const std::size_t n = 20;
  const std::vector<BlockSums> sums = universe(n, true, 5);
  std::vector<lorvic_author::RunRecord> records(n);
  for (std::size_t k = 0; k < n; ++k) records[k].index = k;
  const lorvic_author::BlockLayout layout{16, 64, 60, 9};
  const lorvic_author::PboResult pbo = probability_of_overfitting(sums, n, 16, 2);
  lorvic_author::RunExtras extras;
  extras.blocks = layout;
  extras.block_sums = sums;
  extras.pbo = &pbo;
  const lorvic_author::RunInputs inputs{std::string(64, 'a'), std::string(64, 'b'), 0.0, n, 0, n};
  const std::string text = lorvic_author::run_document_text(inputs, 1.0, records, 0, {}, 1, extras);
  const auto read = lorvic_author::read_run_document("run.json", text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(lorvic_author::seal_matches(*read));
  ASSERT_TRUE(read->pbo.has_value());
  EXPECT_EQ(read->pbo->pbo, pbo.pbo);
  EXPECT_EQ(read->block_sums.size(), sums.size());

  // A changed figure, and a changed sum of the candidate with the edge (the
  // in-sample best of every choice), each resealed so that only the check
  // of the result can catch them. (A sum that moves no figure of the result
  // passes here: verify's backtests catch those.)
  const auto resealed = [](std::string changed) {
    auto value = canonical_json::parse(changed, canonical_json::DuplicateKeys::kRefuse);
    EXPECT_TRUE(value.has_value());
    auto& o = value->as_object();
    o.erase("resultFingerprintSha256");
    o["resultFingerprintSha256"] = canonical_json::Value(lorvic_author::result_seal(*value));
    return canonical_json::to_text(*value) + "\n";
  };
  const std::string figure = "\"medianLogit\":";
  std::string tampered = text;
  const std::size_t at = tampered.find(figure) + figure.size();
  tampered.insert(at, "1");
  std::string sum = text;
  const std::size_t first = sum.find("\"blockSums\":[[") + 14;
  sum.replace(first, sum.find(',', first) - first, "1");
  for (const std::string& bad : {resealed(tampered), resealed(sum)}) {
    const auto refused = lorvic_author::read_run_document("run.json", bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("member `pbo` is not the probability of backtest overfitting"),
              std::string::npos)
        << refused.error();
  }
}

}  // namespace
