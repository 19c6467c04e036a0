// seatcast and seatcast-web as services of the system: on Windows, started
// by the Service Control Manager, installed and removed by the program
// itself (service_windows.cpp). On POSIX the packages' systemd units run
// them, and these only say so (service_posix.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "log_file.h"

// What the service manager knows a program by.
struct ServiceIdentity {
  std::string name;         // the service's name, and its log's: "seatcast"
  std::string displayName;  // what the Services console lists
  std::string description;
};

// Exit statuses of --install-service and --uninstall-service (sysexits.h
// numbers), beside 0 when done and 1 when the service manager refused for
// another reason (the message says which).
inline constexpr int kExitServiceMissing = 69;    // EX_UNAVAILABLE: nothing to remove
inline constexpr int kExitServiceExists = 73;     // EX_CANTCREAT: already installed
inline constexpr int kExitNotAdministrator = 77;  // EX_NOPERM
// Of a program whose --log file cannot be opened (EX_IOERR).
inline constexpr int kExitLogUnwritable = 74;

// Runs `program` (all of main after ProcessSetup) and returns its exit
// status. Started by Windows' service manager, the process runs it as the
// service `service`: START_PENDING until reportRunning(); the stop and
// shutdown controls end it as Ctrl+C ends a console's (EndRequest), and it
// ends STOPPED, with its exit status as the service's own exit code when
// not 0. Its log goes to defaultServiceLog() unless the options say
// otherwise, and so does what it would write to standard error (a bad
// option in its command line). Started any other way, this only calls
// program().
int runProgram(const ServiceIdentity& service, const std::function<int()>& program);

// The program serves, and its EndRequest waits: a service reports RUNNING
// and takes the stop and shutdown controls from here on. Elsewhere nothing.
void reportRunning();

// Whether runProgram() runs the program as a service.
bool runningAsService();

// Whether this system installs services with --install-service (Windows).
bool servicesInstallable();

// Where a service's log goes without --log: %ProgramData%\seatcast\NAME.log;
// empty where the process is no service.
std::filesystem::path defaultServiceLog();

// Installs this executable as `service`, to start at boot as the Local
// Service account with the command line's options except --install-service
// (checked by the caller as at a start), restarted after a failure; makes
// its log's default folder, which only that account, administrators and the
// system may use. `log` is where its log goes (empty: the default), to
// print. Prints what it did, or what stopped it with nothing left half done,
// and returns the exit status. POSIX: says that this is for Windows, 64.
int installService(const ServiceIdentity& service, const std::filesystem::path& log);

// Stops `service` if it runs, and removes it (its logs stay). Prints what it
// did or why it could not, and returns the exit status; POSIX as above.
int uninstallService(const ServiceIdentity& service);
