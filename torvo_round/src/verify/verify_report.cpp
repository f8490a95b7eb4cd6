// The verifier's edges: the bounded read of a response file and the text
// and JSON forms of its verdicts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "canonical_json/canonical.h"
#include "torvo_round/verify.h"

namespace torvo_round {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

// Reads a response from a path or from standard input in chunks, and turns finished reports into
// text or JSON. Reading stops at end of input, at a read error, or once the bytes pass the limit,
// and gives either the bytes or an error text. Both formatters take the reports in the order
// given; the text form writes one line for an accepted report and one per failure for a rejected
// one.
std::expected<std::string, std::string> read_response_file(const std::string& path) {
  const bool standard_input = path == "-";
  const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open: " + std::string(std::strerror(errno)));
  std::string bytes;
  char buffer[65536];
  std::string error;
  while (bytes.size() <= kMaxResponseBytes) {
    // Asks for at most one byte past kMaxResponseBytes, so memory stays bounded while an oversized
    // input still comes back longer than the limit and cannot pass for a complete one of exactly
    // that size.
    const std::size_t want = std::min(sizeof buffer, kMaxResponseBytes + 1 - bytes.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      error = "cannot read: " + std::string(std::strerror(errno));
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (!standard_input) ::close(fd);
  // Bytes gathered before a failed read are dropped, so a partial response is not returned as a
  // whole one.
  if (!error.empty()) return std::unexpected(error);
  return bytes;
}

std::string format_text(const std::vector<Report>& reports) {
  std::string out;
  for (const Report& report : reports) {
    if (report.verdict.ok()) {
      out += report.file + ": ok: slice " + std::to_string(report.verdict.slice_index.value_or(0)) +
             ", " + report.verdict.execution_id.value_or("") + "\n";
      continue;
    }
    for (const Failure& failure : report.verdict.failures)
      out += report.file + ": rejected: " + failure.check + ": " + failure.detail + "\n";
  }
  return out;
}

std::string format_json(const std::vector<Report>& reports) {
  Array items;
  items.reserve(reports.size());
  for (const Report& report : reports) {
    const Verdict& v = report.verdict;
    Array failures;
    for (const Failure& failure : v.failures) {
      Object& entry = failures.emplace_back(Object{}).as_object();
      entry.emplace("check", failure.check);
      entry.emplace("detail", failure.detail);
    }
    Object item;
    item.emplace("file", report.file);
    item.emplace("ok", v.ok());
    item.emplace("failures", std::move(failures));
    // Null goes in first, so the member is present even when the verdict has no slice index.
    item.emplace("sliceIndex", nullptr);
    if (v.slice_index) item["sliceIndex"] = Value::unsigned_int(*v.slice_index);
    item.emplace("executionId", nullptr);
    if (v.execution_id) item["executionId"] = *v.execution_id;
    items.emplace_back(std::move(item));
  }
  std::string out = canonical_json::to_text(Value(std::move(items)));
  out.push_back('\n');
  return out;
}

}  // namespace torvo_round
