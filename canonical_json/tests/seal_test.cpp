/*
 * Checks that identifiers are cut from a hex digest, and that a seal fingerprint equals the
 * SHA-256 of the object's text without the named members.
 */
#include "canonical_json/seal.h"

#include <gtest/gtest.h>

#include "canonical_json/digest.h"
#include "canonical_json/reader.h"

namespace {

using canonical_json::Value;

Value parsed(std::string_view text) {
  auto value = canonical_json::parse(text);
  // EXPECT_TRUE does not stop the test, so a failed parse continues with a default Value.
  EXPECT_TRUE(value.has_value());
  return value.value_or(Value());
}

TEST(Seal, IdentifierIsPrefixAndFirstTwentyDigitsUpperCased) {
  EXPECT_EQ(canonical_json::identifier_from(
                "TGSX-", "313be01b4bcb323ef1e3aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
            "TGSX-313BE01B4BCB323EF1E3");
  // Ten digits, fewer than the twenty-digit cut, are kept whole.
  EXPECT_EQ(canonical_json::identifier_from("TGRX-", "0123456789"), "TGRX-0123456789");
}

TEST(Seal, FingerprintLeavesOutExactlyTheSealMembers) {
  const Value sealed = parsed(R"({"a":1,"id":"X","seal":"y","z":[true]})");
  const std::string expected = canonical_json::sha256_bytes(R"({"a":1,"z":[true]})");
  EXPECT_EQ(canonical_json::seal_fingerprint(sealed, {"seal", "id"}), expected);
  // Absent seal members change nothing; other members are all hashed.
  EXPECT_EQ(canonical_json::seal_fingerprint(parsed(R"({"a":1,"z":[true]})"), {"seal"}), expected);
  // Here "id" stays in the hashed text, so the digest changes.
  EXPECT_NE(canonical_json::seal_fingerprint(sealed, {"seal"}), expected);
}

}  // namespace
