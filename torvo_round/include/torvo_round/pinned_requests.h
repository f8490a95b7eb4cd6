// The three pinned slice requests, linked into the program at build time so
// that a verifier needs no file beside it to re-execute a slice.
#pragma once

#include <cstdint>
#include <string_view>

namespace torvo_round {

// The text of pinned/requests/slice-N.json exactly as committed.
// REQUIRES: slice_index < 3.
[[nodiscard]] std::string_view pinned_request_text(std::uint64_t slice_index);

}  // namespace torvo_round
