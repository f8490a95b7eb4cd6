#include "slice_runner/process_tuning.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace slice_runner {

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

void tune_process_memory() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  prefault_heap();
}

}  // namespace slice_runner
