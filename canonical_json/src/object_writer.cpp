/*
 * Finds the first and last keys of the outermost object in a JSON text without building its tree.
 * A handler passed to read_events tracks the nesting depth, so keys of nested objects are ignored,
 * and it refuses keys that do not strictly ascend, which ends the read and yields no result.
 */
#include "canonical_json/object_writer.h"

#include "canonical_json/reader.h"

namespace canonical_json::detail {

namespace {

// Collects the keys of the outermost object and whether they ascend.
class OuterKeys final : public EventHandler {
 public:
  std::optional<std::string> on_null() override { return {}; }
  std::optional<std::string> on_bool(bool) override { return {}; }
  std::optional<std::string> on_unsigned(std::uint64_t) override { return {}; }
  std::optional<std::string> on_signed(std::int64_t) override { return {}; }
  std::optional<std::string> on_double(double) override { return {}; }
  std::optional<std::string> on_string(std::string_view) override { return {}; }
  std::optional<std::string> on_begin_array() override { return open(false); }
  std::optional<std::string> on_end_array() override { return close(); }
  std::optional<std::string> on_begin_object() override { return open(true); }
  std::optional<std::string> on_end_object() override { return close(); }
  std::optional<std::string> on_key(std::string_view key) override {
    if (depth_ != 1) return {};
    // The comparison is strict: a duplicate key is refused as well as a descending one, and the
    // refusal reaches the caller as nullopt.
    if (count_ != 0 && !(last_ < key)) return "out of order";
    if (count_++ == 0) first_.assign(key);
    last_.assign(key);
    return {};
  }

  bool outer_object = false;
  std::string first_;
  std::string last_;

 private:
  std::optional<std::string> open(bool object) {
    if (depth_++ == 0) outer_object = object;
    return {};
  }
  std::optional<std::string> close() {
    --depth_;
    return {};
  }
  int depth_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

std::optional<std::pair<std::string, std::string>> first_and_last_key(
    std::string_view object_text) {
  OuterKeys keys;
  if (!read_events(object_text, keys) || !keys.outer_object) return std::nullopt;
  // An empty object gives a pair of empty strings, since no key was assigned.
  return std::pair{std::move(keys.first_), std::move(keys.last_)};
}

}  // namespace canonical_json::detail
