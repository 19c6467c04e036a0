// Order matters: winsock2.h before windows.h, and mstcpip.h after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mstcpip.h>
// clang-format on

#include <time.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <utility>

#include "files.h"
#include "net.h"
#include "platform.h"
#include "platform_windows.h"

namespace {

// The code page to restore, or 0 when standard output is not a console. An
// atomic: the console control handler runs on a thread of the system's.
std::atomic<UINT> savedCodePage{0};

void restoreCodePage() {
  if (const UINT page = savedCodePage.exchange(0); page != 0)
    ::SetConsoleOutputCP(page);
}

}  // namespace

struct EndRequest::Waiting {
  net::io_context* io = nullptr;
  bool stops = false;  // the program stops by itself, rather than end
  std::function<void()> action;
  std::atomic<bool> requested{false};
  // Set once main is done with the request (the EndRequest destroyed).
  HANDLE ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Waiting() { ::CloseHandle(ended); }
};

namespace {

// The request that a console event answers, if any.
std::atomic<EndRequest::Waiting*> endRequest{nullptr};

// How long a closing console waits for a program that stops by itself; the
// system ends the process a few seconds after the event in any case.
constexpr DWORD kStopWaitMs = 4000;

// Ctrl+C, Ctrl+Break and closing the console end the process without
// running destructors, so the program's last words and the code page are
// seen to here, on the system's thread. Returning FALSE lets the system's
// default handling (ending the process) go on; TRUE keeps the process,
// which then ends when its main returns.
// Set once the process runs as a service.
std::atomic<bool> asService{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  // A service gets these for any user's logoff and for the shutdown that
  // its manager also announces with a control: TRUE keeps the process.
  if (asService && (event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT))
    return TRUE;
  EndRequest::Waiting* waiting = endRequest.load();
  if (waiting != nullptr && waiting->stops) {
    if (waiting->requested.exchange(true))
      return FALSE;  // asked again while stopping: end now
    net::post(*waiting->io, waiting->action);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
      return TRUE;
    // The console is closing: the process ends when this returns.
    ::WaitForSingleObject(waiting->ended, kStopWaitMs);
    restoreCodePage();
    return FALSE;
  }
  if (waiting != nullptr && !waiting->requested.exchange(true))
    waiting->action();
  restoreCodePage();
  return FALSE;
}

}  // namespace

ProcessSetup::ProcessSetup() {
  endProcessOnOutOfMemory();
  DWORD mode;
  if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
    savedCodePage = ::GetConsoleOutputCP();
    ::SetConsoleOutputCP(CP_UTF8);
  }
  // Also with standard output redirected: the console's Ctrl+C still ends
  // the process, and the log must be written first.
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

EndRequest::EndRequest(net::io_context& io, std::function<void()> last)
    : waiting_(std::make_unique<Waiting>()) {
  waiting_->io = &io;
  waiting_->action = std::move(last);
  endRequest.store(waiting_.get());
}

EndRequest::EndRequest(net::io_context& io, Stop, std::function<void()> stop)
    : waiting_(std::make_unique<Waiting>()) {
  waiting_->io = &io;
  waiting_->stops = true;
  waiting_->action = std::move(stop);
  endRequest.store(waiting_.get());
}

EndRequest::~EndRequest() {
  Waiting* mine = waiting_.get();
  endRequest.compare_exchange_strong(mine, nullptr);
  // A closing console's handler waits for this; it touches the request no
  // more once woken.
  ::SetEvent(waiting_->ended);
}

void EndRequest::cancel() {
  // Nothing waits on the I/O context here.
}

void becomeService() {
  asService = true;
}

EndAsked askToEnd() {
  EndRequest::Waiting* waiting = endRequest.load();
  if (waiting == nullptr || waiting->requested.exchange(true))
    return EndAsked::Nothing;
  if (waiting->stops) {
    net::post(*waiting->io, waiting->action);
    return EndAsked::Stopping;
  }
  waiting->action();
  return EndAsked::Ended;
}

// Sockets are not counted against a per-process limit there.
std::optional<std::uint64_t> openFileLimit() {
  return std::nullopt;
}

ProcessSetup::~ProcessSetup() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  restoreCodePage();
}

std::string errorText(const std::error_code& code) {
  if (!isSystemError(code))
    return code.message();
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (length > 0) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                            nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes, nullptr,
                          nullptr);
    ::LocalFree(text);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
    out.pop_back();
  return out.empty() ? "error " + std::to_string(code.value()) : out;
}

std::chrono::seconds utcOffset(std::chrono::system_clock::time_point when) {
  // As tzset() on POSIX: the C runtime reads the time zone once unless told.
  ::_tzset();
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm fields{};
  ::localtime_s(&fields, &t);
  // Reading the local fields back as if they were UTC gives the offset.
  return std::chrono::seconds(::_mkgmtime(&fields) - t);
}

void writeStandardOutput(std::string_view text) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

bool standardOutputIsTerminal() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(out, &mode))
    return false;
  // Windows 10 consoles understand the sequences once asked to.
  return ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool isResourceExhaustion(const std::error_code& code) {
  if (code == std::errc::not_enough_memory)
    return true;
  if (!isSystemError(code))
    return false;
  const int value = code.value();
  return value == WSAEMFILE || value == WSAENOBUFS || value == ERROR_NOT_ENOUGH_MEMORY ||
         value == ERROR_OUTOFMEMORY;
}

// The Windows SDK's ws2ipdef.h has it; MinGW-w64's headers do not yet.
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

std::error_code setKeepAlive(net::ip::tcp::socket::native_handle_type socket,
                             std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
  // One call sets keep-alive with its idle time and interval, per socket, on
  // every Windows version (the TCP_KEEPIDLE options need Windows 10 1709).
  tcp_keepalive values{1, static_cast<ULONG>(idle.count() * 1000),
                       static_cast<ULONG>(interval.count() * 1000)};
  DWORD returned = 0;
  if (::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return {::WSAGetLastError(), std::system_category()};
  }
  // The number of probes has an option of its own from Windows 10 1703 (10
  // before that, fixed): an older system keeps its 10.
  if (probes > 0) {
    const DWORD count = static_cast<DWORD>(probes);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count),
                 sizeof count);
  }
  return {};
}

std::optional<std::size_t> unacknowledgedBytes(net::ip::tcp::socket::native_handle_type) {
  // Winsock tells a socket's unread input (FIONREAD), not its send queue;
  // SIO_TCP_INFO's BytesInFlight leaves out what was not sent yet.
  return std::nullopt;
}

std::error_code setListenerAddressReuse(net::ip::tcp::acceptor&) {
  // Neither option. SO_EXCLUSIVEADDRUSE keeps the port from being bound
  // again until the connections accepted on it are no longer active, and a
  // server that ended is the side that closed them, so they wait in
  // TIME_WAIT for minutes and a restart fails. A plain bind rebinds past
  // TIME_WAIT, and since Windows Server 2003 another user's process cannot
  // take over a port bound that way ("Using SO_REUSEADDR and
  // SO_EXCLUSIVEADDRUSE"). SO_REUSEADDR would let any process bind it too.
  return {};
}

Result<std::string> writePrivateFile(const std::string& name, std::string_view content) {
  // The user's local application data is theirs alone by its default access
  // rights.
  const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (length == 0)
    return Error{"LOCALAPPDATA is not set", {}};
  std::wstring folder(length, L'\0');
  ::GetEnvironmentVariableW(L"LOCALAPPDATA", folder.data(), length);
  folder.resize(length - 1);
  folder += L"\\seatcast";
  if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return Error{"mkdir %LOCALAPPDATA%\\seatcast",
                 {static_cast<int>(::GetLastError()), std::system_category()}};
  std::wstring wideName(name.begin(), name.end());  // our names are ASCII
  const std::wstring path = folder + L"\\" + wideName;
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  const auto pathText = [&path] {
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, text.data(), bytes, nullptr, nullptr);
    return text;
  };
  if (file == INVALID_HANDLE_VALUE)
    return Error{"open " + pathText(),
                 {static_cast<int>(::GetLastError()), std::system_category()}};
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
      written == content.size();
  const int why = static_cast<int>(::GetLastError());
  ::CloseHandle(file);
  if (!ok)
    return Error{"write " + pathText(), {why, std::system_category()}};
  return pathText();
}

namespace {

std::error_code lastSystemError() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE fileHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // Write access rather than append access: a write cut short is taken
  // back with SetEndOfFile, which needs it. Readers are welcome (they must
  // allow our writing, as Notepad and Get-Content do); nobody may delete or
  // rename the file while it is open, so it cannot vanish under the writer.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return Error{"open " + pathText(path), lastSystemError()};
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size) || !::SetFilePointerEx(file, {}, nullptr, FILE_END)) {
    const std::error_code error = lastSystemError();
    ::CloseHandle(file);
    return Error{"open " + pathText(path), error};
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(file), path,
                    static_cast<std::uint64_t>(size.QuadPart));
}

void AppendFile::close() noexcept {
  if (handle_ != -1)
    ::CloseHandle(fileHandle(handle_));
  handle_ = -1;
}

std::error_code AppendFile::append(std::string_view text) {
  const HANDLE file = fileHandle(handle_);
  std::string_view rest = text;
  while (!rest.empty()) {
    DWORD written = 0;
    if (!::WriteFile(file, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) ||
        written == 0) {
      const std::error_code error = written == 0 && ::GetLastError() == ERROR_SUCCESS
                                        ? std::error_code(ERROR_DISK_FULL, std::system_category())
                                        : lastSystemError();
      if (rest.size() != text.size()) {
        LARGE_INTEGER end{};
        end.QuadPart = static_cast<LONGLONG>(size_);
        if (::SetFilePointerEx(file, end, nullptr, FILE_BEGIN))
          ::SetEndOfFile(file);
      }
      return error;
    }
    rest.remove_prefix(written);
  }
  size_ += text.size();
  return {};
}

bool AppendFile::stillAtPath() const {
  return true;  // opened without FILE_SHARE_DELETE: it cannot be removed or renamed
}
