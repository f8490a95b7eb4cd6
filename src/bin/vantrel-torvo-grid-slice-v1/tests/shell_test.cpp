#include "shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"

extern char** environ;

namespace slice_runner {
namespace {

constexpr std::string_view kBoundMessage = "slice input is empty or exceeds its bound";
constexpr std::string_view kUtf8Message = "cannot read stdin: stream did not contain valid UTF-8";

// Writes to a pipe whose reader has gone must fail with EPIPE, not kill the test.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct Outcome {
  int exit_status = -1;
  std::string out;
  std::string err;
};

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

// Runs the built executable with `input` on stdin (or with fd 0 closed) and
// collects both output streams and the exit status.
Outcome run_slice(const std::string& input, bool close_stdin = false,
                  std::vector<std::string> args = {}) {
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (close_stdin) {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

  std::string path = SLICE_RUNNER_PATH;
  std::vector<char*> argv = {path.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (spawned != 0) return outcome;
  in.close_read();
  out.close_write();
  err.close_write();

  // The child may stop reading early; its early exit ends the feed with EPIPE.
  std::thread feeder([&] {
    if (!close_stdin) (void)write_all(in.write, input);
    in.close_write();
  });
  std::vector<pollfd> fds = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[] = {&outcome.out, &outcome.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  feeder.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// The failure message inside a failed-closed stderr text, after checking the
// parts every failure shares.
std::string failure_message(const Outcome& outcome) {
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.ends_with("\n") && !outcome.err.ends_with("\n\n")) << outcome.err;
  std::string_view body = std::string_view(outcome.err).substr(0, outcome.err.size() - 1);
  auto parsed = canonical_json::parse(body);
  if (!parsed) {
    ADD_FAILURE() << "stderr is not JSON: " << outcome.err;
    return "";
  }
  EXPECT_EQ(canonical_json::to_text(*parsed), body) << "stderr is not canonical";
  const canonical_json::Value* message = parsed->pointer("/error/message");
  if (message == nullptr || !message->is_string()) {
    ADD_FAILURE() << "no message in " << outcome.err;
    return "";
  }
  return message->as_string();
}

std::string padded_object(std::size_t size) { return "{}" + std::string(size - 2, ' '); }

TEST(ShellProcessTest, EmptyStdinGivesTheExactFailedClosedDocument) {
  Outcome outcome = run_slice("");
  EXPECT_EQ(outcome.exit_status, 1);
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
    SCOPED_TRACE(input.substr(0, 16));
    EXPECT_EQ(failure_message(run_slice(input)), message);
  }
}

TEST(ShellProcessTest, InputOfExactlyTheBoundPassesTheReadAndParseStages) {
  std::string message = failure_message(run_slice(padded_object(kMaxRequestBytes)));
  EXPECT_NE(message, kBoundMessage);
  EXPECT_FALSE(message.starts_with("cannot read stdin")) << message;
  EXPECT_FALSE(message.starts_with("slice JSON is invalid")) << message;
}

TEST(ShellProcessTest, ArgumentsChangeNothing) {
  for (const std::string& input : {std::string(""), std::string("{}x"), padded_object(64)}) {
    SCOPED_TRACE(input);
    Outcome plain = run_slice(input);
    Outcome with_args = run_slice(input, false, {"--help", "-v", "request.json"});
    EXPECT_EQ(with_args.exit_status, plain.exit_status);
    EXPECT_EQ(with_args.out, plain.out);
    EXPECT_EQ(with_args.err, plain.err);
  }
}

// Pieces of one, two, three and four bytes: 600 scalar values, 1500 bytes.
std::string mixed_width_text(std::size_t repeats) {
  std::string text;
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
  auto parsed = canonical_json::parse(failed_closed_response(message));
  ASSERT_TRUE(parsed.has_value());
  const canonical_json::Value* written = parsed->pointer("/error/message");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->as_string(), mixed_width_text(125));
}

TEST(FailedClosedResponseTest, EscapesTheMessageInCanonicalForm) {
  EXPECT_EQ(failed_closed_response("bad \"x\"\n"),
            "{\"effects\":{\"createsRun\":false,\"externalActions\":false,\"opensHoldout\":false,"
            "\"publishes\":false,\"writesLedger\":false},\"error\":{\"code\":\"torvo_grid_slice_"
            "failed_closed\",\"message\":\"bad \\\"x\\\"\\n\"},\"ok\":false,\"schema\":"
            "\"vantrel.torvo_grid_slice_cli_response.v1\"}");
}

TEST(ReadRequestTest, StopsOneBytePastTheBound) {
  Pipe pipe;
  const std::size_t total = 300'000;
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
  feeder.join();
  EXPECT_EQ(left, total - (kMaxRequestBytes + 1));
}

TEST(ReadRequestTest, ReturnsTheBytesOfAnAcceptedInput) {
  Pipe pipe;
  std::string input = "{\"caf\xc3\xa9\":1}";
  ASSERT_TRUE(write_all(pipe.write, input));
  pipe.close_write();
  auto result = read_request(pipe.read);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, input);
}

TEST(ReadRequestTest, ClosedDescriptorReadsAsEmptyAndOtherErrorsAreReported) {
  Pipe pipe;
  int closed_fd = pipe.read;
  pipe.close_read();
  auto closed = read_request(closed_fd);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), kBoundMessage);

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
  std::thread drain([&] {
    char buffer[65536];
    for (ssize_t got; (got = ::read(pipe.read, buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(got));
  });
  std::string payload(1'000'000, 'x');
  EXPECT_TRUE(write_all(pipe.write, payload));
  pipe.close_write();
  drain.join();
  EXPECT_EQ(received, payload);

  Pipe broken;
  broken.close_read();
  EXPECT_FALSE(write_all(broken.write, "lost"));
}

}  // namespace
}  // namespace slice_runner
