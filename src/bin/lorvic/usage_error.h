// Usage errors as one line: the argument parser's messages may span lines.
#pragma once

#include <string>
#include <string_view>

namespace lorvic_cli {

// `message` with its line breaks and runs of blanks folded into single
// spaces, and the pointer to --help appended.
[[nodiscard]] std::string usage_error_line(std::string_view message);

}  // namespace lorvic_cli
