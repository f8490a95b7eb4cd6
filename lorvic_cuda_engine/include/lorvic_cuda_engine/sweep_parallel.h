// The scoped fan-out of the sweep.
//
// Large batches are cut into one contiguous chunk per worker; each worker
// fills its own list and the lists are joined in worker order, so the result
// is element for element the sequential one whatever the number of workers.
// Workers share only what `fn` reads; there are no locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lorvic_cuda_engine/model.h"

namespace lorvic {

// Applies `fn` to 0 .. n-1 and returns the results in index order. Work of
// 4096 items or more fans out over scoped worker threads (`workers` = 0 means
// the available parallelism). A worker that cannot start or that throws
// becomes a sweep-worker error, never an abort.
template <typename T>
[[nodiscard]] std::expected<std::vector<T>, EngineError> parallel_map_ordinals(
    std::size_t n, const std::function<T(std::size_t)>& fn, std::size_t workers = 0);

namespace detail {

// Below this many items the threads cost more than they save.
inline constexpr std::size_t kParallelMinItems = 4096;

// Processors available to the process; 1 when that cannot be determined.
inline std::size_t available_parallelism() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

inline std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

inline EngineError worker_failure(const std::exception_ptr& error) {
  return EngineError::sweep_worker(exception_text(error));
}

}  // namespace detail

template <typename T>
std::expected<std::vector<T>, EngineError> parallel_map_ordinals(
    std::size_t n, const std::function<T(std::size_t)>& fn, std::size_t workers) {
  auto sequential = [&]() -> std::expected<std::vector<T>, EngineError> {
    try {
      std::vector<T> out;
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) out.push_back(fn(i));
      return out;
    } catch (...) {
      return std::unexpected(detail::worker_failure(std::current_exception()));
    }
  };
  // Small batches stay on the calling thread whatever the processor count,
  // so the count (a file read on Linux) is not even asked for.
  if (n < detail::kParallelMinItems) return sequential();
  const std::size_t count =
      workers != 0 ? std::min(workers, n) : std::min(n, detail::available_parallelism());
  if (count < 2) return sequential();

  const std::size_t chunk = (n + count - 1) / count;
  std::vector<std::vector<T>> parts;
  std::vector<std::exception_ptr> failures;
  std::vector<std::thread> threads;
  try {
    parts.resize(count);
    failures.resize(count);
    threads.reserve(count);
  } catch (...) {
    return std::unexpected(detail::worker_failure(std::current_exception()));
  }

  std::exception_ptr start_failure;
  for (std::size_t w = 0; w < count; ++w) {
    const std::size_t lo = std::min(w * chunk, n);
    const std::size_t hi = std::min(lo + chunk, n);
    try {
      threads.emplace_back([&fn, &parts, &failures, w, lo, hi] {
        try {
          std::vector<T>& part = parts[w];
          part.reserve(hi - lo);
          for (std::size_t i = lo; i < hi; ++i) part.push_back(fn(i));
        } catch (...) {
          failures[w] = std::current_exception();
        }
      });
    } catch (...) {
      // Typically std::system_error when the system refuses another thread;
      // the threads already running are still joined below.
      start_failure = std::current_exception();
      break;
    }
  }
  for (std::thread& thread : threads) thread.join();

  if (start_failure)
    return std::unexpected(EngineError::sweep_worker("thread could not be started: " +
                                                     detail::exception_text(start_failure)));
  for (const std::exception_ptr& failure : failures)
    if (failure) return std::unexpected(detail::worker_failure(failure));

  try {
    std::vector<T> out;
    out.reserve(n);
    for (std::vector<T>& part : parts)
      for (T& item : part) out.push_back(std::move(item));
    return out;
  } catch (...) {
    return std::unexpected(detail::worker_failure(std::current_exception()));
  }
}

}  // namespace lorvic
