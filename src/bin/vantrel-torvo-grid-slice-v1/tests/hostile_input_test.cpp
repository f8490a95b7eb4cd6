// Hostile inputs against the built executable, run as a subprocess: every
// one must end in exit status 1 with the failed-closed response on stderr and
// nothing on stdout, and output streams that cannot be written must end the
// process with a non-zero status, never with a signal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "test_support/process.h"

namespace {

constexpr std::size_t kBound = 262'144;
constexpr std::string_view kBoundMessage = "slice input is empty or exceeds its bound";
constexpr std::string_view kUtf8Message = "cannot read stdin: stream did not contain valid UTF-8";
constexpr std::string_view kJsonInvalid = "slice JSON is invalid: ";
const std::filesystem::path kPinnedRequest = PINNED_REQUEST_PATH;

using test_support::failed_closed_message;
using test_support::ProcessResult;
using test_support::Sink;

// Runs the executable on `input` with its outputs where the case wants them.
ProcessResult run_slice(std::string_view input, Sink out_sink = Sink::kCapture,
                        Sink err_sink = Sink::kCapture) {
  test_support::RunOptions options;
  options.input = input;
  options.out = out_sink;
  options.err = err_sink;
  return test_support::run_process(SLICE_RUNNER_PATH, options);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string nested_arrays(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }
std::string nested_objects(std::size_t depth) {
  return repeat("{\"a\":", depth) + "0" + repeat("}", depth);
}

std::string recursion_message(std::size_t line, std::size_t column) {
  return std::string(kJsonInvalid) + "recursion limit exceeded at line " + std::to_string(line) +
         " column " + std::to_string(column);
}

// A valid JSON array of numbers and short strings of exactly `size` bytes.
std::string dense_array(std::size_t size) {
  std::string out = "[";
  while (out.size() + 6 < size) out += (out.size() % 2 == 0) ? "0.5e1," : "\"ab\",";
  out += "0";
  out += std::string(size - out.size() - 1, ' ');
  out += "]";
  return out;
}

enum class Match {
  kExact,      // the message equals one of `expected`
  kPrefix,     // the message starts with one of `expected`
  kPastParse,  // the read and parse stages let it through
};

struct HostileCase {
  std::string name;
  std::string input;
  Match match;
  std::vector<std::string> expected;
};

void check_message(const HostileCase& c, const std::string& message) {
  switch (c.match) {
    case Match::kExact:
    case Match::kPrefix: {
      bool found = false;
      for (const std::string& e : c.expected)
        found = found || (c.match == Match::kExact ? message == e : message.starts_with(e));
      EXPECT_TRUE(found) << "message: " << message;
      break;
    }
    case Match::kPastParse:
      EXPECT_NE(message, kBoundMessage);
      EXPECT_FALSE(message.starts_with("cannot read stdin")) << message;
      EXPECT_FALSE(message.starts_with(kJsonInvalid)) << message;
      break;
  }
}

std::vector<HostileCase> hostile_cases() {
  const std::string json(kJsonInvalid);
  const std::string ten_mb_of_brackets(10'000'000, '[');
  std::string cut_in_character = std::string(kBound, 'a') + repeat("\xc3\xa9", 1000);
  return {
      // Nesting: 128 levels are allowed; the 129th bracket is refused where it
      // stands, however deep the input goes on.
      {"arrays 128 deep", nested_arrays(128), Match::kPastParse, {}},
      {"objects 128 deep", nested_objects(128), Match::kPastParse, {}},
      {"arrays 129 deep", nested_arrays(129), Match::kExact, {recursion_message(1, 129)}},
      {"arrays 100000 deep", nested_arrays(100'000), Match::kExact, {recursion_message(1, 129)}},
      {"objects 129 deep", nested_objects(129), Match::kExact, {recursion_message(1, 641)}},
      {"objects 40000 deep (under the bound)",
       nested_objects(40'000),
       Match::kExact,
       {recursion_message(1, 641)}},
      {"arrays 129 deep, one per line",
       repeat("[\n", 129) + repeat("]", 129),
       Match::kExact,
       {recursion_message(129, 1)}},
      {"unclosed brackets only",
       std::string(kBound, '['),
       Match::kExact,
       {recursion_message(1, 129)}},
      // Size.
      {"dense array of exactly the bound", dense_array(kBound), Match::kPastParse, {}},
      {"dense array one byte over",
       dense_array(kBound + 1),
       Match::kExact,
       {std::string(kBoundMessage)}},
      {"10 MB of brackets", ten_mb_of_brackets, Match::kExact, {std::string(kBoundMessage)}},
      {"bound cut inside a character",
       cut_in_character,
       Match::kExact,
       {std::string(kUtf8Message)}},
      // NUL bytes are valid UTF-8 but never valid JSON outside a string, and a
      // raw control character inside one.
      {"a NUL byte",
       std::string(1, '\0'),
       Match::kExact,
       {json + "expected value at line 1 column 1"}},
      {"a thousand NUL bytes",
       std::string(1000, '\0'),
       Match::kExact,
       {json + "expected value at line 1 column 1"}},
      {"NUL inside a string",
       std::string("{\"a\":\"x\0y\"}", 11),
       Match::kExact,
       {json + "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
               "column 8"}},
      {"NUL after the value",
       std::string("{}\0", 3),
       Match::kExact,
       {json + "trailing characters at line 1 column 3"}},
      // Byte sequences that are not UTF-8, each inside an otherwise valid string.
      {"overlong slash", "{\"a\":\"\xc0\xaf\"}", Match::kExact, {std::string(kUtf8Message)}},
      {"overlong three bytes",
       "{\"a\":\"\xe0\x80\xaf\"}",
       Match::kExact,
       {std::string(kUtf8Message)}},
      {"overlong four bytes",
       "{\"a\":\"\xf0\x80\x80\xaf\"}",
       Match::kExact,
       {std::string(kUtf8Message)}},
      {"overlong NUL", "{\"a\":\"\xc0\x80\"}", Match::kExact, {std::string(kUtf8Message)}},
      {"encoded leading surrogate",
       "{\"a\":\"\xed\xa0\x80\"}",
       Match::kExact,
       {std::string(kUtf8Message)}},
      {"encoded trailing surrogate",
       "{\"a\":\"\xed\xbf\xbf\"}",
       Match::kExact,
       {std::string(kUtf8Message)}},
      {"above U+10FFFF",
       "{\"a\":\"\xf4\x90\x80\x80\"}",
       Match::kExact,
       {std::string(kUtf8Message)}},
      {"stray continuation byte", "{\"a\":\"\x80\"}", Match::kExact, {std::string(kUtf8Message)}},
      {"truncated sequence at the end",
       "{\"a\":\"\"}\xe2\x82",
       Match::kExact,
       {std::string(kUtf8Message)}},
      // Surrogate escapes must pair up.
      {"lone leading surrogate escape",
       R"({"a":"\ud800"})",
       Match::kPrefix,
       {json + "lone leading surrogate in hex escape at line 1 column ",
        json + "unexpected end of hex escape at line 1 column "}},
      {"lone trailing surrogate escape",
       R"({"a":"\udc00"})",
       Match::kPrefix,
       {json + "lone leading surrogate in hex escape at line 1 column ",
        json + "invalid unicode code point at line 1 column "}},
      {"leading surrogate before a letter",
       R"({"a":"\ud800\u0041"})",
       Match::kPrefix,
       {json + "lone leading surrogate in hex escape at line 1 column "}},
      {"two leading surrogates",
       R"({"a":"\ud800\ud800"})",
       Match::kPrefix,
       {json + "lone leading surrogate in hex escape at line 1 column "}},
      {"surrogate pair", R"({"a":"\ud83d\ude00"})", Match::kPastParse, {}},
      // Numbers: beyond the double range is an error, below it rounds to zero,
      // beyond the 64-bit integers becomes a double.
      {"1e400", "{\"a\":1e400}", Match::kPrefix, {json + "number out of range at line 1 column "}},
      {"-1e400", "[-1e400]", Match::kPrefix, {json + "number out of range at line 1 column "}},
      {"huge exponent",
       "[1e99999999999999999999]",
       Match::kPrefix,
       {json + "number out of range at line 1 column "}},
      {"200000 digits",
       "[" + std::string(200'000, '9') + "]",
       Match::kPrefix,
       {json + "number out of range at line 1 column "}},
      {"1e-400", "[1e-400]", Match::kPastParse, {}},
      {"tiny exponent", "[1e-99999999999999999999]", Match::kPastParse, {}},
      {"200000 fraction digits", "[0." + std::string(200'000, '0') + "1]", Match::kPastParse, {}},
      {"2^64", "[18446744073709551616]", Match::kPastParse, {}},
      {"-2^63 - 1", "[-9223372036854775809]", Match::kPastParse, {}},
  };
}

TEST(HostileInputTest, EveryHostileInputFailsClosed) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    check_message(c, failed_closed_message(run_slice(c.input)));
  }
}

class PinnedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPinnedRequest)) GTEST_SKIP() << "no pinned request yet";
    request_ = test_support::read_file(kPinnedRequest);
    ASSERT_FALSE(request_.empty());
  }
  std::string request_;
};

TEST_F(PinnedRequestTest, TheUnchangedRequestSucceeds) {
  // The baseline that makes the rows below meaningful.
  const ProcessResult run = run_slice(request_);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.ends_with('\n'));
}

TEST_F(PinnedRequestTest, ChangingAnyOneByteFailsClosed) {
  // Positions spread over the whole document; a flip of the lowest bit keeps
  // an ASCII byte ASCII and never turns it into an equivalent spelling.
  const std::size_t n = request_.size();
  std::vector<std::size_t> positions = {0,     1,         n / 10,    n / 4,      n / 3,
                                        n / 2, 2 * n / 3, 3 * n / 4, 9 * n / 10, n - 2};
  const std::size_t body = request_.find("\"body\"");
  if (body != std::string::npos) {
    positions.push_back(body + 12);
    positions.push_back(body + 40);
  }
  for (std::size_t at : positions) {
    while (at < n && static_cast<unsigned char>(request_[at]) >= 0x80) ++at;
    ASSERT_LT(at, n);
    std::string changed = request_;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    SCOPED_TRACE("byte " + std::to_string(at) + " '" + request_.substr(at, 1) + "'");
    const std::string message = failed_closed_message(run_slice(changed));
    EXPECT_FALSE(message.empty());
  }
}

TEST_F(PinnedRequestTest, AHostileContractBodyFailsClosedOnItsAddress) {
  auto request = canonical_json::parse(request_);
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(request->pointer("/workload/executionContract/body") != nullptr);
  // Deep grouping, a grid far beyond the universe, absurd values and a long line.
  const std::string hostile = "strategy \"x\"\nentry:\ncondition: " + repeat("(", 5000) +
                              "rsi(14) < 30" + repeat(")", 5000) +
                              "\nparams:\na: min=0 max=1e308\nb: min=-1e308 max=1e308 type=int\n"
                              "exit:\ntimeout: 1e400\ntake_profit: 1e308 x atr(999999999)\n" +
                              std::string(100'000, 'x') + "\n";
  const std::vector<std::string> expected = {"slice content address mismatch",
                                             "Lorvic contract fingerprint mismatch",
                                             "parent workload content address mismatch"};
  for (const bool with_its_digest : {false, true}) {
    SCOPED_TRACE(with_its_digest ? "digest updated to the hostile body" : "digest kept");
    canonical_json::Value changed = *request;
    auto& workload = changed.as_object().at("workload").as_object();
    workload.at("executionContract").as_object().at("body") = canonical_json::Value(hostile);
    if (with_its_digest) {
      workload.at("challenge").as_object().at("contractSha256") =
          canonical_json::Value(canonical_json::sha256_bytes(hostile));
    }
    const HostileCase c{"hostile body", canonical_json::to_text(changed), Match::kExact, expected};
    check_message(c, failed_closed_message(run_slice(c.input)));
  }
}

// Output streams that cannot be written: /dev/full fails every write with
// ENOSPC, a pipe without a reader with EPIPE (SIGPIPE unless ignored).
struct SinkCase {
  const char* name;
  Sink out;
  Sink err;
};

constexpr SinkCase kSinkCases[] = {
    {"stdout full", Sink::kDevFull, Sink::kCapture},
    {"stdout closed pipe", Sink::kClosedPipe, Sink::kCapture},
    {"stderr full", Sink::kCapture, Sink::kDevFull},
    {"stderr closed pipe", Sink::kCapture, Sink::kClosedPipe},
    {"both full", Sink::kDevFull, Sink::kDevFull},
    {"both closed pipes", Sink::kClosedPipe, Sink::kClosedPipe},
};

TEST(UnwritableOutputTest, AFailureEndsWithStatusOneWhereverItsReportGoes) {
  // The run fails before any write to stdout, so only stderr can fail here.
  for (const SinkCase& c : kSinkCases) {
    SCOPED_TRACE(c.name);
    const ProcessResult run = run_slice("{}x", c.out, c.err);
    EXPECT_FALSE(run.timed_out);
    EXPECT_FALSE(WIFSIGNALED(run.status)) << "signal " << WTERMSIG(run.status);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_EQ(run.out, "");
    if (c.err == Sink::kCapture) {
      EXPECT_NE(run.err.find("trailing characters"), std::string::npos);
    }
  }
}

TEST_F(PinnedRequestTest, ASuccessThatCannotBeWrittenIsNotASuccess) {
  for (const SinkCase& c : kSinkCases) {
    if (c.out == Sink::kCapture) continue;
    SCOPED_TRACE(c.name);
    const ProcessResult run = run_slice(request_, c.out, c.err);
    EXPECT_FALSE(run.timed_out);
    EXPECT_FALSE(WIFSIGNALED(run.status)) << "signal " << WTERMSIG(run.status);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0) << run.status;
    if (c.err == Sink::kCapture) {
      EXPECT_FALSE(failed_closed_message(run).empty());
    }
  }
}

}  // namespace
