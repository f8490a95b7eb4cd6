/*
 * Checks that run_parts calls every part exactly once, finishes them all before rethrowing a
 * failure, and that exception_text turns a captured exception into text.
 */
#include "lorvic_cuda_engine/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

TEST(RunParts, EveryPartRunsOnceAndPartZeroOnTheCaller) {
  std::vector<std::atomic<int>> runs(9);
  std::thread::id zero;
  lorvic::run_parts(runs.size(), [&](std::size_t k) {
    runs[k].fetch_add(1);
    // Only part 0 writes this plain variable, and it is read after run_parts returns.
    if (k == 0) zero = std::this_thread::get_id();
  });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_EQ(zero, std::this_thread::get_id());
  lorvic::run_parts(0, [](std::size_t) { FAIL(); });
}

TEST(RunParts, FirstFailureInPartOrderIsRethrownAfterAllEnd) {
  std::atomic<int> ended{0};
  try {
    lorvic::run_parts(6, [&](std::size_t k) {
      ended.fetch_add(1);
      if (k == 4) throw std::runtime_error("four");
      // Part 4 may throw earlier in time, yet "two" must win because 2 < 4.
      if (k == 2) throw std::runtime_error("two");
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "two");
  }
  EXPECT_EQ(ended.load(), 6);
}

TEST(ExceptionText, NamesStandardAndOtherExceptions) {
  EXPECT_EQ(lorvic::exception_text(std::make_exception_ptr(std::runtime_error("x"))), "x");
  // An int has no what(), so the fixed text is expected.
  EXPECT_EQ(lorvic::exception_text(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
