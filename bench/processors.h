// The processors a benchmark may run its threads on.
#pragma once

#include <cstddef>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace bench_support {

// This process's CPU affinity, else the hardware's thread count; at least 1.
inline std::size_t processors() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace bench_support
