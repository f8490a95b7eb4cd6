/*
 * Writes a message on one line, holding back each run of blanks until another character follows,
 * so both ends come out trimmed.
 */
#include "usage_error.h"

namespace lorvic_cli {

std::string usage_error_line(std::string_view message) {
  std::string out;
  bool blank = false;
  for (const char c : message) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  out += " (see lorvic --help)";
  return out;
}

}  // namespace lorvic_cli
