// Input files of the lorvic tool: whole files as bytes, and market bars in
// either of two forms, told apart by content.
//
// - JSON: an array of bars in the engine's Bar form (objects or six-element
//   arrays), recognised by a first non-blank byte "[".
// - CSV: the header timestamp,open,high,low,close,volume (as exchanges export
//   it; case and blanks around names do not matter) and one bar per line.
//   Blank lines are skipped, CRLF line ends and a leading UTF-8 byte-order
//   mark are accepted; the timestamp field is kept verbatim and the five
//   prices are read with the strict decimal reader of numbers.h.
//
// Error texts name the file as the user wrote it, with the 1-based line for
// CSV ("bars.csv:7: expected 6 fields, got 5").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_cuda_engine/model.h"

namespace lorvic_cli {

// The whole file, or "cannot read {path}: {reason}" with the system's reason.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::string& path);

// "{name}:{line}: not valid UTF-8" for the first line holding invalid UTF-8.
[[nodiscard]] std::expected<void, std::string> check_utf8(std::string_view name,
                                                          std::string_view text);

// The bars held in `text`, the content of the file called `name`.
[[nodiscard]] std::expected<std::vector<lorvic::Bar>, std::string> bars_from_file_text(
    std::string_view name, std::string_view text);

// read_text_file followed by bars_from_file_text.
[[nodiscard]] std::expected<std::vector<lorvic::Bar>, std::string> read_bars_file(
    const std::string& path);

}  // namespace lorvic_cli
