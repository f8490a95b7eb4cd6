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
#include <initializer_list>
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

// Reads bytes that must be the canonical text of one JSON value and one line
// feed, with no member name repeated; `noun` names the document in the
// details ("response"). Checks "size", "utf8", "json" and "canonical", in
// that order; returns the value when it could be read, also when only
// "canonical" failed.
[[nodiscard]] std::optional<canonical_json::Value> read_canonical_document(
    std::string_view bytes, std::string_view noun, std::vector<Failure>& failures);

// A document sealed like a receipt: `fingerprint_member` holds the SHA-256
// of its canonical text without both seal members, and `id_member` is
// `id_prefix` and its first 20 digits, upper-cased.
struct SealNames {
  std::string_view scope;  // the checks are SCOPE.fingerprint and SCOPE.ID_MEMBER
  std::string_view fingerprint_member;
  std::string_view id_member;
  std::string_view id_prefix;
};
// The seal checks of an object `document`; each failure appended.
void check_document_seal(const canonical_json::Value& document, const SealNames& seal,
                         std::vector<Failure>& failures);

// A value from a document as one short line for a detail: its canonical
// text, cut to 160 bytes on a character boundary; "missing" for none.
[[nodiscard]] std::string shown_value(const canonical_json::Value* value);

// Member names of an object compared with the expected list: "" when they
// match, else which are missing and which are unexpected, each quoted.
[[nodiscard]] std::string member_mismatch(const canonical_json::Object& object,
                                          std::initializer_list<std::string_view> expected);

// The first member name, in key order, that two objects do not share with
// equal values; nothing when they are equal.
// REQUIRES: both are objects.
[[nodiscard]] std::optional<std::string> first_differing_member(const canonical_json::Value& a,
                                                                const canonical_json::Value& b);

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
