// The run pipeline: seven stages in a fixed order; the first failure ends the
// run with its message.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace slice_runner {

// Stages 2 to 7 on a request text already read: returns the response text
// (without its line feed) or the failure message.
[[nodiscard]] std::expected<std::string, std::string> run_request(std::string_view request_text);

// The whole pipeline on the process's standard streams: reads stdin, runs
// the stages and writes the response and a line feed to stdout.
[[nodiscard]] std::expected<void, std::string> run();

}  // namespace slice_runner
