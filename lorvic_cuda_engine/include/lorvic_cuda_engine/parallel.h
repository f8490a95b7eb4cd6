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
#include <system_error>
#include <thread>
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
// calling thread), and returns when all have ended. A part whose thread the
// system refuses runs on the calling thread instead, after part 0; the first
// exception a part throws, in part order, is rethrown here once every part
// has ended.
template <typename Work>
void run_parts(std::size_t count, const Work& work) {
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
  std::vector<std::size_t> refused;
  threads.reserve(count - 1);
  for (std::size_t k = 1; k < count; ++k) {
    try {
      threads.emplace_back(guarded, k);
    } catch (const std::system_error&) {
      refused.push_back(k);
    }
  }
  guarded(0);
  for (const std::size_t k : refused) guarded(k);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace lorvic
