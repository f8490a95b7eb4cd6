// The process shell: the bounded read of standard input, the parse of the
// request text and the failed-closed response.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "canonical_json/value.h"

namespace slice_runner {

inline constexpr std::size_t kMaxRequestBytes = 262'144;

// Reads at most kMaxRequestBytes + 1 bytes from `fd`, retrying interrupted
// reads; a closed or unopened descriptor reads as empty. Fails with
// "cannot read stdin: ..." or "slice input is empty or exceeds its bound".
[[nodiscard]] std::expected<std::string, std::string> read_request(int fd);

// Parses the request text; fails with "slice JSON is invalid: {detail}".
[[nodiscard]] std::expected<canonical_json::Value, std::string> parse_request(
    std::string_view text);

// The first `limit` Unicode scalar values of a UTF-8 message.
[[nodiscard]] std::string first_chars(std::string_view message, std::size_t limit);

// Canonical text of the failed-closed response for `message` (no line feed).
[[nodiscard]] std::string failed_closed_response(std::string_view message);
// The same document with another schema id and error code, for the other
// programs that fail closed this way.
[[nodiscard]] std::string failed_closed_document(std::string_view schema, std::string_view code,
                                                 std::string_view message);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

}  // namespace slice_runner
