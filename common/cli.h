// What the command-line tools share: option errors, exit statuses, --version.
#pragma once

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "seatcast_version.h"

// Exit statuses of the tools (sysexits.h numbers where one fits).
inline constexpr int kExitUsage = 64;  // a bad option or argument

// The usage line and every option, as --help gives them without the
// program's description.
inline std::string usageOf(const CLI::App& app) {
  const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
  if (!formatter)
    return app.help();
  return formatter->make_usage(&app, app.get_name()) + formatter->make_positionals(&app) +
         formatter->make_groups(&app, CLI::AppFormatMode::Normal);
}

// Handles what CLI::App::parse throws: --help and --version print and give
// 0; anything else is a usage error, named on standard error with the
// usage after it, giving 64.
inline int exitForParseError(const CLI::App& app, const CLI::ParseError& error) {
  if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
    // --help or --version: CLI11 prints the text itself.
    return app.exit(error);
  }
  std::cerr << app.get_name() << ": " << error.what() << "\n\n"
            << usageOf(app) << "Run with --help for more information.\n";
  return kExitUsage;
}

// Parses the command line into `app`'s options: nothing when the program
// goes on, else its exit status (as exitForParseError gives it).
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return exitForParseError(app, error);
  }
  return std::nullopt;
}

// What every tool has: --version, printing "NAME VERSION" (the project's
// version), and options only with dashes. CLI11 would take "/name" for an
// option on Windows, and with it every absolute path such as
// "/tmp/meeting.json".
inline void addCommonOptions(CLI::App& app) {
  app.set_version_flag("--version", app.get_name() + " " + SEATCAST_VERSION,
                       "Print the version and exit");
  app.allow_windows_style_options(false);
}
