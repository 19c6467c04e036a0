// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "files.h"
#include "log.h"
#include "log_file.h"
#include "platform.h"
#include "platform_windows.h"
#include "service.h"

namespace {

// How long the manager is told to wait for the service to listen, and to
// stop: the stop writes the log's last lines (3 s at the most) and, for
// seatcast-web, closes every browser (1 s).
constexpr DWORD kStartWaitMs = 10000;
constexpr DWORD kStopWaitMs = 10000;
// How long --uninstall-service waits for a running service to stop.
constexpr DWORD kUninstallStopMs = 30000;
// The recovery actions: restarts, the first two after 10 s, later ones
// after a minute, the count of failures starting over after a day without
// one (as Restart=on-failure with a pause, on Linux).
constexpr DWORD kRestartDelayMs = 10000;
constexpr DWORD kLaterRestartDelayMs = 60000;
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;
// The account: no password, no privileges beyond a user's, no network
// identity of its own.
constexpr const wchar_t* kAccount = L"NT AUTHORITY\\LocalService";
// Its log folder's rights: the system and administrators in full, Local
// Service to read, write and remove (the Modify right); nothing inherited
// from %ProgramData%, where every user may read, and an owner no user can
// be.
constexpr const wchar_t* kLogFolderRights =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)";

std::wstring wide(std::string_view text) {
  if (text.empty())
    return {};
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

std::string narrow(std::wstring_view text) {
  return pathText(std::filesystem::path(text));
}

std::error_code lastError() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::filesystem::path programData() {
  wchar_t* folder = nullptr;
  std::filesystem::path path;
  if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK)
    path = folder;
  ::CoTaskMemFree(folder);
  return path;
}

std::filesystem::path logFolder() {
  const std::filesystem::path data = programData();
  return data.empty() ? data : data / L"seatcast";
}

std::filesystem::path logFileOf(const ServiceIdentity& service) {
  const std::filesystem::path folder = logFolder();
  return folder.empty() ? folder : folder / wide(service.name + ".log");
}

// --- Running as a service ------------------------------------------------

// The one service this process runs, set before the dispatcher starts.
struct Running {
  std::wstring name;
  ServiceIdentity identity;
  const std::function<int()>* program = nullptr;
  int status = 0;  // the program's exit status, once it returned
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex lock;  // the status is reported from two threads
  DWORD checkPoint = 0;
  bool stopped = false;  // STOPPED reported: nothing more may be
};

Running& running() {
  static Running instance;
  return instance;
}

std::atomic<bool> asService{false};

// Reports `state` to the manager; `exitStatus` is the program's, for
// STOPPED. Nothing once STOPPED went out, after which the manager may end
// the process at any moment.
void report(DWORD state, DWORD waitHint = 0, int exitStatus = 0) {
  Running& service = running();
  std::lock_guard guard(service.lock);
  if (service.stopped)
    return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // A status of the program's own shows in `sc query` as SERVICE_EXIT_CODE.
  status.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? ++service.checkPoint : 0;
  status.dwWaitHint = pending ? waitHint : 0;
  service.stopped = state == SERVICE_STOPPED;
  ::SetServiceStatus(service.handle, &status);
}

// The stop, as a console's Ctrl+C: the program stops and returns, and
// serviceMain reports STOPPED; or its last lines are written, and the
// process ends here, with nothing more run in it.
void end() {
  if (askToEnd() == EndAsked::Ended) {
    report(SERVICE_STOPPED);
    ::TerminateProcess(::GetCurrentProcess(), 0);
  }
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING, kStopWaitMs);
      // On a thread of its own: the manager waits for this answer, which a
      // process ended first would never give (`sc stop` would fail).
      try {
        std::thread(end).detach();
      } catch (const std::system_error&) {
        end();
      }
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// What the program writes to standard error, which a service has not (a
// bad option in its stored command line), goes to its log, a line at a
// time.
class LinesToLog : public std::streambuf {
 public:
  ~LinesToLog() override {
    if (!pending_.empty())
      logLine(pending_);
  }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof())
      return 0;
    if (c == '\n') {
      logLine(pending_);
      pending_.clear();
    } else {
      pending_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i)
      overflow(static_cast<unsigned char>(text[i]));
    return count;
  }

 private:
  std::string pending_;
};

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Running& service = running();
  service.handle = ::RegisterServiceCtrlHandlerExW(service.name.c_str(), onControl, nullptr);
  if (service.handle == nullptr) {
    service.status = 1;
    return;
  }
  asService = true;
  becomeService();
  report(SERVICE_START_PENDING, kStartWaitMs);
  // The default log takes what comes before the options are read (a bad
  // one); made only if something is written to it before --log replaces it.
  static_cast<void>(logToFile({logFileOf(service.identity)}, false));
  {
    LinesToLog errors;
    std::streambuf* const standardError = std::cerr.rdbuf(&errors);
    service.status = (*service.program)();
    std::cerr.rdbuf(standardError);
  }
  report(SERVICE_STOPPED, 0, service.status);
}

// Whether the parent process is the service manager, which starts every
// service: only then is the dispatcher asked, since on a console it fails
// only after a while (a second under Wine), which a console's start should
// not wait. A parent merely named so is no harm: the dispatcher then fails
// and the program runs as from a console.
bool startedByServiceManager() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return false;
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    processes.push_back(entry);
  }
  ::CloseHandle(snapshot);
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  for (const PROCESSENTRY32W& process : processes) {
    if (process.th32ProcessID == self)
      parent = process.th32ParentProcessID;
  }
  for (const PROCESSENTRY32W& process : processes) {
    if (parent != 0 && process.th32ProcessID == parent)
      return ::_wcsicmp(process.szExeFile, L"services.exe") == 0;
  }
  return false;
}

// --- Installing and removing ----------------------------------------------

// `argument` quoted so that the C runtime's parsing of the command line
// gives it back as it is (backslashes doubled only before a quote).
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring out = L"\"";
  for (auto at = argument.begin();; ++at) {
    std::size_t backslashes = 0;
    for (; at != argument.end() && *at == L'\\'; ++at)
      ++backslashes;
    if (at == argument.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*at == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*at);
  }
  out.push_back(L'"');
  return out;
}

// The service's command line: this executable, always quoted (a path with
// a blank unquoted would let C:\Program.exe run instead), with this
// process's arguments but --install-service, as the system split them.
std::wstring serviceCommandLine() {
  std::wstring executable(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, executable.data(), static_cast<DWORD>(executable.size()));
    if (length < executable.size()) {
      executable.resize(length);
      break;
    }
    executable.resize(executable.size() * 2);
  }
  std::wstring line = L"\"" + executable + L"\"";
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; arguments != nullptr && i < count; ++i) {
    const std::wstring_view argument = arguments[i];
    if (argument == L"--install-service")
      continue;
    line += L" " + quoted(arguments[i]);
  }
  ::LocalFree(arguments);
  return line;
}

void say(const ServiceIdentity& service, const std::string& text) {
  std::cerr << service.name << ": " << text << "\n";
}

int refusedAsNotAdministrator(const ServiceIdentity& service, const char* option) {
  say(service, std::string(option) +
                   " needs an administrator: run it from a command prompt opened with \"Run as "
                   "administrator\"");
  return kExitNotAdministrator;
}

int failed(const ServiceIdentity& service, const std::string& what, DWORD why) {
  say(service, what + ": " + errorText({static_cast<int>(why), std::system_category()}));
  return 1;
}

// Makes (or takes over) the log folder with the rights only the service,
// administrators and the system have; `made` tells whether it was made
// here.
std::optional<Error> makeLogFolder(const std::filesystem::path& folder, bool& made) {
  made = ::CreateDirectoryW(folder.c_str(), nullptr) != 0;
  if (!made && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return Error{"mkdir " + pathText(folder), lastError()};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogFolderRights, SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return Error{"the log folder's rights", lastError()};
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL rights = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &rights, &defaulted);
  ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  // A folder someone made before keeps no rights of theirs: owner and
  // rights are set anew, and the files in it inherit them.
  std::wstring name = folder.wstring();
  const DWORD set = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner, nullptr, rights, nullptr);
  ::LocalFree(descriptor);
  if (set != ERROR_SUCCESS)
    return Error{"set the rights of " + pathText(folder),
                 {static_cast<int>(set), std::system_category()}};
  return std::nullopt;
}

// The description, the recovery actions, the log folder: what
// CreateServiceW does not set. The step that failed, with why, otherwise.
std::optional<std::pair<std::string, DWORD>> configure(SC_HANDLE created,
                                                       const ServiceIdentity& service,
                                                       bool& madeFolder) {
  std::wstring description = wide(service.description);
  SERVICE_DESCRIPTIONW text{description.data()};
  if (!::ChangeServiceConfig2W(created, SERVICE_CONFIG_DESCRIPTION, &text))
    return std::pair("set its description", ::GetLastError());
  SC_ACTION actions[] = {{SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_RESTART, kLaterRestartDelayMs}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  // (Restarts need the handle's SERVICE_START right.)
  if (!::ChangeServiceConfig2W(created, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    return std::pair("set its recovery actions", ::GetLastError());
  // Also when it ends STOPPED with an exit code of its own (the port
  // taken), not only when the process dies.
  SERVICE_FAILURE_ACTIONS_FLAG always{TRUE};
  if (!::ChangeServiceConfig2W(created, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &always)) {
    if (::GetLastError() != ERROR_INVALID_LEVEL)
      return std::pair("set its recovery after a failure exit", ::GetLastError());
    // Every Windows since Vista knows the setting; Wine's service manager
    // keeps no recovery actions at all.
    std::cout << "⚠️ This service manager keeps no recovery actions: " << service.name
              << " will not be restarted after a failure\n";
  }
  const std::filesystem::path folder = logFolder();
  if (folder.empty())
    return std::pair("find %ProgramData%", static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  if (std::optional<Error> error = makeLogFolder(folder, madeFolder))
    return std::pair(error->operation, static_cast<DWORD>(error->code.value()));
  return std::nullopt;
}

}  // namespace

int runProgram(const ServiceIdentity& service, const std::function<int()>& program) {
  if (!startedByServiceManager())
    return program();
  Running& state = running();
  state.name = wide(service.name);
  state.identity = service;
  state.program = &program;
  SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), serviceMain}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table))
    return state.status;
  return program();  // not started by the manager after all
}

void reportRunning() {
  if (asService)
    report(SERVICE_RUNNING);
}

bool runningAsService() {
  return asService;
}

bool servicesInstallable() {
  return true;
}

std::filesystem::path defaultServiceLog() {
  return asService ? logFileOf(running().identity) : std::filesystem::path();
}

int installService(const ServiceIdentity& service, const std::filesystem::path& log) {
  const ScHandle manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    if (::GetLastError() == ERROR_ACCESS_DENIED)
      return refusedAsNotAdministrator(service, "--install-service");
    return failed(service, "cannot reach the service manager", ::GetLastError());
  }
  const std::wstring name = wide(service.name);
  const std::wstring commandLine = serviceCommandLine();
  const ScHandle created(::CreateServiceW(
      manager.get(), name.c_str(), wide(service.displayName).c_str(),
      SERVICE_CHANGE_CONFIG | SERVICE_START | DELETE, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
      SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr, nullptr, kAccount, L""));
  if (!created) {
    switch (const DWORD why = ::GetLastError()) {
      case ERROR_SERVICE_EXISTS:
      case ERROR_DUPLICATE_SERVICE_NAME:
        say(service, "the service " + service.name + " is installed already (" + service.name +
                         " --uninstall-service removes it)");
        return kExitServiceExists;
      case ERROR_SERVICE_MARKED_FOR_DELETE:
        say(service, "the service " + service.name +
                         " is still being removed: close the Services console and any other "
                         "program that looks at it, then try again");
        return kExitServiceExists;
      case ERROR_ACCESS_DENIED:
        return refusedAsNotAdministrator(service, "--install-service");
      default:
        return failed(service, "cannot install the service " + service.name, why);
    }
  }
  bool madeFolder = false;
  if (const auto step = configure(created.get(), service, madeFolder)) {
    // Nothing half done: the service goes again, and a folder made here.
    ::DeleteService(created.get());
    if (madeFolder)
      ::RemoveDirectoryW(logFolder().c_str());
    return failed(service, "cannot install the service " + service.name + ": " + step->first,
                  step->second);
  }
  std::cout << "Installed the service " << service.name
            << ": it starts at boot as Local Service, and again 10 s after a failure, as\n  "
            << narrow(commandLine) << "\nStart it now with: sc start " << service.name
            << "\nIts log: " << pathText(log.empty() ? logFileOf(service) : log) << "\n";
  return 0;
}

int uninstallService(const ServiceIdentity& service) {
  const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager)
    return failed(service, "cannot reach the service manager", ::GetLastError());
  const ScHandle installed(::OpenServiceW(manager.get(), wide(service.name).c_str(),
                                          SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!installed) {
    switch (const DWORD why = ::GetLastError()) {
      case ERROR_SERVICE_DOES_NOT_EXIST:
        say(service, "no service " + service.name + " is installed");
        return kExitServiceMissing;
      case ERROR_ACCESS_DENIED:
        return refusedAsNotAdministrator(service, "--uninstall-service");
      default:
        return failed(service, "cannot open the service " + service.name, why);
    }
  }
  // Stopped first, within a bound: a service removed while it runs stays
  // until it stops.
  SERVICE_STATUS status{};
  if (::ControlService(installed.get(), SERVICE_CONTROL_STOP, &status)) {
    const ULONGLONG until = ::GetTickCount64() + kUninstallStopMs;
    while (status.dwCurrentState != SERVICE_STOPPED && ::GetTickCount64() < until) {
      ::Sleep(100);
      if (!::QueryServiceStatus(installed.get(), &status))
        break;
    }
    if (status.dwCurrentState != SERVICE_STOPPED) {
      say(service, "the service " + service.name + " did not stop within " +
                       std::to_string(kUninstallStopMs / 1000) + " s: not removed");
      return 1;
    }
  } else if (const DWORD why = ::GetLastError(); why != ERROR_SERVICE_NOT_ACTIVE) {
    return failed(service, "cannot stop the service " + service.name, why);
  }
  if (!::DeleteService(installed.get())) {
    if (::GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE) {
      say(service, "the service " + service.name + " is being removed already");
      return kExitServiceMissing;
    }
    return failed(service, "cannot remove the service " + service.name, ::GetLastError());
  }
  std::cout << "Removed the service " << service.name << " (its logs stay where they are)\n";
  return 0;
}
