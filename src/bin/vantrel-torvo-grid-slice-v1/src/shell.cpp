#include "slice_runner/shell.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "torvo_round/wire.h"

namespace slice_runner {

namespace {

constexpr std::size_t kMaxMessageChars = 500;

}  // namespace

std::expected<std::string, std::string> read_request(int fd) {
  // One byte past the bound is enough to know the input is too long. Bytes
  // arrive in a small chunk and the text grows by what came: zero-filling
  // the whole bound up front cost more page faults than a request has bytes.
  constexpr std::size_t kReadLimit = kMaxRequestBytes + 1;
  std::array<char, 16 * 1024> chunk;
  std::string bytes;
  while (bytes.size() < kReadLimit) {
    const std::size_t want = std::min(chunk.size(), kReadLimit - bytes.size());
    ssize_t got = ::read(fd, chunk.data(), want);
    if (got > 0) {
      bytes.append(chunk.data(), static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno == EBADF) break;  // a closed or unopened stdin reads as empty
    return std::unexpected(std::string("cannot read stdin: ") + std::strerror(errno));
  }
  if (!canonical_json::is_valid_utf8(bytes))
    return std::unexpected("cannot read stdin: stream did not contain valid UTF-8");
  if (bytes.empty() || bytes.size() > kMaxRequestBytes)
    return std::unexpected("slice input is empty or exceeds its bound");
  return bytes;
}

std::expected<canonical_json::Value, std::string> parse_request(std::string_view text) {
  auto value = canonical_json::parse(text);
  if (!value) return std::unexpected("slice JSON is invalid: " + value.error().message());
  return std::move(*value);
}

std::string first_chars(std::string_view message, std::size_t limit) {
  // Count lead bytes: every scalar value starts with exactly one byte that
  // is not a continuation byte (10xxxxxx).
  std::size_t chars = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if ((static_cast<unsigned char>(message[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return std::string(message.substr(0, i));
    ++chars;
  }
  return std::string(message);
}

std::string failed_closed_response(std::string_view message) {
  return failed_closed_document(torvo_round::kResponseSchema, torvo_round::kFailedClosedCode,
                                message);
}

std::string failed_closed_document(std::string_view schema, std::string_view code,
                                   std::string_view message) {
  canonical_json::Object error;
  error.emplace("code", canonical_json::Value(code));
  error.emplace("message", canonical_json::Value(first_chars(message, kMaxMessageChars)));
  canonical_json::Object response;
  response.emplace("effects", canonical_json::zero_effects());
  response.emplace("error", canonical_json::Value(std::move(error)));
  response.emplace("ok", canonical_json::Value(false));
  response.emplace("schema", canonical_json::Value(schema));
  return canonical_json::to_text(canonical_json::Value(std::move(response)));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace slice_runner
