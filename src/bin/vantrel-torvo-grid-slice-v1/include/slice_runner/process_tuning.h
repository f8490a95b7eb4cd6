// Memory tuning of the slice runner's process, done once before the stages
// run. It changes only how the allocator gets its memory, never a result.
#pragma once

namespace slice_runner {

// A run is short and its memory small: memory one stage frees is kept for
// the next (not returned to the system and faulted in again), large blocks
// come from the same heap, and the heap the stages will use is mapped in
// one call up front. Only the allocator's policy changes.
void tune_process_memory();

}  // namespace slice_runner
