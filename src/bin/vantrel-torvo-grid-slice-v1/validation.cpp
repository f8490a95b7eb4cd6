// Stand-in until request validation lands: never reports success.
#include "validation.h"

namespace slice_runner {

std::expected<SliceSelection, std::string> validate_slice(const canonical_json::Value&) {
  return std::unexpected("slice request validation is not available in this build");
}

std::expected<void, std::string> validate_workload(const canonical_json::Value&) {
  return std::unexpected("slice request validation is not available in this build");
}

// An absent value and a value of another type give the same error, so the caller learns which
// pointer failed but not why. For a number at "/n" the text is "missing string at /n". A found
// string is returned as the caller's own copy.
std::expected<std::string, std::string> string_at(const canonical_json::Value& value,
                                                  std::string_view pointer) {
  const canonical_json::Value* found = value.pointer(pointer);
  if (found == nullptr || !found->is_string())
    return std::unexpected("missing string at " + std::string(pointer));
  return found->as_string();
}

}  // namespace slice_runner
