#include <windows.h>

#include "web_process.h"

namespace {

UINT savedCodePage = 0;

}  // namespace

WebProcess::WebProcess() {
  DWORD mode;
  if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
    savedCodePage = ::GetConsoleOutputCP();
    ::SetConsoleOutputCP(CP_UTF8);
  }
}

WebProcess::~WebProcess() {
  if (savedCodePage != 0)
    ::SetConsoleOutputCP(savedCodePage);
}

void writeOutput(std::string_view text) {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

std::error_code setListenerReuse(boost::asio::ip::tcp::acceptor&) {
  // Neither SO_REUSEADDR (another process could bind the same port) nor
  // SO_EXCLUSIVEADDRUSE (a restart could not bind for minutes): a plain
  // bind rebinds past TIME_WAIT on Windows.
  return {};
}
