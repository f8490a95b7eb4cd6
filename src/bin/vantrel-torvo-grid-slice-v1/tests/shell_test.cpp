/*
 * Checks reading, parsing and failure reporting at two levels. The process tests start the built
 * executable through run_slice and compare its exit status and output streams. The remaining tests
 * call the shell functions directly and use Pipe where a descriptor is needed. In those pipe tests
 * a reader sees end of input only once the write end is closed, so the order of writing, closing
 * and joining threads matters. The broken-pipe test also needs SIGPIPE ignored, which a
 * namespace-scope initializer arranges before the tests run.
 */
#include "slice_runner/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "test_support/process.h"

namespace slice_runner {
namespace {

constexpr std::string_view kBoundMessage = "slice input is empty or exceeds its bound";
constexpr std::string_view kUtf8Message = "cannot read stdin: stream did not contain valid UTF-8";

// Writes to a pipe whose reader has gone must fail with EPIPE, not kill the test.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Owns both ends of a pipe. The value -1 marks an end that is closed, or that never opened because
// pipe2 failed, so a test can close one end early and the destructor will not close the same
// number again.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

using test_support::ProcessResult;

// Runs the built executable with `input` on stdin (or with fd 0 closed) and
// collects both output streams and the exit status.
ProcessResult run_slice(const std::string& input, bool close_stdin = false,
                        std::vector<std::string> args = {}) {
  test_support::RunOptions options;
  options.args = std::move(args);
  options.in = close_stdin ? test_support::Input::kClosed : test_support::Input::kText;
  options.input = input;
  return test_support::run_process(SLICE_RUNNER_PATH, options);
}

// The failure message inside a failed-closed stderr text, after checking the
// parts every failure shares.
std::string failure_message(const ProcessResult& run) {
  return test_support::failed_closed_message(run);
}

// A valid JSON object followed by spaces, exactly `size` bytes long. The size must be at least 2,
// because size - 2 is unsigned and would wrap.
std::string padded_object(std::size_t size) { return "{}" + std::string(size - 2, ' '); }

TEST(ShellProcessTest, EmptyStdinGivesTheExactFailedClosedDocument) {
  ProcessResult outcome = run_slice("");
  EXPECT_EQ(outcome.exit_code(), 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "{\"effects\":{\"createsRun\":false,\"externalActions\":false,\"opensHoldout\":false,"
            "\"publishes\":false,\"writesLedger\":false},\"error\":{\"code\":\"torvo_grid_slice_"
            "failed_closed\",\"message\":\"slice input is empty or exceeds its bound\"},\"ok\":"
            "false,\"schema\":\"vantrel.torvo_grid_slice_cli_response.v1\"}\n");
}

TEST(ShellProcessTest, ClosedStdinReadsAsEmpty) {
  EXPECT_EQ(failure_message(run_slice("", /*close_stdin=*/true)), kBoundMessage);
}

TEST(ShellProcessTest, ReadAndParseFailuresReachStderr) {
  // An over-long input cut inside a two-byte character at byte 262,145.
  std::string cut_character = std::string(kMaxRequestBytes, ' ') + "\xc3\xa9";
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {padded_object(kMaxRequestBytes + 1), kBoundMessage},
      {padded_object(10'000'000), kBoundMessage},
      {"{\"a\":\"\xff\"}", kUtf8Message},
      {cut_character, kUtf8Message},
      {"{}x", "slice JSON is invalid: trailing characters at line 1 column 3"},
      {"   ", "slice JSON is invalid: EOF while parsing a value at line 1 column 3"},
      {"[\n1,", "slice JSON is invalid: EOF while parsing a value at line 2 column 2"},
  };
  for (const auto& [input, message] : cases) {
    // Only the first 16 bytes go into the trace, since one input is 10,000,000 bytes long.
    SCOPED_TRACE(input.substr(0, 16));
    EXPECT_EQ(failure_message(run_slice(input)), message);
  }
}

TEST(ShellProcessTest, InputOfExactlyTheBoundPassesTheReadAndParseStages) {
  // The bare "{}" is still expected to fail, but at a later stage, so the test only rules out the
  // messages of the read and parse stages.
  std::string message = failure_message(run_slice(padded_object(kMaxRequestBytes)));
  EXPECT_NE(message, kBoundMessage);
  EXPECT_FALSE(message.starts_with("cannot read stdin")) << message;
  EXPECT_FALSE(message.starts_with("slice JSON is invalid")) << message;
}

TEST(ShellProcessTest, ArgumentsChangeNothing) {
  // The three inputs end at different points: at the bound check, in the parser, and after
  // parsing.
  for (const std::string& input : {std::string(""), std::string("{}x"), padded_object(64)}) {
    SCOPED_TRACE(input);
    ProcessResult plain = run_slice(input);
    ProcessResult with_args = run_slice(input, false, {"--help", "-v", "request.json"});
    EXPECT_EQ(with_args.exit_code(), plain.exit_code());
    EXPECT_EQ(with_args.out, plain.out);
    EXPECT_EQ(with_args.err, plain.err);
  }
}

// Pieces of one, two, three and four bytes: 600 scalar values, 1500 bytes.
std::string mixed_width_text(std::size_t repeats) {
  std::string text;
  // One repeat is 1 + 2 + 3 + 4 = 10 bytes and four characters, so 125 repeats make the 500
  // characters expected below.
  for (std::size_t i = 0; i < repeats; ++i) text += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  return text;
}

TEST(FirstCharsTest, CountsScalarValuesNotBytes) {
  std::string message = mixed_width_text(150);
  ASSERT_EQ(message.size(), 1500u);
  EXPECT_EQ(first_chars(message, 500), mixed_width_text(125));
  EXPECT_EQ(first_chars(message, 3), "a\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(first_chars(message, 600), message);
  EXPECT_EQ(first_chars("short", 500), "short");
  EXPECT_EQ(first_chars("abc", 0), "");
}

TEST(FailedClosedResponseTest, CutsTheMessageTo500Characters) {
  std::string message = mixed_width_text(150);
  // Parsing the response back shows that the cut leaves valid JSON and compares the message after
  // its escapes are undone.
  auto parsed = canonical_json::parse(failed_closed_response(message));
  ASSERT_TRUE(parsed.has_value());
  const canonical_json::Value* written = parsed->pointer("/error/message");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->as_string(), mixed_width_text(125));
}

TEST(FailedClosedResponseTest, EscapesTheMessageInCanonicalForm) {
  // The function's result has no line feed at its end, whereas the process output checked above
  // does.
  EXPECT_EQ(failed_closed_response("bad \"x\"\n"),
            "{\"effects\":{\"createsRun\":false,\"externalActions\":false,\"opensHoldout\":false,"
            "\"publishes\":false,\"writesLedger\":false},\"error\":{\"code\":\"torvo_grid_slice_"
            "failed_closed\",\"message\":\"bad \\\"x\\\"\\n\"},\"ok\":false,\"schema\":"
            "\"vantrel.torvo_grid_slice_cli_response.v1\"}");
}

TEST(ReadRequestTest, StopsOneBytePastTheBound) {
  Pipe pipe;
  const std::size_t total = 300'000;
  // The writer needs its own thread: 300,000 bytes exceed the usual pipe capacity, so write_all
  // would block until someone reads. Closing the write end afterwards is what ends the draining
  // loop below.
  std::thread feeder([&] {
    (void)write_all(pipe.write, std::string(total, ' '));
    pipe.close_write();
  });
  auto result = read_request(pipe.read);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kBoundMessage);
  // Whatever the read left in the pipe is what it did not consume.
  std::size_t left = 0;
  char buffer[65536];
  for (ssize_t got; (got = ::read(pipe.read, buffer, sizeof buffer)) > 0;)
    left += static_cast<std::size_t>(got);
  // Join only after draining, because the feeder may still be blocked on a full pipe until then.
  feeder.join();
  // With a bound of 262,144 the read takes 262,145 bytes, which leaves 37,855.
  EXPECT_EQ(left, total - (kMaxRequestBytes + 1));
}

TEST(ReadRequestTest, ReturnsTheBytesOfAnAcceptedInput) {
  Pipe pipe;
  std::string input = "{\"caf\xc3\xa9\":1}";
  // This input is small enough to fit in the pipe, so no reader thread is needed.
  ASSERT_TRUE(write_all(pipe.write, input));
  pipe.close_write();
  auto result = read_request(pipe.read);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, input);
}

TEST(ReadRequestTest, ClosedDescriptorReadsAsEmptyAndOtherErrorsAreReported) {
  Pipe pipe;
  // The number is saved first because close_read resets the field to -1; the test wants a
  // descriptor that was valid and is now closed.
  int closed_fd = pipe.read;
  pipe.close_read();
  auto closed = read_request(closed_fd);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), kBoundMessage);

  // A directory opens for reading, but read on it fails with EISDIR, which gives an error other
  // than a closed descriptor.
  int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  auto failed = read_request(directory);
  ::close(directory);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "cannot read stdin: Is a directory");
}

TEST(ParseRequestTest, PrefixesTheReaderMessage) {
  auto failed = parse_request("[1,]");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "slice JSON is invalid: trailing comma at line 1 column 4");
  auto parsed = parse_request(" {\"a\":[1]} ");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(canonical_json::to_text(*parsed), "{\"a\":[1]}");
}

TEST(WriteAllTest, DeliversLargeWritesAndReportsABrokenPipe) {
  Pipe pipe;
  std::string received;
  // Reads at the same time as the write below, since 1,000,000 bytes do not fit in the pipe at
  // once.
  std::thread drain([&] {
    char buffer[65536];
    for (ssize_t got; (got = ::read(pipe.read, buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(got));
  });
  std::string payload(1'000'000, 'x');
  EXPECT_TRUE(write_all(pipe.write, payload));
  // Closing ends the drain loop, and the join must come before `received` is read on this thread.
  pipe.close_write();
  drain.join();
  EXPECT_EQ(received, payload);

  Pipe broken;
  broken.close_read();
  EXPECT_FALSE(write_all(broken.write, "lost"));
}

}  // namespace
}  // namespace slice_runner
