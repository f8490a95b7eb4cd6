// The verifier on arbitrary bytes: it never crashes, every failure carries a
// known check name, re-execution only adds checks, and what it accepts with
// re-execution is a response whose receipt body is byte for byte the one
// the slice runner writes for that slice (the golden receipt's).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "torvo_round/verify.h"

namespace {

// Aborts so that the fuzzer keeps the offending input. The prefix on the message tells this
// target's reports from those of the other fuzzers.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "verify_fuzz: %s\n", what);
  std::abort();
}

// Indexed by slice, 0 to 2. Each entry holds only the receipt's body text, not the whole receipt
// file, because the body is what an accepted response is compared with.
std::string golden_bodies[3];

// The names verify_response may report, compared whole. A name missing here makes a legitimate
// rejection abort the run, so the list has to grow along with the verifier's checks.
bool known_check(std::string_view check) {
  static constexpr std::string_view kChecks[] = {"size",
                                                 "utf8",
                                                 "json",
                                                 "canonical",
                                                 "response.members",
                                                 "response.schema",
                                                 "response.ok",
                                                 "response.effects",
                                                 "body.canonical",
                                                 "receipt.fingerprint",
                                                 "receipt.body",
                                                 "receipt.executionId",
                                                 "body.members",
                                                 "body.schema",
                                                 "body.sliceIndex",
                                                 "body.constants",
                                                 "body.backend",
                                                 "body.eligibility",
                                                 "body.effects",
                                                 "body.range",
                                                 "body.count",
                                                 "body.training",
                                                 "candidates.order",
                                                 "candidate.members",
                                                 "candidate.fingerprint",
                                                 "candidate.params",
                                                 "best.highest",
                                                 "best.entry",
                                                 "cpuReplay.members",
                                                 "cpuReplay.authority",
                                                 "cpuReplay.reconciled",
                                                 "cpuReplay.metrics",
                                                 "diagnostics",
                                                 "pinned",
                                                 "replay"};
  return std::find(std::begin(kChecks), std::end(kChecks), check) != std::end(kChecks);
}

// Takes the whole result, not just its failures, and is run on both passes before their outcomes
// are compared. An accepted response with an empty failure list passes trivially.
void check_names(const torvo_round::Verdict& verdict) {
  for (const auto& failure : verdict.failures) {
    if (!known_check(failure.check)) fail("a failure with an unknown check name");
    if (failure.detail.find('\n') != std::string::npos) fail("a detail of more than one line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The bound matches the size of golden_bodies and the highest slice index the test below admits;
  // the three have to change together.
  for (int slice = 0; slice < 3; ++slice) {
    std::ifstream in(
        std::string(GOLDEN_RECEIPTS_DIR) + "/receipt-slice-" + std::to_string(slice) + ".json",
        std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto receipt = canonical_json::parse(bytes.str());
    // Also catches a receipt file that cannot be opened: its text is then empty, which is not
    // valid JSON.
    if (!receipt) fail("a golden receipt does not parse");
    golden_bodies[slice] = receipt->find("receiptCanonicalBodyJson")->as_string();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto plain = torvo_round::verify_response(bytes);
  // The braced true switches on re-execution; the first call leaves the options at their defaults.
  const auto replayed = torvo_round::verify_response(bytes, {true});
  check_names(plain);
  check_names(replayed);
  if (replayed.ok() && !plain.ok()) fail("accepted with re-execution, rejected without");
  // A plain rejection ends the test. The check above has already ruled out that the replayed pass
  // accepted these bytes, so there is no acceptance left to examine.
  if (!plain.ok()) return 0;
  // Parsed again here so that the hash is recomputed from the response itself instead of taking
  // the verifier's word for it.
  auto response = canonical_json::parse(bytes);
  if (!response) fail("accepted a response that does not parse");
  const auto* text = response->find("receiptCanonicalBodyJson");
  const auto* fingerprint = response->pointer("/receipt/receiptFingerprintSha256");
  // The order matters: both pointers are tested for null before their types are asked for, and
  // both types before as_string() is called. A missing or non-string member therefore ends in a
  // clear message and not in a bad access.
  if (text == nullptr || fingerprint == nullptr || !text->is_string() ||
      !fingerprint->is_string() ||
      canonical_json::sha256_bytes(text->as_string()) != fingerprint->as_string())
    fail("accepted a response whose body text does not hash to its fingerprint");
  // Has to come before the lookup below, which uses the index on a three-element array: 2 passes,
  // 3 aborts here.
  if (!plain.slice_index || *plain.slice_index > 2) fail("accepted without a slice index");
  // Applies only to the replayed pass. Without re-execution a response may carry a different body,
  // as long as its hash matches its fingerprint. Only the body text is compared, not the rest of
  // the response.
  if (replayed.ok() && text->as_string() != golden_bodies[*plain.slice_index])
    fail("accepted with re-execution a body other than the slice runner's");
  return 0;
}
