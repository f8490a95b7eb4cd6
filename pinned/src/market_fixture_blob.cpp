// The assembler copies market_fixture.json into read-only data; the build
// names the file's absolute path in PINNED_FIXTURE_PATH and lists it as a
// dependency of this object, so an edited fixture is re-embedded.
#include "pinned/market_fixture_blob.h"

#include <cstddef>

#ifndef PINNED_FIXTURE_PATH
#error "PINNED_FIXTURE_PATH must name the fixture file"
#endif

extern "C" const char pinned_market_fixture_begin[];
extern "C" const char pinned_market_fixture_end[];

__asm__(
    ".pushsection .rodata.pinned_market_fixture,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl pinned_market_fixture_begin\n"
    ".hidden pinned_market_fixture_begin\n"
    "pinned_market_fixture_begin:\n"
    ".incbin \"" PINNED_FIXTURE_PATH
    "\"\n"
    ".globl pinned_market_fixture_end\n"
    ".hidden pinned_market_fixture_end\n"
    "pinned_market_fixture_end:\n"
    ".popsection\n");

namespace pinned {

std::string_view market_fixture_text() {
  return {pinned_market_fixture_begin,
          static_cast<std::size_t>(pinned_market_fixture_end - pinned_market_fixture_begin)};
}

}  // namespace pinned
