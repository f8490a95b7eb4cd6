// The assembler copies the three request files into read-only data; the
// build names their folder in PINNED_REQUESTS_DIR and lists them as
// dependencies of this object, so an edited request is re-embedded.
#include <cstddef>

#include "torvo_round/pinned_requests.h"

#ifndef PINNED_REQUESTS_DIR
#error "PINNED_REQUESTS_DIR must name the folder of the pinned requests"
#endif

// Assembly text for one file: the begin label, the raw bytes and the end label. Nothing is padded
// or added between the bytes and the end label, so end minus begin is the exact file size. Hidden
// visibility keeps both symbols inside the linked module.
#define TORVO_EMBED(name, file)             \
  ".balign 16\n"                            \
  ".globl " name                            \
  "_begin\n"                                \
  ".hidden " name "_begin\n" name           \
  "_begin:\n"                               \
  ".incbin \"" PINNED_REQUESTS_DIR "/" file \
  "\"\n"                                    \
  ".globl " name                            \
  "_end\n"                                  \
  ".hidden " name "_end\n" name "_end:\n"

extern "C" const char torvo_pinned_request_0_begin[];
extern "C" const char torvo_pinned_request_0_end[];
extern "C" const char torvo_pinned_request_1_begin[];
extern "C" const char torvo_pinned_request_1_end[];
extern "C" const char torvo_pinned_request_2_begin[];
extern "C" const char torvo_pinned_request_2_end[];

// The pop returns the assembler to the section that was current before; without it, whatever is
// emitted next would land in the read-only section.
__asm__(".pushsection .rodata.torvo_pinned_requests,\"a\",@progbits\n" TORVO_EMBED(
    "torvo_pinned_request_0", "slice-0.json") TORVO_EMBED("torvo_pinned_request_1", "slice-1.json")
            TORVO_EMBED("torvo_pinned_request_2", "slice-2.json") ".popsection\n");

namespace torvo_round {

// The caller must pass 0, 1 or 2, as the index is used on both arrays without a test. The view
// points into data that lives as long as the program and has no terminating zero, so use its
// length.
std::string_view pinned_request_text(std::uint64_t slice_index) {
  const char* begin[] = {torvo_pinned_request_0_begin, torvo_pinned_request_1_begin,
                         torvo_pinned_request_2_begin};
  const char* end[] = {torvo_pinned_request_0_end, torvo_pinned_request_1_end,
                       torvo_pinned_request_2_end};
  return {begin[slice_index], static_cast<std::size_t>(end[slice_index] - begin[slice_index])};
}

}  // namespace torvo_round
