// The verdict's readers on arbitrary bytes: they never crash, every failure
// carries a known check name on one line, re-execution only adds checks,
// what the verifier accepts with re-execution is the golden verdict's bytes,
// and the only round result that gets a verdict is the golden one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "torvo_round/verdict.h"

namespace {

// Reports a broken property by aborting, which libFuzzer records as a crash together with the
// input that caused it. Since it never returns, the code after each call can rely on the condition
// that was just checked.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "verdict_fuzz: %s\n", what);
  std::abort();
}

std::string golden_round;
// Both golden texts are filled once by LLVMFuzzerInitialize, before the first input, and are only
// read after that.
std::string golden_verdict;

// Binary mode keeps the bytes as they are on disk, which the exact comparisons below need. A file
// that cannot be opened gives an empty string, which LLVMFuzzerInitialize treats as an error.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Matches whole names, not prefixes: "verdict" in the list does not admit "verdict.other". A check
// name added to the reader or the builder must be added here too, or the first input that reaches
// it aborts the run.
bool known_check(std::string_view check) {
  static constexpr std::string_view kChecks[] = {"size",
                                                 "utf8",
                                                 "json",
                                                 "canonical",
                                                 "round.schema",
                                                 "round.fingerprint",
                                                 "round.roundResultId",
                                                 "round.evidence",
                                                 "verdict.members",
                                                 "verdict.schema",
                                                 "verdict.fingerprint",
                                                 "verdict.verdictId",
                                                 "verdict.effects",
                                                 "verdict.round",
                                                 "verdict.candidate",
                                                 "verdict.execution",
                                                 "verdict.range",
                                                 "verdict.holdout",
                                                 "verdict.metrics",
                                                 "verdict.score",
                                                 "verdict",
                                                 "pinned",
                                                 "replay"};
  return std::find(std::begin(kChecks), std::end(kChecks), check) != std::end(kChecks);
}

void check_names(const std::vector<torvo_round::Failure>& failures) {
  for (const auto& failure : failures) {
    if (!known_check(failure.check)) fail("a failure with an unknown check name");
    if (failure.detail.find('\n') != std::string::npos) fail("a detail of more than one line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  golden_round = read(std::string(GOLDEN_ROUND_DIR) + "/round-result.json");
  golden_verdict = read(std::string(GOLDEN_ROUND_DIR) + "/verdict.json");
  if (golden_round.empty() || golden_verdict.empty()) fail("the golden files cannot be read");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto plain = torvo_round::verify_verdict(bytes);
  const auto replayed = torvo_round::verify_verdict(bytes, nullptr, true);
  check_names(plain.failures);
  check_names(replayed.failures);
  // The implication runs one way: re-execution may reject what the plain pass accepts, but never
  // the reverse.
  if (replayed.ok() && !plain.ok()) fail("accepted with re-execution, rejected without");
  if (replayed.ok() && bytes != golden_verdict)
    fail("accepted with re-execution a verdict other than the golden one");
  // The same bytes are now tried as a round result instead of a verdict, so one input exercises
  // both readers.
  auto verdict = torvo_round::build_verdict(bytes);
  if (verdict) {
    if (bytes != golden_round) fail("a verdict of a round result other than the golden one");
    // The built text carries no final newline while the golden file ends with one, so it is added
    // before comparing.
    if (*verdict + "\n" != golden_verdict) fail("the golden round's verdict is not the golden one");
  } else {
    // A refusal to build carries the same kind of failure list as verification, so it is held to
    // the same names.
    check_names(verdict.error());
  }
  return 0;
}
