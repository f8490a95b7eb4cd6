// Shared by the round library's tests: slice responses built from the
// golden receipts, and resealing after a change (as a forger who recomputes
// every hash would), with the same seal helpers the writer and the readers
// use.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "canonical_json/seal.h"
#include "canonical_json/value.h"
#include "test_support/process.h"
#include "torvo_round/wire.h"

namespace torvo_test {

using canonical_json::Object;
using canonical_json::Value;

// The golden receipts hold the response without "diagnostics" (the only
// member that varies); a response gets one that obeys the rate rule, as if
// the loop took 2 ms.
inline Value golden_response(int slice) {
  const std::string text =
      test_support::read_file(std::filesystem::path(GOLDEN_RECEIPTS_DIR) /
                              ("receipt-slice-" + std::to_string(slice) + ".json"));
  Value response = *canonical_json::parse(text);
  const double count = slice == 0 ? 34.0 : 33.0;
  response.as_object()["diagnostics"] =
      Object{{"elapsedMs", Value::unsigned_int(2)},
             {"candidatesPerSecond", Value::number(count * 1000.0 / 2.0)}};
  return response;
}

inline std::string golden_round() { return test_support::read_file(ROUND_RESULT_PATH); }

inline Value& receipt_of(Value& response) { return response.as_object()["receipt"]; }
inline Value& member(Value& v, const std::string& key) { return v.as_object()[key]; }
inline Value& candidate(Value& response, std::size_t position) {
  return member(receipt_of(response), "candidates").as_array()[position];
}

// Recomputes a candidate record's own fingerprint.
inline void refingerprint(Value& record) {
  const std::string key(torvo_round::kCandidateFingerprintMember);
  record.as_object()[key] = canonical_json::seal_fingerprint(record, {key});
}

// Makes the body text, the receipt fingerprint and the execution identifier
// agree with the receipt's members again.
inline void reseal(Value& response) {
  Value& receipt = receipt_of(response);
  const std::string fingerprint_key(torvo_round::kReceiptFingerprintMember);
  const std::string id_key(torvo_round::kExecutionIdMember);
  const std::string fingerprint =
      canonical_json::seal_fingerprint(receipt, {fingerprint_key, id_key});
  Value body = receipt;
  body.as_object().erase(fingerprint_key);
  body.as_object().erase(id_key);
  member(response, "receiptCanonicalBodyJson") = canonical_json::to_text(body);
  member(receipt, fingerprint_key) = fingerprint;
  member(receipt, id_key) =
      canonical_json::identifier_from(torvo_round::kExecutionIdPrefix, fingerprint);
}

// Marks the candidate at `position` best, its replay record following it as
// the runner's would, and reseals.
inline void mark_best(Value& response, std::size_t position) {
  Value& receipt = receipt_of(response);
  member(receipt, "bestCandidate") = candidate(response, position);
  member(member(receipt, "cpuReplay"), "metrics") =
      candidate(response, position).as_object().at("trainingMetrics");
  reseal(response);
}

// Gives the candidate at `position` another score and its fingerprint again.
inline void set_score(Value& response, std::size_t position, const Value& score) {
  member(candidate(response, position), "qualityScore") = score;
  refingerprint(candidate(response, position));
}

inline std::string text_of(const Value& response) {
  return canonical_json::to_text(response) + "\n";
}

// The program at `path` with `args`, its stdin fed with `input` or, without
// one, /dev/null; it must exit within the runner's time bound.
inline test_support::ProcessResult run_tool(const std::string& path, std::vector<std::string> args,
                                            const std::string* input = nullptr) {
  test_support::RunOptions options;
  options.args = std::move(args);
  if (input != nullptr) {
    options.input = *input;
  } else {
    options.in = test_support::Input::kDevNull;
  }
  auto run = test_support::run_process(path, options);
  EXPECT_TRUE(run.exited()) << path << ": status " << run.status;
  return run;
}

// A run of a program and everything it must give, byte for byte.
struct ExactRun {
  std::vector<std::string> args;  // stdin is /dev/null
  int status;
  std::string out;
  std::string err;
};

inline void expect_runs(const std::string& path, const std::vector<ExactRun>& runs) {
  for (const ExactRun& expected : runs) {
    SCOPED_TRACE(testing::PrintToString(expected.args));
    const auto run = run_tool(path, expected.args);
    EXPECT_EQ(run.exit_code(), expected.status);
    EXPECT_EQ(run.out, expected.out);
    EXPECT_EQ(run.err, expected.err);
  }
}

}  // namespace torvo_test
