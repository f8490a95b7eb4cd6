#include "lorvic_cuda_engine/parallel.h"

#include <gtest/gtest.h>

#if defined(__unix__)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(RunParts, EveryPartRunsOnceAndPartZeroOnTheCaller) {
  std::vector<std::atomic<int>> runs(9);
  std::thread::id zero;
  lorvic::run_parts(runs.size(), [&](std::size_t k) {
    runs[k].fetch_add(1);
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
      if (k == 2) throw std::runtime_error("two");
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "two");
  }
  EXPECT_EQ(ended.load(), 6);
}

// Threads are kept from one call to the next, but within a call every part
// still has a thread of its own, also while a part fans out again.
TEST(RunParts, KeptThreadsServeLaterAndNestedCalls) {
  for (int call = 0; call < 50; ++call) {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::atomic<int> inner{0};
    std::atomic<int> together{0};
    lorvic::run_parts(6, [&](std::size_t k) {
      // Every part waits until all six run at once: they cannot share a thread.
      together.fetch_add(1);
      while (together.load() < 6) std::this_thread::yield();
      {
        const std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
      }
      if (k % 2 == 1) lorvic::run_parts(3, [&](std::size_t) { inner.fetch_add(1); });
    });
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(inner.load(), 9);
  }
}

#if defined(__unix__)
// A child of fork() has none of its parent's kept threads, and fans out on
// threads of its own.
TEST(RunParts, AChildOfForkRunsItsOwnParts) {
  lorvic::run_parts(4, [](std::size_t) {});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a child that waits for its parent's threads is ended
    std::atomic<int> runs{0};
    lorvic::run_parts(4, [&](std::size_t) { runs.fetch_add(1); });
    ::_exit(runs.load() == 4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(ExceptionText, NamesStandardAndOtherExceptions) {
  EXPECT_EQ(lorvic::exception_text(std::make_exception_ptr(std::runtime_error("x"))), "x");
  EXPECT_EQ(lorvic::exception_text(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
