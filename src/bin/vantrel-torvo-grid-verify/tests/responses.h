// Test support: slice responses built from the golden receipts, resealing
// after a change (as a forger who recomputes every hash would), and running
// a program as a subprocess.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "canonical_json/value.h"
#include "verify.h"

namespace torvo_test {

using canonical_json::Object;
using canonical_json::Value;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The golden receipts hold the response without "diagnostics" (the only
// member that varies); a response gets one that obeys the rate rule, as if
// the loop took 2 ms.
inline Value golden_response(int slice) {
  const std::string text = read_file(std::filesystem::path(GOLDEN_RECEIPTS_DIR) /
                                     ("receipt-slice-" + std::to_string(slice) + ".json"));
  Value response = *canonical_json::parse(text);
  const double count = slice == 0 ? 34.0 : 33.0;
  response.as_object()["diagnostics"] =
      Object{{"elapsedMs", Value::unsigned_int(2)},
             {"candidatesPerSecond", Value::number(count * 1000.0 / 2.0)}};
  return response;
}

inline Value& receipt_of(Value& response) { return response.as_object()["receipt"]; }
inline Value& member(Value& v, const std::string& key) { return v.as_object()[key]; }

// Recomputes a candidate record's own fingerprint.
inline void refingerprint(Value& record) {
  Value without = record;
  without.as_object().erase("candidateFingerprintSha256");
  record.as_object()["candidateFingerprintSha256"] = canonical_json::sha256_value(without);
}

// Makes the body text, the receipt fingerprint and the execution identifier
// agree with the receipt's members again.
inline void reseal(Value& response) {
  Value body = receipt_of(response);
  body.as_object().erase("executionId");
  body.as_object().erase("receiptFingerprintSha256");
  const std::string text = canonical_json::to_text(body);
  const std::string fingerprint = canonical_json::sha256_bytes(text);
  member(receipt_of(response), "receiptFingerprintSha256") = fingerprint;
  member(receipt_of(response), "executionId") = torvo_verify::identifier_from("TGSX-", fingerprint);
  member(response, "receiptCanonicalBodyJson") = text;
}

inline std::string text_of(const Value& response) {
  return canonical_json::to_text(response) + "\n";
}

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line with stdout and stderr captured.
inline Run run_command(const std::string& command) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(::getpid());
  const auto out = dir / ("torvo_test_out_" + tag);
  const auto err = dir / ("torvo_test_err_" + tag);
  const std::string line = command + " > '" + out.string() + "' 2> '" + err.string() + "'";
  const int raw = std::system(line.c_str());
  Run run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_file(out);
  run.err = read_file(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

// A temporary folder removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "torvo_test_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace torvo_test
