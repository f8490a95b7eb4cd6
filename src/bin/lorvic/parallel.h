// Work split into parts that run side by side, for the serial stretches of a
// run around its sweep (reading the bars, writing the document).
#pragma once

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace lorvic_cli {

// Calls work(k) for every k < count, each on its own thread (part 0 on the
// calling thread), and returns when all have ended. A part whose thread the
// system refuses runs on the calling thread instead; the first exception a
// part throws, in part order, is rethrown here once every part has ended.
template <typename Work>
void in_parallel(std::size_t count, const Work& work) {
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

}  // namespace lorvic_cli
