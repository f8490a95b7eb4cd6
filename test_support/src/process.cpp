/*
 * Runs a program in a child process for tests, with each standard stream wired to a pipe, a device
 * or nothing, and judges the result. The parent opens all descriptors and builds the argument
 * array before the fork, so that the child only has to move descriptors into place and exec. The
 * parent then feeds and drains the pipes in one poll loop, and reaps the child once its pipes are
 * closed. One deadline, taken before the fork, serves both phases.
 */
#include "test_support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second call harmless and marks the stream as finished for the poll loop.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The parent's and the child's ends of one standard stream. Every
// descriptor is opened close-on-exec; the child's end is moved onto its
// standard descriptor after the fork.
struct Stream {
  int parent = -1;
  int child = -1;
  // Tells the child to close the descriptor, since child stays -1 here and dup2 would fail on it.
  bool closed_in_child = false;
  ~Stream() {
    close_fd(parent);
    close_fd(child);
  }
};

bool open_input(const RunOptions& options, Stream& s) {
  switch (options.in) {
    case Input::kClosed:
      s.closed_in_child = true;
      return true;
    case Input::kDevNull:
      s.child = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      return s.child >= 0;
    case Input::kText: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      s.child = fds[0];
      s.parent = fds[1];
      return true;
    }
  }
  return false;
}

bool open_output(Sink sink, Stream& s) {
  switch (sink) {
    case Sink::kDevNull:
      s.child = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      return s.child >= 0;
    case Sink::kDevFull:
      s.child = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      return s.child >= 0;
    case Sink::kCapture:
    case Sink::kClosedPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      s.child = fds[1];
      // With the read end closed before the fork, neither process holds a reader, so the child's
      // writes fail with EPIPE.
      if (sink == Sink::kClosedPipe) {
        ::close(fds[0]);
      } else {
        s.parent = fds[0];
      }
      return true;
    }
  }
  return false;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* path, char* const* argv, Stream* streams) {
  // An ignored signal stays ignored across exec, so the parent's SIG_IGN for SIGPIPE has to be
  // undone here.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  // dup2 leaves the copy without the close-on-exec flag, so it survives exec while the original
  // closes. Status 127 reports a failed dup2 or exec; the parent sees it as an ordinary exit.
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd].closed_in_child) {
      ::close(fd);
    } else if (streams[fd].child == fd) {
      ::fcntl(fd, F_SETFD, 0);  // already in place: only keep it across exec
    } else if (::dup2(streams[fd].child, fd) < 0) {
      ::_exit(127);
    }
  }
  ::execv(path, argv);
  ::_exit(127);
}

// Whole milliseconds, rounded down: 1500 us left gives 1, 400 us gives 0. The clamp matters
// because poll takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// A timed-out run does not count as exited, even if the child ended by itself just before the
// kill.
bool ProcessResult::exited() const { return started && !timed_out && WIFEXITED(status); }
int ProcessResult::exit_code() const { return exited() ? WEXITSTATUS(status) : -1; }
bool ProcessResult::signaled() const { return started && WIFSIGNALED(status); }

ProcessResult run_process(const std::string& path, const RunOptions& options) {
  // A child that stops reading must give EPIPE here, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  ProcessResult result;
  Stream streams[3];
  if (!open_input(options, streams[0]) || !open_output(options.out, streams[1]) ||
      !open_output(options.err, streams[2])) {
    ADD_FAILURE() << "cannot set up the standard streams of " << path;
    return result;
  }
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, so it must not grow or change from here on.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const auto deadline = Clock::now() + options.timeout;
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(path.c_str(), argv.data(), streams);
  // Must happen before draining: while the parent holds a write end, read never reports end of
  // file.
  for (Stream& s : streams) close_fd(s.child);
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork for " << path;
    return result;
  }
  result.started = true;

  std::string_view input = options.input;
  int& writer = streams[0].parent;
  // A blocking write could stall on a full pipe while the child itself waits for its output to be
  // drained. Empty input is closed at once, so the child sees end of file.
  if (writer >= 0) {
    ::fcntl(writer, F_SETFL, O_NONBLOCK);
    if (input.empty()) close_fd(writer);
  }
  std::string* sinks[2] = {&result.out, &result.err};
  while (writer >= 0 || streams[1].parent >= 0 || streams[2].parent >= 0) {
    // poll skips negative descriptors and sets their revents to 0, so closed streams need no
    // special case.
    pollfd fds[3] = {
        {writer, POLLOUT, 0}, {streams[1].parent, POLLIN, 0}, {streams[2].parent, POLLIN, 0}};
    const int ready = ::poll(fds, 3, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = true;
      break;
    }
    // Also entered on POLLERR, when the child has closed its stdin: write then fails with EPIPE
    // and the writer is closed.
    if (fds[0].revents != 0) {
      const ssize_t wrote = ::write(writer, input.data(), input.size());
      // A write may be partial: if 65536 of 1048576 bytes go in, the other 983040 wait for later
      // rounds.
      if (wrote > 0) input.remove_prefix(static_cast<std::size_t>(wrote));
      if ((wrote < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) close_fd(writer);
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as ready too, so read gets to return 0 and the stream is closed.
      if (fds[i + 1].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(streams[i + 1].parent, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(streams[i + 1].parent);
      }
    }
  }
  for (Stream& s : streams) close_fd(s.parent);

  // The streams are done; the exit itself is bounded too.
  while (!result.timed_out) {
    // Polled without blocking, because a child can close its outputs and still keep running.
    const pid_t done = ::waitpid(pid, &result.status, WNOHANG);
    if (done == pid) return result;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid failed for " << path;
      return result;
    }
    if (remaining_ms(deadline) == 0) {
      result.timed_out = true;
    } else {
      ::usleep(1000);
    }
  }
  ::kill(pid, SIGKILL);
  // After SIGKILL this wait may block; it reaps the child and stores the signal in status.
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  ADD_FAILURE() << path << " did not finish within " << options.timeout.count() << " ms";
  return result;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// EXPECT mismatches are recorded and checking goes on, so one run shows them all; an empty text is
// returned only where the later steps have nothing to work on.
std::string failed_closed_message(const ProcessResult& run) {
  EXPECT_FALSE(run.timed_out);
  EXPECT_TRUE(run.exited()) << "status " << run.status;
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_EQ(run.out, "");
  if (!run.err.ends_with('\n') || run.err.ends_with("\n\n")) {
    ADD_FAILURE() << "stderr does not end with exactly one line feed: " << run.err.substr(0, 300);
    return {};
  }
  // The line feed check above guarantees at least one byte, so the subtraction cannot wrap.
  const std::string_view body(run.err.data(), run.err.size() - 1);
  auto response = canonical_json::parse(body);
  if (!response) {
    ADD_FAILURE() << "stderr is not one JSON document: " << run.err.substr(0, 300);
    return {};
  }
  // Writing the parsed value back must reproduce the same bytes, so valid JSON in another layout
  // fails.
  EXPECT_EQ(canonical_json::to_text(*response), body) << "stderr is not canonical JSON";
  if (!response->is_object()) {
    ADD_FAILURE() << "stderr is not an object: " << body.substr(0, 300);
    return {};
  }
  // Exactly ok, schema, effects and error; an extra top-level member fails here.
  EXPECT_EQ(response->as_object().size(), 4u);
  const canonical_json::Value* ok = response->pointer("/ok");
  EXPECT_TRUE(ok && ok->is_bool() && !ok->as_bool());
  const canonical_json::Value* schema = response->pointer("/schema");
  EXPECT_TRUE(schema && schema->is_string() &&
              schema->as_string() == "vantrel.torvo_grid_slice_cli_response.v1");
  const canonical_json::Value* effects = response->pointer("/effects");
  EXPECT_TRUE(effects && *effects == canonical_json::zero_effects());
  const canonical_json::Value* code = response->pointer("/error/code");
  EXPECT_TRUE(code && code->is_string() && code->as_string() == "torvo_grid_slice_failed_closed");
  const canonical_json::Value* message = response->pointer("/error/message");
  if (message == nullptr || !message->is_string()) {
    ADD_FAILURE() << "no error message: " << body.substr(0, 300);
    return {};
  }
  return message->as_string();
}

}  // namespace test_support
