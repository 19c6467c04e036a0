// seatcast-test-client: a stream client with one chosen fault, so that
// seatcast-play's judge can be shown to catch each one. Without --fault it is
// the sound client of docs/protocol.md: one receive buffer with whole frames
// taken off its front, frames of unknown type skipped by their length, the
// connection dropped on a malformed frame, and connecting again after a
// back-off of 0.5 s doubling up to 10 s (back to 0.5 s once a frame arrives).
// It prints one line per event on standard error and exits 0 when --for runs
// out. It deliberately shares no code with the server's wire library.
// --fault utf-8 is the client that reads a document's bytes as UTF-8 where
// they are UTF-16LE: it takes each frame whole and then drops the connection.
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli.h"
#include "net.h"

namespace {

using Clock = std::chrono::steady_clock;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kHeaderBytes = 8;
constexpr std::uint32_t kMaxPayloadBytes = 16u * 1024 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(3);       // --fault read-timeout
constexpr auto kTightPause = std::chrono::milliseconds(10);  // --fault tight-reconnect

enum class Fault {
  None,
  ReadTimeout,
  NoReconnect,
  TightReconnect,
  OneFramePerRead,
  ReadsOn,
  StopsReading,
  Utf8
};

constexpr std::pair<const char*, Fault> kFaults[] = {{"none", Fault::None},
                                                     {"read-timeout", Fault::ReadTimeout},
                                                     {"no-reconnect", Fault::NoReconnect},
                                                     {"tight-reconnect", Fault::TightReconnect},
                                                     {"one-frame-per-read", Fault::OneFramePerRead},
                                                     {"reads-on", Fault::ReadsOn},
                                                     {"stops-reading", Fault::StopsReading},
                                                     {"utf-8", Fault::Utf8}};

struct Options {
  Fault fault = Fault::None;
  double seconds = 120;
  std::string host;
  std::uint16_t portNumber = 0;
};

void say(const std::string& line) {
  std::cerr << line << '\n' << std::flush;
}

// Fills `options` from the command line: nothing when the program goes on,
// else its exit status (64 for a usage error).
std::optional<int> parseArguments(int argc, char** argv, Options& options) {
  CLI::App app(
      "A stream client with one chosen fault (none: the sound client), for the "
      "judge's tests. Prints one line per event on standard error.",
      "seatcast-test-client");
  addCommonOptions(app);
  const std::map<std::string, Fault> faults(std::begin(kFaults), std::end(kFaults));
  std::string fault = "none";
  std::vector<std::string> names;
  for (const auto& [name, kind] : kFaults)
    names.push_back(name);
  app.add_option("--fault", fault, "The one fault it has (none: the sound client)")
      ->type_name("NAME")
      ->check(CLI::IsMember(names))
      ->capture_default_str();
  app.add_option("--for", options.seconds, "Exit 0 after this long, whatever it is doing")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.001, 1e6))
      ->capture_default_str();
  app.add_option("HOST", options.host, "The server's name or address")->required();
  app.add_option("PORT", options.portNumber, "The server's port")
      ->required()
      ->check(CLI::Range(1, 65535));
  if (const std::optional<int> status = parseCommandLine(app, argc, argv))
    return status;
  options.fault = faults.at(fault);
  return std::nullopt;
}

// Runs `io` until the operation started on `socket` is `done` or `until` has
// come. Asio's synchronous calls take no time limit, so this is how a read or
// a connect gets one on every system: at `until` the socket is closed, which
// ends the operation, and that is run to its end so nothing stays pending.
bool waitFor(net::io_context& io, tcp::socket& socket, const bool& done, Clock::time_point until) {
  io.restart();
  io.run_until(until);
  if (done)
    return true;
  error_code ignored;
  socket.close(ignored);
  io.restart();
  io.run();
  return false;
}

error_code connectTo(net::io_context& io, tcp::socket& socket, const Options& options,
                     Clock::time_point until) {
  error_code error;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(options.host, std::to_string(options.portNumber), error);
  if (error)
    return error;
  bool done = false;
  net::async_connect(socket, endpoints, [&](const error_code& result, const tcp::endpoint&) {
    error = result;
    done = true;
  });
  return waitFor(io, socket, done, until) ? error : net::error::timed_out;
}

error_code readSome(net::io_context& io, tcp::socket& socket, std::vector<char>& chunk,
                    Clock::time_point until, std::size_t& bytes) {
  error_code error;
  bool done = false;
  socket.async_read_some(net::buffer(chunk), [&](const error_code& result, std::size_t n) {
    error = result;
    bytes = n;
    done = true;
  });
  return waitFor(io, socket, done, until) ? error : net::error::timed_out;
}

// Where `text` stops being UTF-8 (its lead and continuation bytes; enough
// for --fault utf-8, which meets FF first), or nothing.
std::optional<std::size_t> notUtf8At(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if ((lead >= 0x80 && lead < 0xC2) || lead >= 0xF5)
      return i;  // a continuation byte, an overlong lead, or no byte of UTF-8
    const std::size_t more = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    if (text.size() - i <= more)
      return i;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
        return i;
    }
    i += more + 1;
  }
  return std::nullopt;
}

std::uint32_t littleEndian32(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// One connection's receive buffer, whole frames taken off its front.
class Frames {
 public:
  explicit Frames(Fault fault) : fault_(fault) {}

  void add(const char* bytes, std::size_t n) { buffer_.append(bytes, n); }

  // Takes every whole frame off the front, printing each. The header (and a
  // document's mark) is judged as soon as it is in, as protocol.md asks, not
  // when the payload is. Returns why to drop the connection, if the stream
  // is broken.
  std::optional<std::string> take() {
    while (buffer_.size() >= kHeaderBytes) {
      const std::uint32_t type = littleEndian32(buffer_.data());
      const std::uint32_t length = littleEndian32(buffer_.data() + 4);
      const bool document = type == 3 || type == 5;
      if (!judged_) {
        if (length > kMaxPayloadBytes) {  // cannot be skipped: even reads-on drops
          say("malformed frame: payload length " + std::to_string(length) + " is over 16 MiB");
          return "malformed frame";
        }
        std::string fault;
        if (length < 2 || length % 2 != 0) {
          fault =
              "payload length " + std::to_string(length) + (length < 2 ? " is below 2" : " is odd");
        } else if (document) {
          if (buffer_.size() < kHeaderBytes + 2)
            return std::nullopt;
          if (buffer_.compare(kHeaderBytes, 2, "\xFF\xFE") != 0)
            fault = "type " + std::to_string(type) + " payload without the byte-order mark FF FE";
        }
        if (!fault.empty()) {
          say("malformed frame: " + fault);
          if (fault_ != Fault::ReadsOn)
            return "malformed frame";
          say("reading on: skipping its " + std::to_string(length) + " bytes");
        }
        judged_ = true;
        malformed_ = !fault.empty();
      }
      if (buffer_.size() - kHeaderBytes < length)
        return std::nullopt;
      if (!malformed_) {
        say("frame type " + std::to_string(type) + ", " + std::to_string(length) + " bytes" +
            (document ? "" : ": unknown type, skipped"));
        arrived_ = true;
        // This fault reads the document as UTF-8 text, where it is UTF-16LE:
        // its mark FF FE is never UTF-8, so every document fails.
        if (fault_ == Fault::Utf8 && document) {
          if (const std::optional<std::size_t> at =
                  notUtf8At(buffer_.substr(kHeaderBytes, length))) {
            say("cannot read the document: byte " + std::to_string(*at) + " is not UTF-8");
            return "the document is not UTF-8";
          }
        }
      }
      buffer_.erase(0, kHeaderBytes + length);
      judged_ = false;
    }
    return std::nullopt;
  }

  bool arrived() const { return arrived_; }  // a whole frame came on this connection

 private:
  Fault fault_;
  std::string buffer_;
  bool judged_ = false;     // the front frame's header has been judged
  bool malformed_ = false;  // ... and found malformed (reads-on skips it)
  bool arrived_ = false;
};

enum class End { Closed, Dropped, TimeUp };

// Reads one connection until it ends. `arrived`: whether a frame came on it.
End follow(net::io_context& io, tcp::socket& socket, Fault fault, Clock::time_point deadline,
           bool& arrived) {
  Frames frames(fault);
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    Clock::time_point until = deadline;
    if (fault == Fault::ReadTimeout)
      until = std::min(deadline, Clock::now() + kReadTimeout);
    std::size_t bytes = 0;
    const error_code error = readSome(io, socket, chunk, until, bytes);
    if (error == net::error::timed_out) {
      if (until == deadline)
        return End::TimeUp;
      say("dropping the connection: nothing arrived for 3 s");
      return End::Dropped;
    }
    if (error == net::error::eof) {
      say("connection closed by the server");
      return End::Closed;
    }
    if (error) {
      say(error == net::error::connection_reset ? "connection reset by the server"
                                                : "connection failed: " + error.message());
      return End::Closed;
    }
    // This fault takes each read for one whole frame; a sound client has no
    // such expectation (a read may hold part of a frame, or several).
    if (fault == Fault::OneFramePerRead &&
        (bytes < kHeaderBytes || littleEndian32(chunk.data() + 4) != bytes - kHeaderBytes)) {
      say("malformed frame: a read of " + std::to_string(bytes) + " bytes is not one whole frame");
      say("dropping the connection: malformed frame");
      return End::Dropped;
    }
    frames.add(chunk.data(), bytes);
    const std::optional<std::string> broken = frames.take();
    arrived = frames.arrived();
    if (broken) {
      say("dropping the connection: " + *broken);
      return End::Dropped;
    }
    if (fault == Fault::StopsReading && arrived) {
      say("not reading any more; the connection stays open until --for runs out");
      std::this_thread::sleep_until(deadline);
      return End::TimeUp;
    }
  }
}

std::string secondsText(std::chrono::milliseconds pause) {
  std::ostringstream text;
  text << static_cast<double>(pause.count()) / 1000;
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> exit = parseArguments(argc, argv, options))
    return *exit;
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  const std::string where = hostPort(options.host, options.portNumber);

  net::io_context io(1);
  Backoff backoff(std::chrono::milliseconds(500), std::chrono::seconds(10));
  while (Clock::now() < deadline) {
    tcp::socket socket(io);
    const error_code error = connectTo(io, socket, options, deadline);
    if (error == net::error::timed_out && Clock::now() >= deadline)
      break;
    if (error) {
      say("cannot connect to " + where + ": " + error.message());
      if (options.fault == Fault::NoReconnect)
        return 1;  // only ever the first connect
    } else {
      say("connected to " + where);
      bool arrived = false;
      const End end = follow(io, socket, options.fault, deadline, arrived);
      // Closed now, not when the next attempt replaces it: a dropped
      // connection is dropped at once, as the server sees it.
      error_code ignored;
      socket.close(ignored);
      if (end == End::TimeUp)
        break;
      if (options.fault == Fault::NoReconnect) {
        say("the connection ended: not connecting again (fault no-reconnect)");
        return 0;
      }
      if (arrived)
        backoff.reset();
    }
    const std::chrono::milliseconds pause =
        options.fault == Fault::TightReconnect ? kTightPause : backoff.next();
    say("reconnecting in " + secondsText(pause) + " s");
    std::this_thread::sleep_until(std::min(deadline, Clock::now() + pause));
  }
  say("--for " +
      secondsText(std::chrono::milliseconds(static_cast<long long>(options.seconds * 1000))) +
      " s ran out: exiting");
  return 0;
}
