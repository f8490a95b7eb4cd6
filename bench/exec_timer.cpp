// exec_timer RUNS INPUT PROGRAM...
//
// Runs every PROGRAM RUNS times, with INPUT as standard input and standard
// output on /dev/null, and prints the median wall time of each (fork to
// reaped child, monotonic clock). The programs take turns within each round,
// so a change of machine load touches all of them alike. The ratio line is
// the median over rounds of each program's time divided by the first one's.
// A run that does not exit with status 0 aborts the measurement.
#include <fcntl.h>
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

// Wall time of one run in microseconds, or a negative value on failure.
double run_once(const char* program, const char* input) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return -1.0;
  if (pid == 0) {
    const int in = ::open(input, O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0)
      ::_exit(126);
    ::close(in);
    ::close(out);
    char* const argv[] = {const_cast<char*>(program), nullptr};
    ::execv(program, argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const auto finished = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  return std::chrono::duration<double, std::micro>(finished - started).count();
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
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RUNS INPUT PROGRAM...\n", argv[0]);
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
  for (int round = -kWarmupRounds; round < runs; ++round) {
    for (int p = 0; p < programs; ++p) {
      const double us = run_once(argv[3 + p], input);
      if (us < 0.0) {
        std::fprintf(stderr, "%s failed on %s\n", argv[3 + p], input);
        return 1;
      }
      if (round >= 0) times[static_cast<std::size_t>(p)].push_back(us);
    }
  }
  for (int p = 0; p < programs; ++p) {
    const auto& t = times[static_cast<std::size_t>(p)];
    std::printf("%-60s runs %d  median %9.1f us  p10 %9.1f us  p90 %9.1f us\n", argv[3 + p], runs,
                median(t), percentile(t, 0.1), percentile(t, 0.9));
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
