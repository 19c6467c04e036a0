// What seatcast-web needs of the system beyond Boost.Asio. The build picks
// web_process_posix.cpp or web_process_windows.cpp (not "process.h": MinGW's
// pthread.h includes a system header of that name). (The tools' platform library
// uses standalone Asio, which this program must not link.)
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>
#include <system_error>

// Made once, first thing in main, and kept for the life of the process.
// POSIX: ignores SIGPIPE, so that a gone peer or a closed standard output
// comes back as an error instead of ending the process, and raises the
// descriptor limit to the hard limit, since each browser holds one.
// Windows: switches a console's output to UTF-8 for the log's pictographs.
class WebProcess {
 public:
  WebProcess();
  ~WebProcess();
  WebProcess(const WebProcess&) = delete;
  WebProcess& operator=(const WebProcess&) = delete;
};

// Writes `text` to standard output, continuing partial writes; drops what
// cannot be written (output closed or broken). Blocks while the output
// does: call it from the log's own thread only.
void writeOutput(std::string_view text);

// The listener's address reuse, between open() and bind(). POSIX:
// SO_REUSEADDR, so that a restart binds while the last run's connections
// are in TIME_WAIT (a second live listener is still refused). Windows: a
// plain bind, since SO_REUSEADDR there would let another process bind the
// same port.
std::error_code setListenerReuse(boost::asio::ip::tcp::acceptor& acceptor);
