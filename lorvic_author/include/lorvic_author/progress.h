// The progress line of a long `lorvic run` on a terminal: percentage,
// candidates per second, elapsed time and the estimated time left.
//
// It is told the count of finished candidates from one thread (the thread
// waiting for the workers), so it needs no locking; it redraws at most a few
// times a second and erases itself at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace lorvic_author {

// "37.5% 3000/8000 candidates, 1234.5/s, 2.4 s elapsed, 4.1 s left": the line
// for `done` of `total` after `elapsed_s` seconds; the rate and the time left
// read "-" before the first candidate has finished.
[[nodiscard]] std::string progress_text(std::size_t done, std::size_t total, double elapsed_s);

class ProgressLine {
 public:
  explicit ProgressLine(std::FILE* out);
  // Redraws the line; erases it once done == total.
  void update(std::size_t done, std::size_t total);

 private:
  std::FILE* out_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace lorvic_author
