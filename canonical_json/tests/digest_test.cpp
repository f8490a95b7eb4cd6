/*
 * Checks SHA-256 hashing and the helpers built around it. Known digests first anchor sha256_bytes,
 * which then serves as the reference for streams fed to Sha256 through update and closed with
 * finish_hex. Further tests cover copies taken in mid-stream, digests of a Value's canonical text,
 * the fixed zero_effects object and the merging of two objects.
 */
#include "canonical_json/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canonical_json/canonical.h"

namespace canonical_json {
namespace {

// Reference digests: the FIPS 180-4 examples, and sha256sum for "{}".
TEST(DigestTest, KnownVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"{}", "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
  };
  for (const auto& [bytes, hex] : cases) {
    // Only the first eight bytes go into the trace, since one input is a million characters long.
    SCOPED_TRACE(bytes.substr(0, 8));
    EXPECT_EQ(sha256_bytes(bytes), hex);
  }
}

TEST(DigestTest, IncrementalEqualsOneShot) {
  std::string data;
  // The cast keeps the low eight bits. As 7 is odd, all 256 byte values appear before the pattern
  // repeats.
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  // 63, 64 and 65 surround the 64-byte block of SHA-256, so pieces end just before, on and just
  // after a block edge.
  for (std::size_t chunk : {1u, 3u, 63u, 64u, 65u, 1000u}) {
    SCOPED_TRACE(chunk);
    Sha256 hash;
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      std::string_view piece = std::string_view(data).substr(at, chunk);
      // Odd chunk sizes alternate between the two update overloads. With 64 and 1000 every offset
      // is even, so only the string_view form runs.
      if (at % 2 == 0) {
        hash.update(piece);
      } else {
        hash.update(piece.data(), piece.size());
      }
    }
    EXPECT_EQ(hash.finish_hex(), sha256_bytes(data));
  }
}

// Updates around the 1 KiB gathering buffer: below, at and above its size,
// large ones that bypass it, a small one pending before a large one, and the
// whole message at once. Sizes in a row are used in turn until the end.
TEST(DigestTest, ChunkSizesAroundTheGatheringBufferEqualOneShot) {
  std::string data;
  // Adding i / 256 shifts each 256-byte row by one, so rows next to each other differ and a
  // dropped or repeated one would change the digest.
  for (int i = 0; i < 20'011; ++i) data.push_back(static_cast<char>((i * 131 + i / 256) & 0xFF));
  const std::string expected = sha256_bytes(data);
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"1", {1}},       {"7", {7}},       {"1023", {1023}},           {"1024", {1024}},
      {"1025", {1025}}, {"4096", {4096}}, {"7 then 4096", {7, 4096}}, {"one update", {data.size()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sha256 hash;
    std::size_t turn = 0;
    for (std::size_t at = 0; at < data.size(); ++turn) {
      // The sizes are cycled: "7 then 4096" takes 7, 4096, 7, 4096 and so on. substr cuts the last
      // piece short, so 4096 alone ends with 3627 bytes.
      const std::size_t size = c.sizes[turn % c.sizes.size()];
      const std::string_view piece = std::string_view(data).substr(at, size);
      hash.update(piece);
      at += piece.size();
    }
    EXPECT_EQ(hash.finish_hex(), expected);
  }
}

// A copy carries the stream so far: finishing it gives the prefix's digest
// and leaves the original to go on, with data pending or not.
TEST(DigestTest, CopyDigestsThePrefixWhileTheOriginalGoesOn) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i * 13 + 5));
  // The cuts leave nothing hashed, a few bytes, exactly 1 KiB, 1 KiB plus 476 bytes, and all but
  // the final byte.
  for (std::size_t cut : {0u, 5u, 1024u, 1500u, 2999u}) {
    SCOPED_TRACE(cut);
    Sha256 hash;
    hash.update(std::string_view(data).substr(0, cut));
    Sha256 prefix(hash);
    hash.update(std::string_view(data).substr(cut));
    Sha256 assigned;
    // The target already holds data of its own, so the assignment has to replace its state, not
    // add to it.
    assigned.update("something else");
    assigned = prefix;
    // Both copies are finished before the original, so any state shared between them would spoil a
    // later digest.
    EXPECT_EQ(prefix.finish_hex(), sha256_bytes(data.substr(0, cut)));
    EXPECT_EQ(assigned.finish_hex(), sha256_bytes(data.substr(0, cut)));
    EXPECT_EQ(hash.finish_hex(), sha256_bytes(data));
  }
}

TEST(DigestTest, ValueDigestHashesCanonicalTextWithoutLineFeed) {
  EXPECT_EQ(sha256_value(Value(Object{})),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  Value v(Array{Value::number(1.0), Value("x")});
  // The ".0" is part of the hashed text, and a trailing line feed would give another digest.
  EXPECT_EQ(sha256_value(v), sha256_bytes("[1.0,\"x\"]"));
}

TEST(DigestTest, ZeroEffectsIsFiveFalseMembers) {
  // Pins the text first, so that if the digest below fails, a changed member can be told apart
  // from a changed hash.
  EXPECT_EQ(to_text(zero_effects()),
            "{\"createsRun\":false,\"externalActions\":false,\"opensHoldout\":false,"
            "\"publishes\":false,\"writesLedger\":false}");
  // sha256sum of the text above.
  EXPECT_EQ(sha256_value(zero_effects()),
            "d0ae6d3896f3b2bacf589ffa8d7894aa9d33cc8e886cce47e0e683f0fa81abe4");
}

TEST(MergeObjectTest, BodyIsCheckedBeforeExtension) {
  // Both arguments are wrong here, so the error text reveals which one was checked first.
  auto array_body = merge_object(Value(Array{}), Value("not an object"));
  ASSERT_FALSE(array_body.has_value());
  EXPECT_EQ(array_body.error(), "receipt body must be an object");

  auto string_extension = merge_object(Value(Object{}), Value("x"));
  ASSERT_FALSE(string_extension.has_value());
  EXPECT_EQ(string_extension.error(), "receipt extension must be an object");
}

TEST(MergeObjectTest, ExtensionMembersAreAddedAndWinOnSharedKeys) {
  Object body;
  body.emplace("a", Value::unsigned_int(1));
  body.emplace("shared", Value("body"));
  Object extension;
  extension.emplace("b", Value(true));
  extension.emplace("shared", Value("extension"));
  auto merged = merge_object(Value(std::move(body)), Value(std::move(extension)));
  ASSERT_TRUE(merged.has_value());
  // The shared key appears once with the extension's value, and members found on one side only are
  // kept.
  EXPECT_EQ(to_text(*merged), "{\"a\":1,\"b\":true,\"shared\":\"extension\"}");
}

}  // namespace
}  // namespace canonical_json
