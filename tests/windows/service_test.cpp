// seatcast and seatcast-web as services, driven through the system's service
// manager as an operator drives them: installed with --install-service,
// started with sc, reached by a client, stopped, removed. CI runs them under
// Wine's service manager. On Windows they need an administrator (they skip
// otherwise), and they skip rather than touch a service of that name that
// another installation owns.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "net.h"
#include "platform_windows.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::wstring wide(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end())).wstring();
}

std::string narrow(const std::wstring& text) {
  const std::u8string bytes = fs::path(text).u8string();
  return {bytes.begin(), bytes.end()};
}

const fs::path& seatcastExe() {
  static const fs::path path = fs::absolute(SEATCAST_EXE).make_preferred();
  return path;
}

const fs::path& webExe() {
  static const fs::path path = fs::absolute(SEATCAST_WEB_EXE).make_preferred();
  return path;
}

// The wait hint the services announce for a start and a stop, and a margin
// for a slow machine.
constexpr DWORD kWaitHintMs = 10000;
constexpr DWORD kMarginMs = 10000;

struct Ran {
  int status = -1;
  std::string output;  // standard output and error
};

// `program` and `arguments` as one command line (no argument here holds a
// quote).
std::wstring commandLineOf(const fs::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const std::string& argument : arguments)
    line += argument.find(' ') == std::string::npos ? L" " + wide(argument)
                                                    : L" \"" + wide(argument) + L"\"";
  return line;
}

// Runs `program` with `arguments`, its output and errors on one pipe; its
// exit status once it ends, within `limitMs` (else it is ended).
Ran run(const fs::path& program, const std::vector<std::string>& arguments, DWORD limitMs = 60000) {
  std::wstring line = commandLineOf(program, arguments);
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  // Large enough for every output here, so that the child never waits on it.
  if (!::CreatePipe(&readEnd, &writeEnd, &inherited, 1 << 20))
    return {};
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION process{};
  const bool started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
  ::CloseHandle(writeEnd);
  Ran ran;
  if (started) {
    if (::WaitForSingleObject(process.hProcess, limitMs) != WAIT_OBJECT_0)
      ::TerminateProcess(process.hProcess, 255);
    DWORD status = 255;
    ::GetExitCodeProcess(process.hProcess, &status);
    ran.status = static_cast<int>(status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
      ran.output.append(buffer, got);
  }
  ::CloseHandle(readEnd);
  return ran;
}

Ran sc(const std::vector<std::string>& arguments) {
  wchar_t system[MAX_PATH];
  ::GetSystemDirectoryW(system, MAX_PATH);
  return run(fs::path(system) / L"sc.exe", arguments);
}

ScHandle openService(const std::string& name, DWORD access = SERVICE_ALL_ACCESS) {
  const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  return ScHandle(::OpenServiceW(manager.get(), wide(name).c_str(), access));
}

bool installed(const std::string& name) {
  return static_cast<bool>(openService(name, SERVICE_QUERY_STATUS));
}

SERVICE_STATUS_PROCESS statusOf(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
  return status;
}

// The service's status once it is in `state`, or the last one seen when
// `limitMs` passed first.
SERVICE_STATUS_PROCESS waitForState(const std::string& name, DWORD state, DWORD limitMs) {
  const ScHandle service = openService(name, SERVICE_QUERY_STATUS);
  const ULONGLONG until = ::GetTickCount64() + limitMs;
  SERVICE_STATUS_PROCESS status = statusOf(service.get());
  while (status.dwCurrentState != state && ::GetTickCount64() < until) {
    ::Sleep(50);
    status = statusOf(service.get());
  }
  return status;
}

// The service's stored configuration: its command line, account, start
// type and display name.
struct Configuration {
  std::wstring commandLine;
  std::string account;
  std::string displayName;
  DWORD startType = 0;
};

Configuration configurationOf(const std::string& name) {
  const ScHandle service = openService(name, SERVICE_QUERY_CONFIG);
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  Configuration out;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (::QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size()), &needed)) {
    out.commandLine = config->lpBinaryPathName;
    out.account = narrow(config->lpServiceStartName);
    out.displayName = narrow(config->lpDisplayName);
    out.startType = config->dwStartType;
  }
  return out;
}

// A command line split as the C runtime splits it for main.
std::vector<std::string> wordsOf(const std::wstring& commandLine) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(commandLine.c_str(), &count);
  std::vector<std::string> out;
  for (int i = 0; words != nullptr && i < count; ++i)
    out.push_back(narrow(words[i]));
  ::LocalFree(words);
  return out;
}

// Stops and removes `name` if installed, waiting until it is gone.
void removeService(const std::string& name) {
  {
    const ScHandle service = openService(name);
    if (!service)
      return;
    SERVICE_STATUS status{};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  }
  waitForState(name, SERVICE_STOPPED, kWaitHintMs + kMarginMs);
  {
    const ScHandle service = openService(name);
    ::DeleteService(service.get());
  }
  const ULONGLONG until = ::GetTickCount64() + kMarginMs;
  while (installed(name) && ::GetTickCount64() < until)
    ::Sleep(50);
}

fs::path programData() {
  wchar_t* folder = nullptr;
  fs::path path;
  if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK)
    path = folder;
  ::CoTaskMemFree(folder);
  return path;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool waitForText(const fs::path& path, const std::string& text, DWORD limitMs) {
  const ULONGLONG until = ::GetTickCount64() + limitMs;
  while (contents(path).find(text) == std::string::npos) {
    if (::GetTickCount64() >= until)
      return false;
    ::Sleep(50);
  }
  return true;
}

std::uint16_t freePort() {
  net::io_context io;
  Result<Listener> listener = openListener(io, 0);
  return listener ? listener->port() : 0;
}

// A plain HTTP/1.1 request; the whole response, or what came of it.
std::string httpGet(std::uint16_t port, const std::string& target) {
  TestClient client(port);
  client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string response;
  for (int i = 0; i < 1000; ++i) {
    const std::string part = client.readSome(1 << 16, 5s);
    if (part.empty())
      break;
    response += part;
  }
  return response;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The line of `sc query`'s output that names `field`.
std::string fieldOf(const std::string& query, const std::string& field) {
  const std::size_t at = query.find(field);
  if (at == std::string::npos)
    return {};
  return query.substr(at, query.find('\n', at) - at);
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager)
      GTEST_SKIP() << "needs an administrator (the service manager refused, error "
                   << ::GetLastError() << ")";
    for (const fs::path* exe : {&seatcastExe(), &webExe()}) {
      const std::string name = narrow(exe->stem().wstring());
      if (!installed(name))
        continue;
      const std::vector<std::string> words = wordsOf(configurationOf(name).commandLine);
      if (words.empty() || fs::path(wide(words[0])) != *exe)
        GTEST_SKIP() << "a service " << name << " of another installation is there";
      removeService(name);  // left by an earlier run
    }
    folder_ =
        fs::temp_directory_path() / ("seatcast-service-" + std::to_string(std::random_device()()));
    fs::create_directories(folder_);
  }

  void TearDown() override {
    if (folder_.empty())
      return;  // skipped
    removeService("seatcast");
    removeService("seatcast-web");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path folder_;
};

}  // namespace

// Installed with a port and a log, it starts at boot as Local Service with
// exactly those options; a second install changes nothing. Started with
// sc, it serves the simulated seat on that port and logs what a console
// would; sc stop ends it STOPPED within its wait hint, every line before
// the stop written, the last one whole. Removed, it is gone, and a second
// removal says so.
TEST_F(Service, RunsAsInstalledStopsWithItsLinesWrittenAndIsRemoved) {
  const std::uint16_t port = freePort();
  ASSERT_NE(port, 0);
  const fs::path log = folder_ / "seatcast.log";
  const std::vector<std::string> options = {"--port", std::to_string(port), "--log", log.string()};
  std::vector<std::string> install = {"--install-service"};
  install.insert(install.end(), options.begin(), options.end());
  const Ran installing = run(seatcastExe(), install);
  ASSERT_EQ(installing.status, 0) << installing.output;
  EXPECT_TRUE(contains(installing.output, "sc start seatcast")) << installing.output;

  const Configuration config = configurationOf("seatcast");
  EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config.account, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(config.displayName, "seatcast (seat and speaker notifications)");
  std::vector<std::string> stored = wordsOf(config.commandLine);
  ASSERT_FALSE(stored.empty()) << narrow(config.commandLine);
  EXPECT_EQ(fs::path(wide(stored[0])), seatcastExe());
  stored.erase(stored.begin());
  EXPECT_EQ(stored, options);

  const Ran again = run(seatcastExe(), {"--install-service", "--port", "1"});
  EXPECT_EQ(again.status, 73) << again.output;
  EXPECT_TRUE(contains(again.output, "installed already")) << again.output;
  EXPECT_EQ(configurationOf("seatcast").commandLine, config.commandLine);

  const Ran started = sc({"start", "seatcast"});
  EXPECT_EQ(started.status, 0) << started.output;
  EXPECT_EQ(waitForState("seatcast", SERVICE_RUNNING, kWaitHintMs).dwCurrentState,
            static_cast<DWORD>(SERVICE_RUNNING));
  const Ran query = sc({"query", "seatcast"});
  EXPECT_TRUE(contains(fieldOf(query.output, "STATE"), "RUNNING")) << query.output;

  // Clients on the port given, each reached by the simulated seat's next
  // flip. Then each ends its side; the server closes its end only after the
  // disconnect line, so once every end is closed, every line is queued, or
  // out, and the stop comes at once.
  constexpr int kClients = 20;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<TestClient>(port));
  for (const auto& client : clients) {
    const std::optional<Frame> frame = client->readFrame(10s);
    ASSERT_TRUE(frame) << "no frame from the service";
    EXPECT_EQ(attributeOf(decodePayload(frame->payload), "Id", "Seat"), "3539");
  }
  for (const auto& client : clients)
    client->shutdownSend();
  for (const auto& client : clients)
    ASSERT_TRUE(client->closedByServer(10s));

  const Ran stopped = sc({"stop", "seatcast"});
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  const SERVICE_STATUS_PROCESS end = waitForState("seatcast", SERVICE_STOPPED, kWaitHintMs);
  EXPECT_EQ(end.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(end.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(contains(fieldOf(sc({"query", "seatcast"}).output, "STATE"), "STOPPED"));

  const std::string text = contents(log);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "🚀 Server running on port " + std::to_string(port) + "\n");
  for (int id = 1; id <= kClients; ++id) {
    const std::string client = "Client " + std::to_string(id);
    for (const std::string& line :
         {"👥 " + client + " connected: 127.0.0.1:", "👋 " + client + " disconnected: "})
      EXPECT_TRUE(contains(text, line)) << "missing: " << line << "\n" << text;
  }
  EXPECT_EQ(text.back(), '\n') << "the last line is cut";

  const Ran removed = run(seatcastExe(), {"--uninstall-service"});
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(installed("seatcast"));
  const Ran removedAgain = run(seatcastExe(), {"--uninstall-service"});
  EXPECT_EQ(removedAgain.status, 69) << removedAgain.output;
  EXPECT_TRUE(contains(removedAgain.output, "no service seatcast is installed"))
      << removedAgain.output;
}

// A start that fails ends STOPPED with the program's exit status as the
// service's own exit code, which sc query shows, and the log says why:
// the port taken by another program (1), or a bad option stored in its
// command line, edited after the install checked it (64, in the default
// log, since the options that name another were not read).
TEST_F(Service, AFailedStartEndsStoppedWithTheProgramsExitCodeAndTheLogSaysWhy) {
  net::io_context io;
  Result<Listener> taken = openListener(io, 0);
  ASSERT_TRUE(taken);
  const std::string port = std::to_string(taken->port());
  const fs::path defaultLog = programData() / L"seatcast" / L"seatcast.log";
  struct Case {
    const char* what;
    std::vector<std::string> stored;  // the options the service starts with
    DWORD exitCode;
    fs::path log;
    std::string line;
  };
  const Case cases[] = {
      {"the port taken",
       {"--port", port, "--log", (folder_ / "taken.log").string()},
       1,
       folder_ / "taken.log",
       "❌ Cannot start server: listen tcp :" + port + ": bind: "},
      {"a bad option stored", {"--port", "70000"}, 64, defaultLog, "seatcast: --port: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove(defaultLog, ignored);
    const Ran installing = run(seatcastExe(), {"--install-service", "--port", "0"});
    ASSERT_EQ(installing.status, 0) << installing.output;
    const std::wstring commandLine = commandLineOf(seatcastExe(), c.stored);
    {
      const ScHandle service = openService("seatcast");
      ASSERT_TRUE(::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                         SERVICE_NO_CHANGE, commandLine.c_str(), nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr));
      ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
    }
    const SERVICE_STATUS_PROCESS end =
        waitForState("seatcast", SERVICE_STOPPED, kWaitHintMs + kMarginMs);
    EXPECT_EQ(end.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(end.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(end.dwServiceSpecificExitCode, c.exitCode);
    const std::string query = sc({"query", "seatcast"}).output;
    char hex[16];
    std::snprintf(hex, sizeof hex, "(0x%lx)", static_cast<unsigned long>(c.exitCode));
    EXPECT_TRUE(contains(fieldOf(query, "SERVICE_EXIT_CODE"), hex)) << query;
    EXPECT_TRUE(contains(fieldOf(query, "WIN32_EXIT_CODE"), "1066")) << query;
    EXPECT_TRUE(waitForText(c.log, c.line, kMarginMs)) << contents(c.log);
    removeService("seatcast");
  }
  std::error_code ignored;
  fs::remove(defaultLog, ignored);
}

// What a start would refuse, the install refuses, naming it, and installs
// nothing: a path a service would look for in the system's folder, a file
// it could not read, a log it could not open, standard input, which a
// service has not.
TEST_F(Service, TheInstallChecksTheOptionsAsAStartWouldAndLeavesNothingWhenItRefuses) {
  const std::string missing = (folder_ / "missing" / "x.json").string();
  struct Case {
    const fs::path* program;
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {&seatcastExe(), {"--source", "stdin"}, 64, "a service has no standard input"},
      {&seatcastExe(), {"--source", "http", "--token-file", "token.txt"}, 64, "not a full path"},
      {&seatcastExe(), {"--source", "http", "--token-file", missing}, 66, "--token-file: read "},
      {&seatcastExe(), {"--log", missing}, 74, "--log: open "},
      {&seatcastExe(), {"--port", "70000"}, 64, "--port"},
      {&webExe(), {"--names", "names.json"}, 64, "not a full path"},
      {&webExe(), {"--names", missing}, 66, "read "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"--install-service"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(narrow(c.program->filename().wstring()) + " " + c.options.front() + " " +
                 c.options.back());
    const Ran refused = run(*c.program, arguments);
    EXPECT_EQ(refused.status, c.status) << refused.output;
    EXPECT_TRUE(contains(refused.output, c.message)) << refused.output;
    EXPECT_FALSE(installed("seatcast"));
    EXPECT_FALSE(installed("seatcast-web"));
  }
}

// The recovery actions restart the service after a failure, also after a
// failure exit with its own exit code (the port taken), not only a crash.
TEST_F(Service, RecoveryRestartsItAfterEveryKindOfFailure) {
  const Ran installing = run(seatcastExe(), {"--install-service"});
  ASSERT_EQ(installing.status, 0) << installing.output;
  const ScHandle service = openService("seatcast", SERVICE_QUERY_CONFIG);
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  if (!::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &needed)) {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    EXPECT_TRUE(contains(installing.output, "keeps no recovery actions")) << installing.output;
    GTEST_SKIP() << "this service manager keeps no recovery actions (Wine's): only Windows "
                    "can show them";
  }
  const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  EXPECT_EQ(failure->dwResetPeriod, 24u * 60 * 60);
  ASSERT_EQ(failure->cActions, 3u);
  const DWORD delays[] = {10000, 10000, 60000};
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(failure->lpsaActions[i].Delay, delays[i]) << i;
  }
  ASSERT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                                     buffer.data(), static_cast<DWORD>(buffer.size()), &needed));
  EXPECT_TRUE(reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data())
                  ->fFailureActionsOnNonCrashFailures);
}

// Without --log the service logs to %ProgramData%\seatcast\seatcast.log.
TEST_F(Service, LogsByDefaultUnderProgramData) {
  const fs::path log = programData() / L"seatcast" / L"seatcast.log";
  std::error_code ignored;
  fs::remove(log, ignored);
  const std::uint16_t port = freePort();
  const Ran installing = run(seatcastExe(), {"--install-service", "--port", std::to_string(port)});
  ASSERT_EQ(installing.status, 0) << installing.output;
  EXPECT_TRUE(contains(installing.output, "Its log: " + narrow(log.wstring())))
      << installing.output;
  const Ran started = sc({"start", "seatcast"});
  EXPECT_EQ(started.status, 0) << started.output;
  EXPECT_TRUE(
      waitForText(log, "🚀 Server running on port " + std::to_string(port) + "\n", kWaitHintMs))
      << contents(log);
  removeService("seatcast");
  fs::remove(log, ignored);
}

// The rights on `folder`, owner and access list, in the system's own
// notation; empty if they cannot be read.
std::string rightsOf(const fs::path& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, kWhat, nullptr, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
    return {};
  wchar_t* text = nullptr;
  std::string out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, kWhat,
                                                             &text, nullptr))
    out = narrow(text);
  ::LocalFree(text);
  ::LocalFree(descriptor);
  return out;
}

// Whether the system keeps a folder's rights as they are set: Wine derives
// them from the Unix mode instead, so that they cannot be read back there.
bool keepsFolderRights(const fs::path& scratch) {
  constexpr const wchar_t* kProbe = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  fs::create_directories(scratch);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kProbe, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
    return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL rights = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &rights, &defaulted);
  ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  std::wstring name = scratch.wstring();
  ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner, nullptr, rights, nullptr);
  ::LocalFree(descriptor);
  return rightsOf(scratch) == narrow(kProbe);
}

// The install gives the default log's folder to Local Service (to read,
// write and remove its files), administrators and the system alone,
// nothing inherited from %ProgramData%, where every user may read.
TEST_F(Service, ItsLogFolderIsTheServiceAccountsAlone) {
  const Ran installing = run(seatcastExe(), {"--install-service"});
  ASSERT_EQ(installing.status, 0) << installing.output;
  const fs::path folder = programData() / L"seatcast";
  ASSERT_TRUE(fs::is_directory(folder));
  if (!keepsFolderRights(folder_ / "probe"))
    GTEST_SKIP() << "this system keeps no folder rights as set (Wine derives them from the "
                    "Unix mode): only Windows can show them; read here: "
                 << rightsOf(folder);
  EXPECT_EQ(rightsOf(folder), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)");
}

// seatcast-web as a service beside seatcast's: it follows that stream,
// serves the board's state with its seat, and stops with STOPPED and exit
// code 0; its log holds what a console would show.
TEST_F(Service, TheBoardFollowsTheStreamAsAService) {
  const std::uint16_t streamPort = freePort();
  const std::uint16_t httpPort = freePort();
  ASSERT_NE(streamPort, httpPort);
  const fs::path serverLog = folder_ / "seatcast.log";
  const fs::path webLog = folder_ / "seatcast-web.log";
  const Ran server = run(seatcastExe(), {"--install-service", "--port", std::to_string(streamPort),
                                         "--log", serverLog.string()});
  ASSERT_EQ(server.status, 0) << server.output;
  const Ran web =
      run(webExe(), {"--install-service", "--http", "127.0.0.1:" + std::to_string(httpPort),
                     "--log", webLog.string(), "localhost", std::to_string(streamPort)});
  ASSERT_EQ(web.status, 0) << web.output;
  for (const char* name : {"seatcast", "seatcast-web"}) {
    const Ran started = sc({"start", name});
    EXPECT_EQ(started.status, 0) << started.output;
    EXPECT_EQ(waitForState(name, SERVICE_RUNNING, kWaitHintMs).dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING))
        << name;
  }
  ASSERT_TRUE(waitForText(webLog, "🔌 Connected to the stream at", kWaitHintMs)) << contents(webLog);
  // The seat is on the board once a document came: at the next flip.
  std::string state = httpGet(httpPort, "/state");
  for (const ULONGLONG until = ::GetTickCount64() + 15000;
       !contains(state, "3539") && ::GetTickCount64() < until;) {
    ::Sleep(200);
    state = httpGet(httpPort, "/state");
  }
  EXPECT_TRUE(contains(state, "3539")) << state;
  EXPECT_TRUE(contains(httpGet(httpPort, "/healthz"), "HTTP/1.1 200"));

  const Ran stopped = sc({"stop", "seatcast-web"});
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  const SERVICE_STATUS_PROCESS end = waitForState("seatcast-web", SERVICE_STOPPED, kWaitHintMs);
  EXPECT_EQ(end.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(end.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  const std::string text = contents(webLog);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "🌐 Board at http://127.0.0.1:" + std::to_string(httpPort) +
                "/ (overlay: /overlay, state: /state) for localhost:" + std::to_string(streamPort) +
                "\n");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(run(webExe(), {"--uninstall-service"}).status, 0);
  EXPECT_EQ(run(seatcastExe(), {"--uninstall-service"}).status, 0);
  EXPECT_FALSE(installed("seatcast-web"));
  EXPECT_FALSE(installed("seatcast"));
}
