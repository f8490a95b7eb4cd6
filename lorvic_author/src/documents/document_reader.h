// How the readers of the tool's documents read members: each failure one
// line after the document's name, naming the member and where it is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "canonical_json/canonical.h"
#include "canonical_json/value.h"
#include "lorvic_cuda_engine/index_ranges.h"

// A failure of `expr` returned from the enclosing function, else its
// value as `var`.
#define LORVIC_TRY(var, expr) \
  auto var = (expr);          \
  if (!var) return std::unexpected(std::move(var.error()))

namespace lorvic_author {

using lorvic::IndexRange;

// The member that seals a document: the digest of the rest.
inline constexpr std::string_view kSealKey = "resultFingerprintSha256";

struct Reader {
  std::string_view name;

  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(std::string(name) + ": " + std::string(what));
  }

  std::expected<const canonical_json::Value*, std::string> member(
      const canonical_json::Value& object, std::string_view key, std::string_view where) const {
    const canonical_json::Value* v = object.is_object() ? object.find(key) : nullptr;
    if (v == nullptr) {
      return fail("member `" + std::string(key) + "` is missing" + std::string(where));
    }
    return v;
  }

  std::expected<std::uint64_t, std::string> count(const canonical_json::Value& object,
                                                  std::string_view key,
                                                  std::string_view where) const {
    auto v = member(object, key, where);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_unsigned()) {
      return fail("member `" + std::string(key) + "` is not an unsigned integer" +
                  std::string(where));
    }
    return (*v)->as_unsigned();
  }

  // A number, or NaN for null (the form of numbers that are not finite).
  std::expected<double, std::string> number(const canonical_json::Value& object,
                                            std::string_view key, std::string_view where) const {
    auto v = member(object, key, where);
    if (!v) return std::unexpected(v.error());
    const canonical_json::Value& n = **v;
    if (n.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (n.is_double()) return n.as_double();
    if (n.is_unsigned()) return static_cast<double>(n.as_unsigned());
    if (n.is_signed()) return static_cast<double>(n.as_signed());
    return fail("member `" + std::string(key) + "` is not a number" + std::string(where));
  }

  std::expected<std::string, std::string> text(const canonical_json::Value& object,
                                               std::string_view key, std::string_view where) const {
    auto v = member(object, key, where);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) {
      return fail("member `" + std::string(key) + "` is not a string" + std::string(where));
    }
    return (*v)->as_string();
  }

  // Nothing but `names` in `object`: a member the document does not define
  // could mean something to another reader, and no check covers it.
  std::expected<void, std::string> only(const canonical_json::Value& object,
                                        std::initializer_list<std::string_view> names,
                                        std::string_view where) const {
    if (!object.is_object()) return {};
    for (const auto& [key, value] : object.as_object()) {
      if (std::find(names.begin(), names.end(), key) == names.end()) {
        return fail("unknown member `" + key + "`" + std::string(where));
      }
    }
    return {};
  }

  std::expected<IndexRange, std::string> range(const canonical_json::Value& v,
                                               std::string_view where) const {
    if (auto known = only(v, {"end", "start"}, where); !known) {
      return std::unexpected(std::move(known.error()));
    }
    auto start = count(v, "start", where);
    if (!start) return std::unexpected(start.error());
    auto end = count(v, "end", where);
    if (!end) return std::unexpected(end.error());
    return IndexRange{*start, *end};
  }
};

// The document must be the canonical text of what was read and one line
// feed: the seal covers the values, so any other spelling of them would be a
// second document under the same seal.
inline std::expected<void, std::string> check_canonical(const Reader& r, std::string_view bytes,
                                                        const canonical_json::Value& parsed) {
  std::string canonical = canonical_json::to_text(parsed);
  canonical.push_back('\n');
  if (bytes == canonical) return {};
  const auto differ = std::mismatch(bytes.begin(), bytes.end(), canonical.begin(), canonical.end());
  return r.fail(
      "canonical: the bytes are not the document's canonical text and one line feed; they first "
      "differ at byte offset " +
      std::to_string(differ.first - bytes.begin()));
}

}  // namespace lorvic_author
