// exp and log of our own: within two units in the last place of the C
// library's over dense sweeps of their domains, and the very same bits on
// every machine (the table below is checked on x86-64 and on aarch64).
#include "lorvic_cuda_engine/exact_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using lorvic::exact_exp;
using lorvic::exact_log;

// Units in the last place between two finite doubles of one sign (or
// zero), counted along their bit patterns, which is how doubles are ordered.
std::uint64_t ulps_apart(double a, double b) {
  const auto ia = std::bit_cast<std::uint64_t>(a);
  const auto ib = std::bit_cast<std::uint64_t>(b);
  return ia > ib ? ia - ib : ib - ia;
}

struct Sweep {
  const char* name;
  double from, to;  // `steps` equal steps from `from` to `to`
  int steps;
};

TEST(ExactMath, ExpWithinTwoUlpsOfTheCLibrary) {
  const Sweep sweeps[] = {
      {"whole range", -745.13, 709.78, 400000},
      {"subnormal results", -745.13, -708.0, 100000},
      {"around zero", -2.0, 2.0, 200000},
      {"tiny arguments", -1e-7, 1e-7, 20000},
  };
  for (const Sweep& s : sweeps) {
    for (int i = 0; i <= s.steps; ++i) {
      const double x = s.from + (s.to - s.from) * i / s.steps;
      ASSERT_LE(ulps_apart(exact_exp(x), std::exp(x)), 2u)
          << s.name << ": exp(" << std::hexfloat << x << ") = " << exact_exp(x) << " against "
          << std::exp(x);
    }
  }
}

TEST(ExactMath, LogWithinTwoUlpsOfTheCLibrary) {
  const Sweep sweeps[] = {
      {"(0, 1]", 0.0, 1.0, 400000},
      {"around 1", 1.0 - 1e-6, 1.0 + 1e-6, 100000},
      {"around sqrt 2", 1.38, 1.45, 50000},
      {"above 1", 1.0, 1e6, 100000},
  };
  for (const Sweep& s : sweeps) {
    for (int i = 1; i <= s.steps; ++i) {
      const double x = s.from + (s.to - s.from) * i / s.steps;
      ASSERT_LE(ulps_apart(exact_log(x), std::log(x)), 2u)
          << s.name << ": log(" << std::hexfloat << x << ") = " << exact_log(x) << " against "
          << std::log(x);
    }
  }
  // Every binade down through the subnormals, at several mantissas.
  for (int e = -1074; e <= 1023; ++e) {
    for (const double m : {1.0, 1.1, 1.25, 1.4142, 1.5, 1.75, 1.999}) {
      const double x = std::ldexp(m, e);
      if (x == 0.0 || std::isinf(x)) continue;
      ASSERT_LE(ulps_apart(exact_log(x), std::log(x)), 2u)
          << "log(" << std::hexfloat << x << ") = " << exact_log(x) << " against " << std::log(x);
    }
  }
}

TEST(ExactMath, EdgesOfTheDomains) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(exact_exp(0.0), 1.0);
  EXPECT_EQ(exact_exp(-0.0), 1.0);
  EXPECT_EQ(exact_exp(-746.0), 0.0);
  EXPECT_EQ(exact_exp(-800.0), 0.0);
  EXPECT_EQ(exact_exp(-inf), 0.0);
  EXPECT_EQ(exact_exp(710.0), inf);
  EXPECT_EQ(exact_exp(inf), inf);
  EXPECT_TRUE(std::isnan(exact_exp(std::nan(""))));
  EXPECT_EQ(exact_log(1.0), 0.0);
  EXPECT_EQ(exact_log(0.0), -inf);
  EXPECT_EQ(exact_log(-0.0), -inf);
  EXPECT_EQ(exact_log(inf), inf);
  EXPECT_TRUE(std::isnan(exact_log(-1.0)));
  EXPECT_TRUE(std::isnan(exact_log(-inf)));
  EXPECT_TRUE(std::isnan(exact_log(std::nan(""))));
  // Powers of two: k ln 2 from the two halves of ln 2, and exp scales back.
  EXPECT_EQ(exact_log(0.5), -0x1.62e42fefa39efp-1);
  EXPECT_EQ(exact_exp(-0x1.62e42fefa39efp-1), 0.5);
}

struct Bits {
  double at;
  double value;
};

// Bit for bit, with the argument and the function in the message.
void expect_bits(const char* name, double (*f)(double), const Bits& b) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(f(b.at)), std::bit_cast<std::uint64_t>(b.value))
      << std::hexfloat << name << "(" << b.at << ") = " << f(b.at) << ", not " << b.value;
}

// The exact results, as this code computes them (each within one unit of
// the true value): the same bits must come out on every architecture.
TEST(ExactMath, GivesTheSameBitsEverywhere) {
  const Bits exps[] = {
      {-0x1.748p+9, 0x0.0000000000001p-1022},
      {-0x1.74385446d71c3p+9, 0x0.0000000000001p-1022},
      {-0x1.722p+9, 0x0.0000000000042p-1022},
      {-0x1.68p+9, 0x0.0000993b4dc95p-1022},
      {-0x1.6233333333333p+9, 0x0.ff15b469edf89p-1022},
      {-0x1.6232bdd7abcd2p+9, 0x1.000000000007cp-1022},
      {-0x1.5ep+9, 0x1.14f2b0fb9307fp-1010},
      {-0x1.5e2p+8, 0x1.d5f625d46b756p-506},
      {-0x1.9p+6, 0x1.a8c1f14e2af5dp-145},
      {-0x1.44p+5, 0x1.7c432199df55ap-59},
      {-0x1.9p+3, 0x1.f42ed3f68e69p-19},
      {-0x1.ep+1, 0x1.81509354f0d2ap-6},
      {-0x1p+0, 0x1.78b56362cef38p-2},
      {-0x1.62e42fefa39efp-1, 0x1p-1},
      {-0x1.62eb1c432ca58p-2, 0x1.6a0773cd678a4p-1},
      {-0x1.4f8b588e368f1p-17, 0x1.fffeb07515653p-1},
      {-0x1.9c511dc3a41dfp-29, 0x1.ffffffe63aee2p-1},
      {0x1p-3, 0x1.2216045b6f5cdp+0},
      {0x1p-1, 0x1.a61298e1e069cp+0},
      {0x1p+0, 0x1.5bf0a8b14576ap+1},
      {0x1.26bb1bbb55516p+1, 0x1.4000000000001p+3},
      {0x1.4p+3, 0x1.5829dcf95056p+14},
      {0x1.62ccccccccccdp+6, 0x1.f4705bbffae5cp+127},
      {0x1.5ep+9, 0x1.d945df4f8ec8ep+1009},
      {0x1.62e3d70a3d70ap+9, 0x1.fe9ce5c4c52b4p+1023},
  };
  const Bits logs[] = {
      {0x0.0000000000001p-1022, -0x1.74385446d71c3p+9},
      {0x0.00000000013c4p-1022, -0x1.6ff49a03cacf5p+9},
      {0x0.012688b70e62bp-1022, -0x1.64e69394d9508p+9},
      {0x1p-1022, -0x1.6232bdd7abcd2p+9},
      {0x1.56e1fc2f8f359p-997, -0x1.5963447f87fb5p+9},
      {0x1.bff2ee48e053p-333, -0x1.cc845b54b54f2p+7},
      {0x1.79ca10c924223p-67, -0x1.7069e2aa2aa5bp+5},
      {0x1.4f8b588e368f1p-17, -0x1.7069e2aa2aa5bp+3},
      {0x1.0624dd2f1a9fcp-10, -0x1.ba18a998fffap+2},
      {0x1.8d4fdf3b645a2p-6, -0x1.dc134a0d28448p+1},
      {0x1.999999999999ap-4, -0x1.26bb1bbb55515p+1},
      {0x1p-2, -0x1.62e42fefa39efp+0},
      {0x1p-1, -0x1.62e42fefa39efp-1},
      {0x1.6a09e667f3bcdp-1, -0x1.62e42fefa39eep-2},
      {0x1.8p-1, -0x1.269621134db92p-2},
      {0x1.ccccccccccccdp-1, -0x1.af8e8210a415cp-4},
      {0x1.fffeb074a771dp-1, -0x1.4f8bc681df714p-17},
      {0x1.ffffffff2419p-1, -0x1.b7ce00005e728p-34},
      {0x1.fffffffffffffp-1, -0x1p-53},
      {0x1.000001ad7f29bp+0, 0x1.ad7f2847b6492p-24},
      {0x1.6a09e667f3bcdp+0, 0x1.62e42fefa39fp-2},
      {0x1p+1, 0x1.62e42fefa39efp-1},
      {0x1.4p+3, 0x1.26bb1bbb55516p+1},
      {0x1.2a05f2p+33, 0x1.7069e2aa2aa5bp+4},
      {0x1.7e43c8800759cp+996, 0x1.5963447f87fb5p+9},
  };
  for (const Bits& b : exps) expect_bits("exp", exact_exp, b);
  for (const Bits& b : logs) expect_bits("log", exact_log, b);
}

}  // namespace
