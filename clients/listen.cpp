// seatcast-listen: connects to a seatcast server and prints every frame as it
// arrives, for people who build clients and want to see what is sent.
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "connection.h"
#include "documents.h"
#include "frame_decoder.h"
#include "platform.h"

namespace {

constexpr const char* kUsage =
    R"(usage: seatcast-listen [--count N] [--raw] [--pretty] [--reconnect] [HOST [PORT]]

Connects to a seatcast server (default localhost 20000; IPv4 and IPv6 hosts)
and prints each notification frame as it arrives: a header line with the local
receive time, the message type (number and name) and the payload size, then
the XML document as UTF-8 text.

  --count N     exit after N frames
  --raw         print each whole frame (header and payload) in hex instead
  --pretty      indent the document, one element per line
  --reconnect   when the server is not there or goes away, retry with a
                growing pause (0.5 s up to 10 s), saying so once per attempt
  --help        this text

Without --reconnect, a refused connection or a server that goes away ends the
program with a one-line message and status 1. A malformed frame always ends it
with the decoder's message (status 2). Frames of an unknown message type, and
unpaired surrogates in a payload, are reported on standard error and printed
all the same. Output is flushed after every frame, so it can be piped.
)";

struct Options {
  std::string host = "localhost";
  std::uint16_t port = 20000;
  long count = -1;  // no limit
  bool raw = false;
  bool pretty = false;
  bool reconnect = false;
};

[[noreturn]] void fail(const std::string& message, int status) {
  std::cerr << "seatcast-listen: " << message << std::endl;
  std::exit(status);
}

Options parse(int argc, char** argv) {
  Options options;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--raw") {
      options.raw = true;
    } else if (arg == "--pretty") {
      options.pretty = true;
    } else if (arg == "--reconnect") {
      options.reconnect = true;
    } else if (arg == "--count" && i + 1 < argc) {
      char* end = nullptr;
      options.count = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || options.count < 1)
        fail("--count needs a positive number", 64);
    } else if (!arg.empty() && arg[0] == '-') {
      fail("unknown option " + arg + " (see --help)", 64);
    } else if (positional == 0) {
      options.host = arg;
      ++positional;
    } else if (positional == 1) {
      char* end = nullptr;
      const long port = std::strtol(arg.c_str(), &end, 10);
      if (*end != '\0' || port < 1 || port > 65535)
        fail("bad port " + arg, 64);
      options.port = static_cast<std::uint16_t>(port);
      ++positional;
    } else {
      fail("too many arguments (see --help)", 64);
    }
  }
  return options;
}

// One element per line, indented by depth; text stays on its element's line.
std::string indent(const std::string& xml) {
  std::string out;
  int depth = 0;
  bool inText = false;
  for (std::size_t at = 0; at < xml.size();) {
    if (xml[at] != '<') {
      const std::size_t end = xml.find('<', at);
      out.append(xml, at, end - at);
      inText = true;
      at = end == std::string::npos ? xml.size() : end;
      continue;
    }
    const std::size_t end = xml.find('>', at);
    const std::string tag = xml.substr(at, end == std::string::npos ? end : end - at + 1);
    at = end == std::string::npos ? xml.size() : end + 1;
    const bool closing = tag.size() > 1 && tag[1] == '/';
    const bool selfContained = tag.size() > 1 && (tag[1] == '?' || tag[tag.size() - 2] == '/');
    if (closing)
      --depth;
    if (!(closing && inText)) {
      if (!out.empty())
        out += '\n';
      out.append(static_cast<std::size_t>(std::max(depth, 0)) * 2, ' ');
    }
    out += tag;
    inText = false;
    if (!closing && !selfContained)
      ++depth;
  }
  return out;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0)
      out += (i % 16 == 0) ? '\n' : ' ';
    out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
    out += digits[static_cast<unsigned char>(bytes[i]) & 0xF];
  }
  return out;
}

void print(const DecodedFrame& frame, const Options& options) {
  const std::string received = formatTimeStamp(std::chrono::system_clock::now());
  std::cout << received << " type " << frame.type << " " << messageTypeName(frame.type) << ", "
            << frame.payload.size() << " payload bytes\n";
  if (!isKnownMessageType(frame.type)) {
    std::cerr << "seatcast-listen: warning: frame at offset " << frame.offset
              << " has unknown message type " << frame.type << std::endl;
  }
  if (options.raw) {
    std::string whole(8, '\0');
    for (int i = 0; i < 4; ++i) {
      whole[static_cast<std::size_t>(i)] = static_cast<char>((frame.type >> (8 * i)) & 0xFF);
      whole[static_cast<std::size_t>(4 + i)] =
          static_cast<char>((frame.payload.size() >> (8 * i)) & 0xFF);
    }
    std::cout << hex(whole + frame.payload) << "\n";
  } else {
    std::size_t unpaired = 0;
    const std::string text = fromUTF16LEString(frame.payload, unpaired);
    if (unpaired > 0) {
      std::cerr << "seatcast-listen: warning: frame at offset " << frame.offset << " has "
                << unpaired << " unpaired surrogate(s), shown as U+FFFD" << std::endl;
    }
    std::cout << (options.pretty ? indent(text) : text) << "\n";
  }
  std::cout.flush();
}

// "host:port", with an IPv6 host in brackets.
std::string hostPort(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<asio::ip::tcp::socket> connectTo(asio::io_context& io, const Options& options) {
  const std::string what = "dial tcp " + hostPort(options.host, options.port);
  asio::ip::tcp::resolver resolver(io);
  std::error_code error;
  const auto endpoints = resolver.resolve(options.host, std::to_string(options.port), error);
  if (error)
    return Error{what, error};
  asio::ip::tcp::socket socket(io);
  asio::connect(socket, endpoints, error);
  if (error)
    return Error{what, error};
  return socket;
}

// Reads frames until the count is reached (returns true) or the connection
// ends (returns false with `why` set). A malformed frame ends the program.
bool listen(asio::ip::tcp::socket& socket, const Options& options, long& printed,
            std::string& why) {
  FrameDecoder decoder;
  char buffer[64 * 1024];
  for (;;) {
    std::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(buffer), error);
    if (error) {
      why = error == asio::error::eof ? "connection closed by the server" : errorText(error);
      return false;
    }
    decoder.feed(std::string_view(buffer, n));
    while (auto frame = decoder.next()) {
      print(*frame, options);
      if (options.count > 0 && ++printed >= options.count)
        return true;
    }
    if (!decoder.error().empty())
      fail(decoder.error(), 2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const ProcessSetup process;
  const Options options = parse(argc, argv);
  asio::io_context io;
  long printed = 0;
  auto pause = std::chrono::milliseconds(500);
  for (;;) {
    std::string why;
    if (auto socket = connectTo(io, options)) {
      std::error_code ignored;
      std::cerr << "seatcast-listen: connected to " << addressText(socket->remote_endpoint(ignored))
                << std::endl;
      pause = std::chrono::milliseconds(500);
      if (listen(*socket, options, printed, why))
        return 0;
    } else {
      why = describe(socket.error());
    }
    if (!options.reconnect)
      fail(why, 1);
    std::cerr << "seatcast-listen: " << why << "; retrying in " << pause.count() << " ms"
              << std::endl;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10000));
  }
}
