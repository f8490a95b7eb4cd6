// Support for the tests that run a built program as a subprocess: one
// runner with explicit sinks for the child's standard streams and a time
// bound, one file reader, and the check of a failed-closed response. Used
// by test executables only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Where the child's stdin comes from.
enum class Input {
  kText,     // a pipe fed with RunOptions::input, closed at its end
  kDevNull,  // /dev/null
  kClosed,   // no descriptor 0 at all
};

// Where the child's stdout or stderr goes.
enum class Sink {
  kCapture,     // a pipe drained into ProcessResult::out / err
  kDevNull,     // /dev/null
  kDevFull,     // /dev/full: every write fails with ENOSPC
  kClosedPipe,  // a pipe without a reader: writes fail with EPIPE
};

struct RunOptions {
  std::vector<std::string> args;  // after argv[0], the program's path
  Input in = Input::kText;
  std::string_view input;  // for Input::kText; must outlive the run
  Sink out = Sink::kCapture;
  Sink err = Sink::kCapture;
  // The whole run, from start to exit; the child is killed (SIGKILL) when
  // it takes longer.
  std::chrono::milliseconds timeout{60'000};
};

struct ProcessResult {
  bool started = false;
  bool timed_out = false;
  int status = 0;  // as waitpid fills it in
  std::string out;
  std::string err;

  bool exited() const;
  // The exit status, or -1 when the child did not exit normally.
  int exit_code() const;
  bool signaled() const;
};

// Runs the program at `path` (no shell: the arguments go to it as they are)
// and waits for it within the options' time bound. The child starts with
// SIGPIPE at its default action, as from a shell. Feeding stdin and draining
// the outputs share one poll loop, so neither blocks the other.
[[nodiscard]] ProcessResult run_process(const std::string& path, const RunOptions& options = {});

// The bytes of the file at `path`; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Checks what every failed-closed run shares (exit status 1 within the time
// bound, nothing on stdout, stderr one canonical JSON document and one line
// feed, with "ok" false, the response schema, zero effects and the
// failed-closed error code) and returns its error message; a test failure
// and an empty text when any part is missing.
[[nodiscard]] std::string failed_closed_message(const ProcessResult& run);

}  // namespace test_support
