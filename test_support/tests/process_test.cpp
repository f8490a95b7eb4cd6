// The subprocess runner on small system programs: what goes in comes out,
// each sink does what it says, and a child that overstays is killed.
#include "test_support/process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <string>

namespace test_support {
namespace {

TEST(RunProcessTest, FeedsStdinAndCapturesBothOutputs) {
  // Larger than a pipe's buffer both ways: feeding and draining interleave.
  const std::string input(1 << 20, 'x');
  RunOptions options;
  options.input = input;
  const ProcessResult cat = run_process("/bin/cat", options);
  EXPECT_EQ(cat.exit_code(), 0);
  EXPECT_EQ(cat.out, input);
  EXPECT_EQ(cat.err, "");

  RunOptions missing;
  missing.args = {"/nonexistent/file"};
  missing.in = Input::kDevNull;
  const ProcessResult cat_missing = run_process("/bin/cat", missing);
  EXPECT_EQ(cat_missing.exit_code(), 1);
  EXPECT_EQ(cat_missing.out, "");
  EXPECT_NE(cat_missing.err.find("/nonexistent/file"), std::string::npos) << cat_missing.err;
}

TEST(RunProcessTest, ArgumentsReachTheProgramWithoutAShell) {
  RunOptions options;
  options.args = {"a b", "'c'", "$HOME;", "*"};
  options.in = Input::kDevNull;
  const ProcessResult echo = run_process("/bin/echo", options);
  EXPECT_EQ(echo.exit_code(), 0);
  EXPECT_EQ(echo.out, "a b 'c' $HOME; *\n");
}

TEST(RunProcessTest, SinksAndInputsAreWhatTheyName) {
  RunOptions full;
  full.args = {"text"};
  full.out = Sink::kDevFull;
  const ProcessResult to_full = run_process("/bin/echo", full);
  EXPECT_TRUE(to_full.exited());
  EXPECT_NE(to_full.exit_code(), 0);
  EXPECT_NE(to_full.err, "");

  // The child starts with SIGPIPE at its default action.
  const std::string input(1 << 20, 'x');
  RunOptions closed;
  closed.input = input;
  closed.out = Sink::kClosedPipe;
  const ProcessResult to_closed = run_process("/bin/cat", closed);
  EXPECT_TRUE(to_closed.signaled());
  EXPECT_EQ(WTERMSIG(to_closed.status), SIGPIPE);

  RunOptions no_stdin;
  no_stdin.in = Input::kClosed;
  const ProcessResult without = run_process("/bin/cat", no_stdin);
  EXPECT_NE(without.exit_code(), 0);
  EXPECT_NE(without.err, "");
}

TEST(RunProcessTest, AChildThatOverstaysIsKilled) {
  // The failure the runner reports is expected; the macro needs statics.
  static RunOptions options;
  options.args = {"30"};
  options.in = Input::kDevNull;
  options.out = Sink::kDevNull;
  options.timeout = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  static ProcessResult sleep;
  EXPECT_NONFATAL_FAILURE(sleep = run_process("/bin/sleep", options), "did not finish within");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(sleep.timed_out);
  EXPECT_TRUE(sleep.signaled());
  EXPECT_EQ(WTERMSIG(sleep.status), SIGKILL);
  EXPECT_EQ(sleep.exit_code(), -1);
}

}  // namespace
}  // namespace test_support
