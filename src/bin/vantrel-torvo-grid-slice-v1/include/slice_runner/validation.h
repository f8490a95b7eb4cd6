// Slice request and parent workload validation against the pinned identity.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "canonical_json/value.h"

namespace slice_runner {

struct SliceSelection {
  std::uint64_t slice_index = 0;
  std::uint64_t start = 0;  // inclusive
  std::uint64_t end = 0;    // exclusive
  std::string contract;     // the Lorvic contract text
};

// The request checks in their fixed order; the first failing check's message.
[[nodiscard]] std::expected<SliceSelection, std::string> validate_slice(
    const canonical_json::Value& request);
// The workload checks in their fixed order.
[[nodiscard]] std::expected<void, std::string> validate_workload(
    const canonical_json::Value& workload);
// The string at an RFC 6901 pointer, or "missing string at {pointer}".
[[nodiscard]] std::expected<std::string, std::string> string_at(const canonical_json::Value& value,
                                                                std::string_view pointer);

}  // namespace slice_runner
