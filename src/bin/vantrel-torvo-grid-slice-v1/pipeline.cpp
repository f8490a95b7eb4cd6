#include "pipeline.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "evaluation.h"
#include "fixture.h"
#include "receipt.h"
#include "shell.h"
#include "validation.h"

namespace slice_runner {

std::expected<std::string, std::string> run_request(std::string_view request_text) {
  auto request = parse_request(request_text);
  if (!request) return std::unexpected(request.error());
  auto selection = validate_slice(*request);
  if (!selection) return std::unexpected(selection.error());
  auto training = load_training_fixture();
  if (!training) return std::unexpected(training.error());
  auto plan = parse_contract(selection->contract);
  if (!plan) return std::unexpected(plan.error());
  auto evaluation =
      evaluate_candidates(*plan, selection->start, selection->end, training->bars, *request);
  if (!evaluation) return std::unexpected(evaluation.error());
  return build_slice_response(*selection, *training, std::move(*evaluation));
}

namespace {

// About what a slice run allocates at its peak.
constexpr std::size_t kHeapPrefaultBytes = 320 * 1024;

// Maps the heap the stages will use in one call and hands it back to the
// allocator (kept, never trimmed): one fault per page as the stages first
// wrote it cost more than the call. Kernels without the call just skip it.
void prefault_heap() {
  void* block = std::malloc(kHeapPrefaultBytes);
  if (block == nullptr) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + kHeapPrefaultBytes) & ~(page - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  std::free(block);
}

}  // namespace

std::expected<void, std::string> run() {
  // A run is short and its memory small: memory one stage frees is kept for
  // the next (not returned to the system and faulted in again), and large
  // blocks come from the same heap. Only the allocator's policy changes.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  prefault_heap();
  auto text = read_request(STDIN_FILENO);
  if (!text) return std::unexpected(text.error());
  auto response = run_request(*text);
  if (!response) return std::unexpected(response.error());
  response->push_back('\n');
  // A response that cannot be written is not a success; the caller reports
  // it on stderr (which may fail too) and exits non-zero.
  if (!write_all(STDOUT_FILENO, *response)) return std::unexpected("cannot write stdout");
  return {};
}

}  // namespace slice_runner
