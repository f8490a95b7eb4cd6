// Built without NDEBUG whatever the build type (see CMakeLists.txt), so the
// writer's order check is the one a debug build runs.
#include "canonical_json/object_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "canonical_json/canonical.h"
#include "canonical_json/value.h"

namespace canonical_json {
namespace {

// Checks that members appended one at a time to a caller's string give the same text as building a
// Value and passing it to to_text. Literal expected texts then cover splicing the members of
// ready-made object text among written ones. The death tests feed keys that fail to ascend,
// through direct calls and spliced text, and match the message printed. Each string is compared
// only after finish has closed its object.
TEST(ObjectWriterTest, WritesTheCanonicalTextOfTheSameObject) {
  const Value inner = Object{{"x", Value::number(0.5)}, {"y", Array{Value(true), Value()}}};
  std::string out = "prefix:";
  ObjectWriter writer(out);
  writer.count("a", 18446744073709551615ULL)
      .number_or_null("b", 1e16)
      .number_or_null("c", std::nan(""))
      .number_or_null("d", -std::numeric_limits<double>::infinity())
      .string("e\"q", "line\nbreak")
      .text("f", "[1,2]")
      .value("g", inner);
  {
    // The nested object must finish before the outer one, since both closing braces go to the same
    // string.
    ObjectWriter nested(writer.key("h"));
    nested.number_or_null("m", -0.0).finish();
  }
  writer.finish();

  // JSON has no NaN or infinity, so "c" and "d" are expected as null.
  const Value expected = Object{
      {"a", Value::unsigned_int(18446744073709551615ULL)},
      {"b", Value::number(1e16)},
      {"c", Value()},
      {"d", Value()},
      {"e\"q", Value("line\nbreak")},
      {"f", Array{Value::unsigned_int(1), Value::unsigned_int(2)}},
      {"g", inner},
      {"h", Object{{"m", Value::number(-0.0)}}},
  };
  EXPECT_EQ(out, "prefix:" + to_text(expected));
}

TEST(ObjectWriterTest, SplicesTheMembersOfAnObjectText) {
  std::string out;
  ObjectWriter writer(out);
  // The empty object adds no member and no stray comma.
  writer.string("a", "first").members_of("{}").members_of("{\"b\":1,\"c\":{\"a\":2}}");
  writer.count("d", 3).finish();
  EXPECT_EQ(out, "{\"a\":\"first\",\"b\":1,\"c\":{\"a\":2},\"d\":3}");

  std::string only;
  ObjectWriter splice(only);
  splice.members_of("{\"k\":[]}").finish();
  EXPECT_EQ(only, "{\"k\":[]}");

  std::string empty;
  ObjectWriter nothing(empty);
  nothing.finish();
  EXPECT_EQ(empty, "{}");
}

TEST(ObjectWriterDeathTest, KeysOutOfAscendingOrderAreCaught) {
  // "fast" forks without re-running the binary, which an emulator-run
  // cross build cannot exec; the test starts no threads of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto write = [](auto&& members) {
    std::string out;
    ObjectWriter writer(out);
    members(writer);
    writer.finish();
  };
  EXPECT_DEATH(write([](ObjectWriter& w) { w.count("b", 1).count("a", 2); }),
               "key \"a\" after \"b\" breaks ascending order");
  // Byte order: upper case sorts before lower case.
  EXPECT_DEATH(write([](ObjectWriter& w) { w.count("a", 1).count("Z", 2); }),
               "key \"Z\" after \"a\"");
  EXPECT_DEATH(write([](ObjectWriter& w) { w.count("a", 1).count("a", 2); }),
               "key \"a\" after \"a\"");
  // The first spliced key is checked against the last written one.
  EXPECT_DEATH(write([](ObjectWriter& w) { w.count("c", 1).members_of("{\"b\":1,\"d\":2}"); }),
               "key \"b\" after \"c\"");
  // The last spliced key, "d", becomes the one the next key must exceed.
  EXPECT_DEATH(write([](ObjectWriter& w) { w.members_of("{\"b\":1,\"d\":2}").count("c", 1); }),
               "key \"c\" after \"d\"");
  // Here the disorder lies within the spliced text itself, with no key written before it.
  EXPECT_DEATH(write([](ObjectWriter& w) { w.members_of("{\"d\":1,\"b\":2}"); }), "out of order");
}

}  // namespace
}  // namespace canonical_json
