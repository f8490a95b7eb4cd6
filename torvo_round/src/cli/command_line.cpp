#include "torvo_round/command_line.h"

#include <unistd.h>

#include <optional>

#include "slice_runner/shell.h"

namespace torvo_round {

namespace {

// Thrown by -h/--help as it is read, so that later arguments are not looked at.
struct HelpAsked {};

std::optional<std::string> first_unknown(const CLI::App& app) {
  // CLI11 keeps the "--" that ends the options among the extras.
  for (const std::string& arg : app.remaining()) {
    if (arg != "--") return arg;
  }
  return std::nullopt;
}

}  // namespace

void refuse_earlier_unknown(const CLI::App& app) {
  if (const auto unknown = first_unknown(app)) throw UsageError{"unknown option " + *unknown};
}

std::expected<CommandLine, std::string> read_command_line(CLI::App& app, int argc, char** argv) {
  // Unknown options are collected, not refused at once, so that their place
  // among the other problems decides which is reported.
  app.allow_extras();
  app.set_help_flag();
  app.add_flag_callback("-h,--help",
                        [&app] {
                          refuse_earlier_unknown(app);
                          throw HelpAsked{};
                        })
      ->trigger_on_parse();
  try {
    app.parse(argc, argv);
    refuse_earlier_unknown(app);
  } catch (const HelpAsked&) {
    return CommandLine::kHelp;
  } catch (const UsageError& error) {
    return std::unexpected(error.problem);
  } catch (const CLI::ArgumentMismatch& error) {
    // An option without its value ("--format" last): an unknown option
    // before it comes first.
    if (const auto unknown = first_unknown(app))
      return std::unexpected("unknown option " + *unknown);
    std::string name = error.what();
    name = name.substr(0, name.find(':'));
    return std::unexpected(name + " needs a value");
  } catch (const CLI::ParseError& error) {
    return std::unexpected(std::string(error.what()));
  }
  return CommandLine::kRun;
}

int report_usage_error(const CLI::App& app, std::string_view usage, std::string_view problem) {
  const std::string text = app.get_name() + ": " + std::string(problem) + "\n" + std::string(usage);
  (void)slice_runner::write_all(STDERR_FILENO, text);
  return 2;
}

std::optional<int> handle_command_line(CLI::App& app, int argc, char** argv,
                                       std::string_view usage) {
  const auto read = read_command_line(app, argc, argv);
  if (!read) return report_usage_error(app, usage, read.error());
  if (*read == CommandLine::kHelp) {
    (void)slice_runner::write_all(STDOUT_FILENO, usage);
    return 0;
  }
  return std::nullopt;
}

}  // namespace torvo_round
