// What the long-running programs (seatcast, seatcast-web) share on their
// command lines: where the log goes (--log, --log-max-bytes, --log-keep) and,
// on Windows, the service (--install-service, --uninstall-service).
#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli.h"
#include "files.h"
#include "log_file.h"
#include "platform.h"
#include "service.h"

struct ServeOptions {
  std::string log;  // empty: standard output (a service: its default file)
  std::uint64_t logMaxBytes = kLogFileBytes;
  unsigned logKeep = kLogFilesKept;
  bool install = false;
  bool uninstall = false;
};

// Adds the options to `app`, after all of the program's own, which
// --uninstall-service excludes. With --install-service, each of `paths`
// (and --log) that is given must be a full path, since a service starts in
// the system's folder. --log-max-bytes and --log-keep go with --log, or with
// a service, whose default log they then set.
inline void addServeOptions(CLI::App& app, ServeOptions& serve,
                            std::vector<CLI::Option*> paths = {}) {
  paths.push_back(app.add_option("--log", serve.log,
                                 "Write the log to FILE instead of standard output, rotated at "
                                 "--log-max-bytes (a Windows service's default: "
                                 "%ProgramData%\\seatcast\\" +
                                     app.get_name() + ".log)")
                      ->type_name("FILE"));
  CLI::Option* maxBytes =
      app.add_option("--log-max-bytes", serve.logMaxBytes,
                     "Size at which the log file is renamed NAME.1.EXT (the older ones moving up "
                     "one) and a new one starts")
          ->check(CLI::Range(kLogFileLeastBytes, std::uint64_t{1} << 40))
          ->type_name("BYTES")
          ->capture_default_str();
  CLI::Option* keep = app.add_option("--log-keep", serve.logKeep,
                                     "How many earlier log files to keep (0: none; the log "
                                     "starts over)")
                          ->check(CLI::Range(0u, kLogFilesMost))
                          ->type_name("N")
                          ->capture_default_str();
  // Hidden where there is nothing to install (they say so when given).
  const std::string group = servicesInstallable() ? "Windows service" : "";
  app.add_flag("--install-service", serve.install,
               "Install " + app.get_name() +
                   " as a Windows service, started at boot as Local Service with the other "
                   "options given, then exit (as an administrator)")
      ->group(group);
  CLI::Option* uninstall = app.add_flag("--uninstall-service", serve.uninstall,
                                        "Stop and remove the Windows service " + app.get_name() +
                                            ", then exit (as an administrator)")
                               ->group(group);
  app.final_callback([&app, &serve, uninstall, maxBytes, keep, paths] {
    if (serve.uninstall) {
      for (const CLI::Option* option : app.get_options()) {
        if (option != uninstall && option->count() > 0)
          throw CLI::ValidationError("--uninstall-service takes no other option, but got " +
                                     option->get_name());
      }
    }
    if (serve.log.empty() && !serve.install && !runningAsService()) {
      for (const CLI::Option* option : {maxBytes, keep}) {
        if (option->count() > 0)
          throw CLI::ValidationError(option->get_name() + " goes with --log");
      }
    }
    if (serve.install && servicesInstallable()) {
      for (const CLI::Option* option : paths) {
        for (const std::string& given : option->results()) {
          if (!std::filesystem::path(given).is_absolute())
            throw CLI::ValidationError(option->get_name(),
                                       "'" + given +
                                           "' is not a full path, which a service needs (it "
                                           "starts in the system's folder)");
        }
      }
    }
  });
}

// Does what the options ask beyond the program's run: installs or removes
// the service (the exit status then), or sends the log to its file (74,
// with the reason on standard error, when it cannot be opened; checked the
// same way for a service being installed). Nothing when the program goes
// on.
inline std::optional<int> applyServeOptions(const ServiceIdentity& service,
                                            const ServeOptions& serve) {
  const std::filesystem::path log =
      serve.log.empty() ? defaultServiceLog() : std::filesystem::path(serve.log);
  if (serve.install && servicesInstallable() && !serve.log.empty()) {
    // Opened as at a start, but not made: the install leaves nothing when
    // it refuses. A folder that the service's account may not write to
    // still fails its start.
    std::error_code error;
    if (!std::filesystem::is_directory(log.parent_path(), error)) {
      std::cerr << service.name << ": --log: open " << pathText(log) << ": "
                << errorText(error ? error
                                   : std::make_error_code(std::errc::no_such_file_or_directory))
                << "\n";
      return kExitLogUnwritable;
    }
    if (std::filesystem::exists(log, error)) {
      if (Result<AppendFile> file = AppendFile::open(log); !file) {
        std::cerr << service.name << ": --log: " << describe(file.error()) << "\n";
        return kExitLogUnwritable;
      }
    }
  }
  if (serve.install)
    return installService(service, log);
  if (serve.uninstall)
    return uninstallService(service);
  if (log.empty())
    return std::nullopt;
  if (std::optional<Error> error = logToFile({log, serve.logMaxBytes, serve.logKeep})) {
    std::cerr << service.name << ": --log: " << describe(*error) << "\n";
    return kExitLogUnwritable;
  }
  return std::nullopt;
}
