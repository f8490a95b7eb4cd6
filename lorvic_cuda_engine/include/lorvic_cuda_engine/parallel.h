// Work fanned out over threads: the one way this system runs parts of a job
// side by side (the sweep's ordinal map, reading bars in parts, writing a
// document in parts, a run's candidate workers).
//
// Parts are numbered; which thread runs a part never changes what it
// computes, so callers that keep each part's result at its own position get
// the same output for every number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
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
  std::vector<std::thread> threads;
  std::vector<std::pair<std::size_t, std::exception_ptr>> refusals;
  threads.reserve(count - 1);
  for (std::size_t k = 1; k < count; ++k) {
    try {
      threads.emplace_back(guarded, k);
    } catch (...) {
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
  for (std::thread& thread : threads) thread.join();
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
