// vantrel-torvo-grid-slice-v1: runs one slice request from stdin and writes
// its response to stdout, or the failed-closed response to stderr.
#include <unistd.h>

#include <csignal>
#include <string>

#include "slice_runner/pipeline.h"
#include "slice_runner/shell.h"

int main() {
  // A closed output pipe must surface as a failed write, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  auto outcome = slice_runner::run();
  if (outcome) return 0;
  std::string text = slice_runner::failed_closed_response(outcome.error());
  text.push_back('\n');
  // Exit status 1 either way; there is nowhere left to report a stderr failure.
  (void)slice_runner::write_all(STDERR_FILENO, text);
  return 1;
}
