// Script errors with the place they come from: the engine's parse errors
// carry a message but no line, so the line is found here by reading the
// script the way the parser walks it (sections, keys, comments).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lorvic_cuda_engine/model.h"

namespace lorvic_author {

// The 1-based line of `script` that `error` (a parse error of it) is about,
// or nothing when it concerns the script as a whole.
[[nodiscard]] std::optional<std::size_t> locate_parse_error(std::string_view script,
                                                            const lorvic::EngineError& error);

// "{path}:{line}: {error}", or "{path}: {error}" without a line.
[[nodiscard]] std::string script_error_text(std::string_view path, std::string_view script,
                                            const lorvic::EngineError& error);

}  // namespace lorvic_author
