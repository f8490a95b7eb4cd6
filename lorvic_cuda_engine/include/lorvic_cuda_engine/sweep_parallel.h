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
#include <vector>

#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/parallel.h"

namespace lorvic {

// Applies `fn` to 0 .. n-1 and returns the results in index order. Work of
// 4096 items or more fans out over worker threads (run_parts) (`workers` = 0 means
// the available parallelism). A worker that cannot start or that throws
// becomes a sweep-worker error, never an abort.
template <typename T>
[[nodiscard]] std::expected<std::vector<T>, EngineError> parallel_map_ordinals(
    std::size_t n, const std::function<T(std::size_t)>& fn, std::size_t workers = 0);

namespace detail {

// Below this many items the threads cost more than they save.
inline constexpr std::size_t kParallelMinItems = 4096;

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
      workers != 0 ? std::min(workers, n) : std::min(n, available_parallelism());
  if (count < 2) return sequential();

  const std::size_t chunk = (n + count - 1) / count;
  std::vector<std::vector<T>> parts;
  std::vector<std::exception_ptr> failures;
  try {
    parts.resize(count);
    failures.resize(count);
  } catch (...) {
    return std::unexpected(detail::worker_failure(std::current_exception()));
  }

  // A worker that cannot start fails the whole map (the first one, in worker
  // order); the workers already running still end before it returns.
  std::exception_ptr start_failure;
  try {
    run_parts(
        count,
        [&](std::size_t w) {
          const std::size_t lo = std::min(w * chunk, n);
          const std::size_t hi = std::min(lo + chunk, n);
          try {
            std::vector<T>& part = parts[w];
            part.reserve(hi - lo);
            for (std::size_t i = lo; i < hi; ++i) part.push_back(fn(i));
          } catch (...) {
            failures[w] = std::current_exception();
          }
        },
        [&](std::size_t, const std::exception_ptr& error) {
          if (!start_failure) start_failure = error;
        });
  } catch (...) {
    return std::unexpected(detail::worker_failure(std::current_exception()));
  }

  if (start_failure)
    return std::unexpected(
        EngineError::sweep_worker("thread could not be started: " + exception_text(start_failure)));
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
