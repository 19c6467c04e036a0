// seatcast-listen: connects to a seatcast server and prints every frame as it
// arrives, for people who build clients and want to see what is sent.
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "cli.h"
#include "frame_decoder.h"
#include "platform.h"
#include "time_stamp.h"
#include "utf16.h"

namespace {

constexpr const char* kDescription =
    R"(Connects to a seatcast server (default localhost 20000; IPv4 and IPv6
hosts) and prints each notification frame as it arrives: a header line with
the local receive time, the message type (number and name) and the payload
size, then the XML document as UTF-8 text. Output is flushed after every
frame, so it can be piped.

Frames of an unknown message type, and unpaired surrogates in a payload, are
reported on standard error and printed all the same.

Exit status: 0 after --count frames; 1 when the server cannot be reached or
goes away (without --reconnect); 2 when the stream holds a malformed frame;
64 for a usage error.)";

constexpr int kExitConnection = 1;
constexpr int kExitMalformed = 2;

enum class Format { Text, Pretty, Raw, Json };

struct Options {
  std::string host = "localhost";
  int port = 20000;
  long count = 0;  // 0: no limit
  Format format = Format::Text;
  bool reconnect = false;
};

void note(const std::string& message) {
  std::cerr << "seatcast-listen: " << message << std::endl;
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  return hostPort(endpoint.address().to_string(), endpoint.port());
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

void print(const DecodedFrame& frame, Format format) {
  const auto now = std::chrono::system_clock::now();
  const std::string received = formatTimeStamp(now, utcOffset(now));
  if (!isKnownMessageType(frame.type)) {
    note("warning: frame at offset " + std::to_string(frame.offset) + " has unknown message type " +
         std::to_string(frame.type));
  }
  if (format == Format::Raw) {
    const auto header =
        FrameHeader{frame.type, static_cast<std::uint32_t>(frame.payload.size())}.encode();
    std::cout << received << " type " << frame.type << " " << messageTypeName(frame.type) << ", "
              << frame.payload.size() << " payload bytes\n"
              << hex(std::string(header.data(), header.size()) + frame.payload) << std::endl;
    return;
  }
  const DecodedText text = fromUTF16LEString(frame.payload);
  if (text.unpairedSurrogates > 0) {
    note("warning: frame at offset " + std::to_string(frame.offset) + " has " +
         std::to_string(text.unpairedSurrogates) + " unpaired surrogate(s), shown as U+FFFD");
  }
  if (format == Format::Json) {
    const nlohmann::json line = {{"received", received},
                                 {"type", frame.type},
                                 {"name", messageTypeName(frame.type)},
                                 {"payload_bytes", frame.payload.size()},
                                 {"document", text.utf8}};
    std::cout << line.dump() << std::endl;
    return;
  }
  std::cout << received << " type " << frame.type << " " << messageTypeName(frame.type) << ", "
            << frame.payload.size() << " payload bytes\n"
            << (format == Format::Pretty ? indent(text.utf8) : text.utf8) << std::endl;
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

// Prints the frames that arrive on `socket` until `printed` reaches the
// count (returns nothing) or the stream ends. Then the error says why: the
// read's (the server went away) or the decoder's (a malformed frame).
std::optional<Error> printFrames(asio::ip::tcp::socket& socket, const Options& options,
                                 long& printed) {
  std::error_code ignored;
  const std::string source = "read tcp " + endpointText(socket.remote_endpoint(ignored));
  FrameDecoder decoder;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    std::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(buffer), error);
    if (error)
      return Error{source, error};
    decoder.feed(std::string_view(buffer.data(), n));
    for (;;) {
      auto next = decoder.next();
      if (!next)
        return next.error();
      if (!*next)
        break;
      print(**next, options.format);
      if (options.count > 0 && ++printed >= options.count)
        return std::nullopt;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const ProcessSetup process;
  Options options;
  CLI::App app(kDescription, "seatcast-listen");
  addVersionFlag(app);
  app.add_option("HOST", options.host, "Server name or address")->capture_default_str();
  app.add_option("PORT", options.port, "Server port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--count", options.count, "Exit after N frames")->check(CLI::PositiveNumber);
  auto* raw = app.add_flag_callback(
      "--raw", [&] { options.format = Format::Raw; }, "Print each whole frame in hex");
  auto* pretty = app.add_flag_callback(
      "--pretty", [&] { options.format = Format::Pretty; }, "Indent the document");
  auto* json = app.add_flag_callback(
      "--json", [&] { options.format = Format::Json; },
      "Print one JSON object per frame and line: received, type, name, payload_bytes, document");
  raw->excludes(pretty)->excludes(json);
  pretty->excludes(json);
  app.add_flag("--reconnect", options.reconnect,
               "When the server is not there or goes away, retry with a growing pause (0.5 s up "
               "to 10 s)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return exitForParseError(app, error);
  }

  asio::io_context io;
  long printed = 0;
  auto pause = std::chrono::milliseconds(500);
  for (;;) {
    Result<asio::ip::tcp::socket> socket = connectTo(io, options);
    Error why = socket ? Error{} : socket.error();
    if (socket) {
      std::error_code ignored;
      note("connected to " + endpointText(socket->remote_endpoint(ignored)));
      pause = std::chrono::milliseconds(500);
      const std::optional<Error> ended = printFrames(*socket, options, printed);
      if (!ended)
        return 0;
      if (ended->code.category() == make_error_code(FrameError{}).category()) {
        note(describe(*ended));
        return kExitMalformed;
      }
      why = *ended;
    }
    const std::string reason = why.code == asio::error::eof
                                   ? why.operation + ": connection closed by the server"
                                   : describe(why);
    if (!options.reconnect) {
      note(reason);
      return kExitConnection;
    }
    note(reason + "; retrying in " + std::to_string(pause.count()) + " ms");
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10000));
  }
}
