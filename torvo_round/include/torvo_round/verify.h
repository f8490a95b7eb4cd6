// Offline verification of a slice response: every check a reader can make
// from the response, the pinned identity, the embedded fixture and the
// engine, and on request the re-execution of the slice from its pinned
// request. Shared by the verifier and the round merge; uses the slice
// runner's own stages for everything it recomputes.
//
// Each failed check is reported by a short stable name (the output contract
// of both tools) and a one-line detail; all failed checks are reported, not
// only the first. Pure apart from the pinned context, built once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/value.h"

namespace torvo_round {

// Responses are about 31 KB; anything past this bound is refused unread.
inline constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;

struct Failure {
  std::string check;   // e.g. "candidate.fingerprint"
  std::string detail;  // one line
};

struct Options {
  // Also re-execute the slice from its pinned request and require a
  // byte-identical receipt body.
  bool replay = false;
};

struct Verdict {
  std::vector<Failure> failures;
  // What the response claims, when it holds a readable value there.
  std::optional<std::uint64_t> slice_index;
  std::optional<std::string> execution_id;
  std::optional<std::string> receipt_fingerprint;
  // The receipt body parsed from its text, when that is a JSON object.
  std::optional<canonical_json::Value> body;

  [[nodiscard]] bool ok() const { return failures.empty(); }
  [[nodiscard]] bool failed(std::string_view check) const;
};

// Every check on the bytes of one response, which must be its canonical
// text and one final line feed, with no member name repeated.
[[nodiscard]] Verdict verify_response(std::string_view bytes, const Options& options = {});

// Reads at most kMaxResponseBytes + 1 bytes of `path` ("-" is standard
// input), so an oversized input is refused without being read to its end.
// Fails with a one-line reason when the file cannot be opened or read.
[[nodiscard]] std::expected<std::string, std::string> read_response_file(const std::string& path);

// The verifier's outputs for a list of (file, verdict): one line per
// accepted response or per failed check; or one canonical JSON array. Both
// end in a line feed.
struct Report {
  std::string file;
  Verdict verdict;
};
[[nodiscard]] std::string format_text(const std::vector<Report>& reports);
[[nodiscard]] std::string format_json(const std::vector<Report>& reports);

}  // namespace torvo_round
