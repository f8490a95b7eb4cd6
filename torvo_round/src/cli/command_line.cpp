#include "torvo_round/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "slice_runner/shell.h"

namespace torvo_round {

namespace {

// Thrown by -h/--help as it is read, so that later arguments are not looked at.
struct HelpAsked {};

// An unknown option is put before CLI11 as a stand-in long option that
// CLI11 surely reads as unknown: this prefix and the argument's bytes in hex.
constexpr std::string_view kStandIn = "--unknown-option-";

std::string stand_in(std::string_view arg) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kStandIn);
  for (const char c : arg) {
    name.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    name.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  return name;
}

// The argument a stand-in was made from; any other argument as it is.
std::string original(const std::string& arg) {
  if (!arg.starts_with(kStandIn)) return arg;
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string text;
  for (std::size_t i = kStandIn.size(); i + 1 < arg.size(); i += 2)
    text.push_back(static_cast<char>(digit(arg[i]) << 4 | digit(arg[i + 1])));
  return text;
}

std::optional<std::string> first_unknown(const CLI::App& app) {
  // CLI11 keeps the "--" that ends the options among the extras.
  for (const std::string& arg : app.remaining()) {
    if (arg != "--") return original(arg);
  }
  return std::nullopt;
}

// The option of `app` spelt exactly `spelling` ("-h", "--format"), if any.
const CLI::Option* option_named(const CLI::App& app, std::string_view spelling) {
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames())
      if (spelling == "--" + name) return option;
    for (const std::string& name : option->get_snames())
      if (spelling == "-" + name) return option;
  }
  return nullptr;
}

bool takes_value(const CLI::Option* option) { return option->get_items_expected_min() > 0; }

// The arguments as CLI11 is to read them, in its reversed order. CLI11 reads
// some arguments the tools have always refused as unknown options in its
// own ways: a flag with a value (--replay=1), grouped short flags (-hx),
// dash words that name no option (-5, ---x); and it takes the next argument
// for an empty attached value (--format=). So before "--", an argument that
// starts with "-" (and is not "-") must be one of the app's option names, or
// a long one taking a value with "=" and its value; any other goes in as a
// stand-in unknown option, reported by its own text.
std::vector<std::string> prepared_arguments(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> args;
  bool options_done = false;
  bool value_next = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || value_next || arg == "-" || !arg.starts_with("-")) {
      value_next = false;
      args.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
      args.push_back(arg);
    } else if (const CLI::Option* option = option_named(app, arg)) {
      value_next = takes_value(option);
      args.push_back(arg);
    } else if (const std::size_t equals = arg.find('=');
               arg.starts_with("--") && equals != std::string::npos &&
               option_named(app, std::string_view(arg).substr(0, equals)) != nullptr &&
               takes_value(option_named(app, std::string_view(arg).substr(0, equals)))) {
      args.push_back(arg.substr(0, equals));
      args.push_back(arg.substr(equals + 1));
    } else {
      args.push_back(stand_in(arg));
    }
  }
  std::reverse(args.begin(), args.end());
  return args;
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
    std::vector<std::string> args = prepared_arguments(app, argc, argv);
    app.parse(args);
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
