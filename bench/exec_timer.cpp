// exec_timer [--any-status] RUNS INPUT PROGRAM...
//
// Runs every PROGRAM RUNS times, with INPUT as standard input and standard
// output and error on /dev/null, and prints the median wall time of each (fork to
// reaped child, monotonic clock), with the median processor time the child
// used (user + system, from wait4). The programs take turns within each round,
// so a change of machine load touches all of them alike. The ratio line is
// the median over rounds of each program's time divided by the first one's.
// A run that does not exit with status 0 aborts the measurement, unless
// --any-status is given (to time runs that fail on purpose).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kWarmupRounds = 5;

struct Run {
  double wall_us = -1.0;  // negative on failure
  double cpu_us = 0.0;    // user + system time of the child
};

Run run_once(const char* program, const char* input, bool any_status) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    const int in = ::open(input, O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(out, STDERR_FILENO) < 0)
      ::_exit(126);
    ::close(in);
    ::close(out);
    char* const argv[] = {const_cast<char*>(program), nullptr};
    ::execv(program, argv);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  const auto finished = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || (!any_status && WEXITSTATUS(status) != 0)) return {};
  auto us = [](const timeval& t) {
    return 1e6 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec);
  };
  return {std::chrono::duration<double, std::micro>(finished - started).count(),
          us(usage.ru_utime) + us(usage.ru_stime)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const bool any_status = argc > 1 && std::string(argv[1]) == "--any-status";
  if (any_status) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: exec_timer [--any-status] RUNS INPUT PROGRAM...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const char* input = argv[2];
  const int programs = argc - 3;
  if (runs < 1) {
    std::fprintf(stderr, "RUNS must be at least 1\n");
    return 2;
  }
  std::vector<std::vector<double>> times(static_cast<std::size_t>(programs));
  std::vector<std::vector<double>> cpu(static_cast<std::size_t>(programs));
  for (int round = -kWarmupRounds; round < runs; ++round) {
    for (int p = 0; p < programs; ++p) {
      const Run run = run_once(argv[3 + p], input, any_status);
      if (run.wall_us < 0.0) {
        std::fprintf(stderr, "%s failed on %s\n", argv[3 + p], input);
        return 1;
      }
      if (round >= 0) {
        times[static_cast<std::size_t>(p)].push_back(run.wall_us);
        cpu[static_cast<std::size_t>(p)].push_back(run.cpu_us);
      }
    }
  }
  for (int p = 0; p < programs; ++p) {
    const auto& t = times[static_cast<std::size_t>(p)];
    std::printf(
        "%s\n  runs %d  wall: median %.1f us, p10 %.1f us, p90 %.1f us;  cpu: median %.1f us\n",
        argv[3 + p], runs, median(t), percentile(t, 0.1), percentile(t, 0.9),
        median(cpu[static_cast<std::size_t>(p)]));
  }
  for (int p = 1; p < programs; ++p) {
    std::vector<double> ratios;
    for (int r = 0; r < runs; ++r)
      ratios.push_back(times[static_cast<std::size_t>(p)][static_cast<std::size_t>(r)] /
                       times[0][static_cast<std::size_t>(r)]);
    std::printf("ratio %s / %s: median %.2f (ratio of medians %.2f)\n", argv[3 + p], argv[3],
                median(ratios), median(times[static_cast<std::size_t>(p)]) / median(times[0]));
  }
  return 0;
}
