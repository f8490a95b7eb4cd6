/*
 * Builds a one-line progress report and redraws it in place on a terminal stream. The rate and the
 * time left come from the average since the ProgressLine was made. An update with done at or past
 * total erases the line instead.
 */
#include "lorvic_author/progress.h"

#include <cmath>

namespace lorvic_author {
namespace {

// "42 s", "3 min 05 s", "2 h 07 min".
std::string duration_text(double seconds) {
  // Written as a negation so that NaN gives "-" too, like negative values.
  if (!(seconds >= 0.0) || !std::isfinite(seconds)) return "-";
  char buffer[64];
  if (seconds < 60.0) {
    std::snprintf(buffer, sizeof buffer, "%.1f s", seconds);
  } else if (seconds < 3600.0) {
    const auto s = static_cast<long long>(seconds);
    std::snprintf(buffer, sizeof buffer, "%lld min %02lld s", s / 60, s % 60);
  } else {
    const auto m = static_cast<long long>(seconds / 60.0);
    std::snprintf(buffer, sizeof buffer, "%lld h %02lld min", m / 60, m % 60);
  }
  return buffer;
}

}  // namespace

std::string progress_text(std::size_t done, std::size_t total, double elapsed_s) {
  const double pct = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / total;
  const bool known = done > 0 && elapsed_s > 0.0;
  const double rate = known ? static_cast<double>(done) / elapsed_s : 0.0;
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "%.1f%% %zu/%zu candidates, ", pct, done, total);
  std::string out = buffer;
  if (known) {
    std::snprintf(buffer, sizeof buffer, "%.1f/s", rate);
    out += buffer;
  } else {
    out += "-/s";
  }
  out += ", " + duration_text(elapsed_s) + " elapsed, ";
  // With 50 of 200 done in 10 s the rate is 5.0/s, so the other 150 take 30.0 s. The unsigned
  // total - done needs done <= total, which update ensures by returning early.
  out += known ? duration_text(static_cast<double>(total - done) / rate) : std::string("-");
  out += " left";
  return out;
}

ProgressLine::ProgressLine(std::FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

void ProgressLine::update(std::size_t done, std::size_t total) {
  if (done >= total) {
    std::fputs("\r\x1b[2K", out_);
    std::fflush(out_);
    return;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  std::fprintf(out_, "\r\x1b[2K%s", progress_text(done, total, elapsed.count()).c_str());
  // The text ends without a newline, so a line-buffered stream would hold it back without this
  // flush.
  std::fflush(out_);
}

}  // namespace lorvic_author
