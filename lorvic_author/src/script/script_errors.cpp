/*
 * Finds the script line that an engine parse error speaks of and builds the text shown for it. The
 * line is worked out from the wording of the message: the script is split again into statement
 * lines tagged with their sections, and each known wording picks a test that the first fitting
 * line must pass. Wordings are tried from top to bottom, and the first that applies decides the
 * answer. A message that fits no wording, or no line, gives an error text with the path but no
 * line number.
 */
#include "lorvic_author/script_errors.h"

#include <cstddef>
#include <vector>

namespace lorvic_author {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, so the bytes of UTF-8 characters pass through untouched and the
// length stays the same.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One statement line of the script with the section it belongs to.
struct ScriptLine {
  std::size_t number = 0;
  std::string_view text;  // trimmed
  std::string section;    // lower-cased; empty before the first header
};

// Blank and comment lines are left out of the result but still counted, so the numbers match an
// editor's, starting at 1. The text fields are views into `script`, which must outlive the result.
std::vector<ScriptLine> statement_lines(std::string_view script) {
  std::vector<ScriptLine> out;
  std::string section;
  std::size_t start = 0;
  std::size_t number = 0;
  // The `<=` lets the last piece through when the script has no final line break. With one, the
  // last piece is empty and is dropped below.
  while (start <= script.size()) {
    std::size_t end = script.find('\n', start);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view line = trim(script.substr(start, end - start));
    ++number;
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // A strategy line with a quoted name may end in ":" without being a header. Taken as one, it
    // would put the lines after it in a wrong section.
    const bool name_line = line.starts_with("strategy ") &&
                           line.find('"') != std::string_view::npos &&
                           line.find('"', line.find('"') + 1) != std::string_view::npos;
    if (!name_line && !line.starts_with("signal_exit:") && line.back() == ':') {
      section = lower(trim(line.substr(0, line.size() - 1)));
      // The "header:" prefix keeps a header from passing tests for its own section: `entry:` is
      // stored as "header:entry", which only the grouping errors look for.
      out.push_back({number, line, "header:" + section});
      continue;
    }
    out.push_back({number, line, section});
  }
  return out;
}

// The text between `before` and `after` in `message`.
std::optional<std::string_view> between(std::string_view message, std::string_view before,
                                        std::string_view after) {
  if (!message.starts_with(before)) return std::nullopt;
  // The last occurrence of `after` is taken, so quoted script text that happens to hold the same
  // words stays whole. For "param fast missing min" the end is at 10 and the result is "fast". An
  // end inside `before` is refused.
  const std::size_t end = message.rfind(after);
  if (end == std::string_view::npos || end < before.size()) return std::nullopt;
  return message.substr(before.size(), end - before.size());
}

// True when `line` is "{key}:" or "{key} :" followed by anything.
bool has_key(std::string_view line, std::string_view key) {
  // With the key "fast", "fast : min=1" leaves ": min=1" and matches, while "faster: min=1" leaves
  // "er: min=1" and does not.
  if (!line.starts_with(key)) return false;
  const std::string_view rest = trim(line.substr(key.size()));
  return rest.starts_with(':');
}

bool holds_word(std::string_view line, std::string_view word) {
  // Looks past hits inside longer words: for "len" in "length > len" the first hit is followed by
  // "g" and rejected, the second is accepted.
  for (std::size_t at = line.find(word); at != std::string_view::npos;
       at = line.find(word, at + 1)) {
    const bool left = at == 0 || !is_word_char(line[at - 1]);
    const std::size_t end = at + word.size();
    const bool right = end == line.size() || !is_word_char(line[end]);
    if (left && right) return true;
  }
  return false;
}

bool is_condition_section(std::string_view section) {
  return section == "entry" || section == "short_entry" || section == "short" ||
         section == "exit" || section == "short_exit";
}

// The line must start with "signal_exit:", as signal_line checks first; substr throws on a line
// shorter than that prefix.
bool signal_value_ok(std::string_view line) {
  const std::string_view value = trim(line.substr(std::string_view("signal_exit:").size()));
  return value == "on" || value == "off" || value == "on_entry_failure";
}

}  // namespace

std::optional<std::size_t> locate_parse_error(std::string_view script,
                                              const lorvic::EngineError& error) {
  if (error.kind() != lorvic::EngineError::Kind::kParse) return std::nullopt;
  const std::string_view message = error.text();
  const std::vector<ScriptLine> lines = statement_lines(script);
  // Tests the lines in script order and stops at the first hit, which is what lets a test count
  // its earlier calls.
  auto first = [&](auto&& match) -> std::optional<std::size_t> {
    for (const ScriptLine& l : lines)
      if (match(l)) return l.number;
    return std::nullopt;
  };
  auto signal_line = [](const ScriptLine& l) { return l.text.starts_with("signal_exit:"); };

  if (message == "signal_exit requires the exit section") {
    return first([&](const ScriptLine& l) { return signal_line(l) && l.section != "exit"; });
  }
  if (message == "signal_exit may be declared only once") {
    int seen = 0;
    // The counter stands last in the condition, so it rises only for signal_exit lines in the exit
    // section. The second of them is the repeated declaration.
    return first(
        [&](const ScriptLine& l) { return signal_line(l) && l.section == "exit" && ++seen == 2; });
  }
  if (message == "signal_exit accepts on, off or on_entry_failure") {
    return first([&](const ScriptLine& l) {
      return signal_line(l) && l.section == "exit" && !signal_value_ok(l.text);
    });
  }
  if (message.starts_with("signal_exit: on_entry_failure cannot be combined")) {
    return first([&](const ScriptLine& l) {
      return signal_line(l) && l.text.find("on_entry_failure") != std::string_view::npos;
    });
  }
  // The 8 is the length of "invalid ". In "invalid size: abc" the colon is at 12, so the name is
  // "size" and the value "abc", and the line needs both that key and that value.
  if (message.starts_with("invalid ")) {
    const std::size_t colon = message.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = message.substr(8, colon - 8);
    const std::string_view value = message.substr(colon + 2);
    return first([&](const ScriptLine& l) {
      return has_key(l.text, name) && l.text.find(value) != std::string_view::npos;
    });
  }
  if (auto line = between(message, "exit continuation `", "` needs a preceding condition: line")) {
    return first([&](const ScriptLine& l) { return l.section == "exit" && l.text == *line; });
  }
  if (auto line =
          between(message, "short_exit continuation `", "` needs a preceding condition: line")) {
    return first([&](const ScriptLine& l) { return l.section == "short_exit" && l.text == *line; });
  }
  for (std::string_view tail : {" missing min", " missing max"}) {
    if (auto name = between(message, "param ", tail)) {
      return first(
          [&](const ScriptLine& l) { return l.section == "params" && has_key(l.text, *name); });
    }
  }
  if (auto name = between(message, "unknown parameter '", "' in condition '")) {
    return first([&](const ScriptLine& l) {
      return is_condition_section(l.section) && holds_word(l.text, *name);
    });
  }
  // Grouping failures name their section: point at its header.
  for (std::string_view section : {"entry", "short_entry", "exit", "short_exit"}) {
    const std::string prefix = std::string(section) + ": ";
    if (!message.starts_with(prefix)) continue;
    return first([&](const ScriptLine& l) {
      return l.section == "header:" + std::string(section) ||
             (section == "short_entry" && l.section == "header:short");
    });
  }
  return std::nullopt;
}

std::string script_error_text(std::string_view path, std::string_view script,
                              const lorvic::EngineError& error) {
  std::string out(path);
  if (const auto line = locate_parse_error(script, error)) out += ":" + std::to_string(*line);
  out += ": ";
  out += error.to_string();
  return out;
}

}  // namespace lorvic_author
