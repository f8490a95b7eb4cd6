// The floor of a process run: start, read standard input to its end, exit 0.
// time_executable.sh compares the slice runner with it.
#include <unistd.h>

#include <cerrno>

int main() {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return 0;
  }
}
