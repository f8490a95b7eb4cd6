// The run pipeline on arbitrary bytes, after the checks the read stage
// makes (UTF-8, 1 to 262,144 bytes). Every run ends in exactly one of two
// ways: a success response, only for one of the pinned requests (in any JSON
// formatting), or a failure message that the request parse or validation
// stage gave for anything else, which always builds a failed-closed response.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "slice_runner/pipeline.h"
#include "slice_runner/shell.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "pipeline_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Canonical texts of the pinned requests that exist in the source tree.
std::vector<std::string>& pinned_requests() {
  static std::vector<std::string> texts;
  return texts;
}

bool is_pinned(const canonical_json::Value& request) {
  const std::string text = canonical_json::to_text(request);
  const auto& pinned = pinned_requests();
  return std::find(pinned.begin(), pinned.end(), text) != pinned.end();
}

// Messages of the request parse and the validation stage: the only ones a
// request that is not pinned may end with.
bool early_stage_message(std::string_view m) {
  static constexpr std::string_view kExact[] = {
      "slice authority identity mismatch",
      "slice index is invalid",
      "slice candidate range mismatch",
      "slice content address mismatch",
      "slice workload is missing",
      "slice parent workload mismatch",
      "Lorvic contract fingerprint mismatch",
      "parent workload content address mismatch",
  };
  if (std::find(std::begin(kExact), std::end(kExact), m) != std::end(kExact)) return true;
  return m.starts_with("slice JSON is invalid: ") || m.starts_with("missing string at /");
}

const canonical_json::Value* member(const canonical_json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

void check_failed_closed(const std::string& message) {
  if (message.empty()) fail("empty failure message");
  const std::string text = slice_runner::failed_closed_response(message);
  auto response = canonical_json::parse(text);
  if (!response) fail("failed-closed response does not parse");
  if (canonical_json::to_text(*response) != text) fail("failed-closed response is not canonical");
  const canonical_json::Value* ok = member(*response, "ok");
  if (ok == nullptr || !ok->is_bool() || ok->as_bool()) fail("failed-closed response not ok=false");
  const canonical_json::Value* error = member(*response, "error");
  const canonical_json::Value* code = error ? member(*error, "code") : nullptr;
  const canonical_json::Value* shown = error ? member(*error, "message") : nullptr;
  if (code == nullptr || !code->is_string() ||
      code->as_string() != "torvo_grid_slice_failed_closed")
    fail("failed-closed response without its error code");
  if (shown == nullptr || !shown->is_string() || !message.starts_with(shown->as_string()))
    fail("failed-closed response does not carry the message");
}

void check_success(std::string_view request_text, const std::string& response_text) {
  auto request = canonical_json::parse(request_text);
  if (!request) fail("success on a request that does not parse");
  if (!is_pinned(*request)) fail("success on a request that is not pinned");
  auto response = canonical_json::parse(response_text);
  if (!response) fail("success response does not parse");
  if (canonical_json::to_text(*response) != response_text) fail("success response not canonical");
  const canonical_json::Value* ok = member(*response, "ok");
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) fail("success response not ok=true");
  if (member(*response, "error") != nullptr) fail("success response carries an error");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int slice = 0; slice < 3; ++slice) {
    std::ifstream in(
        std::string(LORVIC_PINNED_REQUESTS_DIR) + "/slice-" + std::to_string(slice) + ".json",
        std::ios::binary);
    if (!in) continue;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto request = canonical_json::parse(bytes.str());
    if (request) pinned_requests().push_back(canonical_json::to_text(*request));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The read stage turns these away before the pipeline sees them.
  if (!canonical_json::is_valid_utf8(text)) return 0;
  if (size == 0 || size > slice_runner::kMaxRequestBytes) return 0;

  auto response = slice_runner::run_request(text);
  if (response) {
    check_success(text, *response);
    return 0;
  }
  check_failed_closed(response.error());
  auto request = canonical_json::parse(text);
  if (request && is_pinned(*request)) fail("a pinned request failed", response.error());
  if (!early_stage_message(response.error()))
    fail("a request that is not pinned got past validation", response.error());
  return 0;
}
