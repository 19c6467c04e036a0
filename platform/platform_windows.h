// What platform_windows.cpp lends service_windows.cpp: the console events and
// the end request, which a service reaches through its own controls; and
// the service manager's handle, which the service tests hold too.
#pragma once

#include <windows.h>

// From now on the process runs as a service: the console's logoff and
// shutdown events, which only services receive, no longer end it (any
// user's logoff would), since the service manager's controls do.
void becomeService();

// What asking the program to end did, for the stop and shutdown controls.
enum class EndAsked {
  Nothing,   // no EndRequest waits, or it was asked already
  Stopping,  // EndRequest::Stop: the program stops, and main returns soon
  Ended,     // the last words are written: the process is to end now
};

// Asks the program to end as a console's Ctrl+C does (platform.h's
// EndRequest), on the caller's thread.
EndAsked askToEnd();

// A handle of the service manager's, closed on every way out.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr)
      ::CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};
