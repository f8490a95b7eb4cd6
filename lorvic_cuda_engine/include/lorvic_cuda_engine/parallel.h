// Work fanned out over threads: the one way this system runs parts of a job
// side by side (the sweep's ordinal map, reading bars in parts, writing a
// document in parts, a run's candidate workers).
//
// Parts are numbered; which thread runs a part never changes what it
// computes, so callers that keep each part's result at its own position get
// the same output for every number of threads.
//
// A thread that ran a part is kept for the parts of later calls. After its
// part it waits for the next one busily for a few milliseconds, then asleep:
// a job made of many short fan-outs (read, check, backtest, write) keeps its
// processors awake between them, where on some virtual machines a processor
// that went idle takes milliseconds to run a thread again.
#pragma once

#if defined(__unix__)
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lorvic {

// Processors the process may use as std::thread reports them; 1 when unknown.
[[nodiscard]] inline std::size_t available_parallelism() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The message of an exception caught as `error`: what() for a
// std::exception, "unknown exception" for anything else.
[[nodiscard]] inline std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace detail {

// How long a kept thread, or a caller waiting for its parts, waits busily.
inline constexpr std::chrono::milliseconds kBusyWait{3};

// Waits until `value` is no longer `now`: busily for kBusyWait, then asleep.
template <typename T>
void wait_while(const std::atomic<T>& value, T now) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned round = 1; value.load(std::memory_order_acquire) == now; ++round) {
    if (round % 64 == 0 && std::chrono::steady_clock::now() - start > kBusyWait) {
      value.wait(now, std::memory_order_acquire);
    } else {
      std::this_thread::yield();
    }
  }
}

// The threads kept for parts, made as needed and never ended (nor freed:
// they may still wait while the process exits).
class KeptThreads {
 public:
  static KeptThreads& instance() {
    static KeptThreads* const kept = new KeptThreads;
    return *kept;
  }

  // Runs `task` (which must not throw) on a kept thread that is free, or on
  // a new one; throws what starting a thread throws.
  void run(std::function<void()> task) {
    Slot* slot = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
      }
    }
    if (slot == nullptr) {
      auto made = std::make_unique<Slot>();
      made->task = std::move(task);
      made->state.store(kTask, std::memory_order_relaxed);
      std::thread([this, slot = made.get()] { serve(*slot); }).detach();
      made.release();
      return;
    }
    slot->task = std::move(task);
    slot->state.store(kTask, std::memory_order_release);
    slot->state.notify_one();
  }

 private:
  enum : int { kIdle, kTask };
  struct Slot {
    std::atomic<int> state{kIdle};
    std::function<void()> task;
  };

  KeptThreads() {
#if defined(__unix__)
    // A child of fork() has none of the threads: it starts with none kept,
    // and the lock is held across the fork so that it is copied unlocked.
    pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                   [] {
                     instance().free_.clear();
                     instance().mutex_.unlock();
                   });
#endif
  }

  void serve(Slot& slot) {
    for (;;) {
      wait_while(slot.state, static_cast<int>(kIdle));
      std::function<void()> task = std::move(slot.task);
      slot.task = nullptr;
      task();
      task = nullptr;
      slot.state.store(kIdle, std::memory_order_relaxed);
      const std::lock_guard lock(mutex_);
      free_.push_back(&slot);
    }
  }

  std::mutex mutex_;
  std::vector<Slot*> free_;
};

}  // namespace detail

// Calls work(k) for every k < count, each on its own thread (part 0 on the
// calling thread), and returns when all have ended. For a part whose thread
// cannot be started (the system refuses it), refused(k, error) is called
// instead, on the calling thread after part 0, with what the start threw; the
// first exception a part (or its `refused`) throws, in part order, is
// rethrown here once every part has ended.
template <typename Work, typename Refused>
void run_parts(std::size_t count, const Work& work, const Refused& refused) {
  if (count == 0) return;
  std::vector<std::exception_ptr> failures(count);
  const auto guarded = [&work, &failures](std::size_t k) {
    try {
      work(k);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  // The parts still running on other threads; shared with them, as the last
  // one tells this thread through it after its part.
  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<std::pair<std::size_t, std::exception_ptr>> refusals;
  for (std::size_t k = 1; k < count; ++k) {
    running->fetch_add(1);
    try {
      detail::KeptThreads::instance().run([&guarded, running, k] {
        guarded(k);
        if (running->fetch_sub(1, std::memory_order_acq_rel) == 1) running->notify_all();
      });
    } catch (...) {
      running->fetch_sub(1);
      refusals.emplace_back(k, std::current_exception());
    }
  }
  guarded(0);
  for (const auto& [k, error] : refusals) {
    try {
      refused(k, error);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  }
  for (std::size_t now = running->load(std::memory_order_acquire); now != 0;
       now = running->load(std::memory_order_acquire)) {
    detail::wait_while(*running, now);
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// run_parts with every part whose thread cannot be started run on the
// calling thread instead, after part 0.
template <typename Work>
void run_parts(std::size_t count, const Work& work) {
  run_parts(count, work, [&work](std::size_t k, const std::exception_ptr&) { work(k); });
}

}  // namespace lorvic
