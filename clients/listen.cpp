// seatcast-listen: connects to a seatcast server and prints every frame as it
// arrives, for people who build clients and want to see what is sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "follower.h"
#include "frame_decoder.h"
#include "net.h"
#include "platform.h"
#include "recording.h"
#include "state.h"
#include "time_stamp.h"
#include "utf16.h"
#include "visible.h"

namespace {

constexpr const char* kDescription =
    R"(Connects to a seatcast server (default localhost 20000; IPv4 and IPv6
hosts) and prints each notification frame as it arrives: a header line with
the local receive time, the message type (number and name) and the payload
size, then the XML document as UTF-8 text. Output is flushed after every
frame, so it can be piped.

Frames of an unknown message type, and unpaired surrogates in a payload, are
reported on standard error and printed all the same.

Text from the stream never reaches the terminal as control characters: in
the text, --pretty and --state output, C0 controls (tab and line feed aside
in a document), DEL, C1 controls, the bidirectional controls that reorder a
line (U+202A to U+202E, U+2066 to U+2069) and lone surrogates are shown as
\u001b, \u0085, \u202e, \ud800 (4 hex digits), a byte that is not UTF-8 as
\xff, and a backslash as \\. --json writes them as JSON escapes (\u001b);
a lone surrogate there is U+FFFD.

--state prints the state instead: each seat's name and microphone, and who
is speaking. On a terminal it redraws a table at each change; otherwise it
prints one line per change. The speaker source is failing from a failure
document on, and well again at the next document of a poll it answered or
once no failure document has come for 2.5 s, which --state shows when it
happens.

--record FILE writes every frame, byte for byte, to FILE as it arrives:
JSON Lines, one frame a line, with its time since the first frame, its
message type and its payload in base64 (docs/recording.md). seatcast-play
plays such a file. Each line is on disk as soon as its frame has arrived;
the file is made with the first frame, so that no run leaves an empty one.
An existing file is not replaced unless --overwrite is given (devices and
pipes, such as /dev/stdout, are written to).

Exit status: 0 after --count frames; 1 when the server cannot be reached or
goes away (without --reconnect); 2 when the stream holds a malformed frame;
64 for a usage error; 73 when the recording cannot be written, or FILE
exists and --overwrite is not given; 74 when standard output cannot be
written (closed, as by `| head`, or full). With --reconnect a malformed
frame is reported and the connection made again, as a client does. Ctrl+C
ends the program at once, as the signal does by default (a POSIX shell
reports status 130); every frame received until then is in the recording.

A server whose path is cut is noticed within 30 s (TCP keep-alive), and a
frame that stops halfway is given up after 30 s. After a reconnect, --state
shows the seats the new stream has not mentioned yet as unconfirmed; a seat
not mentioned for --forget-after minutes is forgotten.)";

constexpr int kExitConnection = 1;
constexpr int kExitMalformed = 2;
constexpr int kExitCannotWrite = 73;
constexpr int kExitOutputFailed = 74;  // sysexits.h's EX_IOERR

// print picks its branch by this value. Text stays in force when none of the four format flags is
// given.
enum class Format { Text, Pretty, Raw, Json, State };

struct Options {
  std::string host = "localhost";
  int port = 20000;
  long count = 0;  // 0: no limit
  Format format = Format::Text;
  bool reconnect = false;
  std::string record;           // the recording's file, if any
  bool overwrite = false;       // replace `record` if it exists
  int forgetAfterMinutes = 60;  // --state: 0 keeps every seat
};

// Writes each frame received to the recording, flushed at once; the time of
// the first frame is 0.
class Recorder {
 public:
  explicit Recorder(const std::string& path) : path_(path) {}

  // False when the line could not be written. The file is made with the
  // first frame: a run that receives nothing leaves none behind.
  bool write(const DecodedFrame& frame) {
    const auto now = std::chrono::steady_clock::now();
    if (!first_) {
      first_ = now;
      out_.open(path_, std::ios::binary | std::ios::trunc);
    }
    out_ << recordingLine(
        {std::chrono::duration<double>(now - *first_).count(), frame.type, frame.payload});
    out_.flush();
    return out_.good();
  }

  const std::string& path() const { return path_; }
  // Once a line could not be written, for good.
  bool failed() const { return first_ && !out_.good(); }

 private:
  std::string path_;
  std::ofstream out_;
  std::optional<std::chrono::steady_clock::time_point> first_;
};

void note(const std::string& message) {
  std::cerr << "seatcast-listen: " << message << std::endl;
}

// One element per line, indented by depth; text stays on its element's line.
std::string indent(const std::string& xml) {
  // For <a><b>x</b></a>, <a> starts at depth 0, <b> goes on a new line with two spaces, x sets
  // inText so that </b> stays beside it, and </a> returns to depth 0 on a line of its own.
  std::string out;
  int depth = 0;
  bool inText = false;
  for (std::size_t at = 0; at < xml.size();) {
    if (xml[at] != '<') {
      const std::size_t end = xml.find('<', at);
      // Without a further '<', end is npos and the count is huge; append cuts it to what is left
      // of the string.
      out.append(xml, at, end - at);
      inText = true;
      at = end == std::string::npos ? xml.size() : end;
      continue;
    }
    const std::size_t end = xml.find('>', at);
    const std::string tag = xml.substr(at, end == std::string::npos ? end : end - at + 1);
    at = end == std::string::npos ? xml.size() : end + 1;
    const bool closing = tag.size() > 1 && tag[1] == '/';
    // <?xml ...?> and <a/> open no level. The size is tested first because a lone '<' at the end
    // of the input makes a tag of one character, with no second one to look at.
    const bool selfContained = tag.size() > 1 && (tag[1] == '?' || tag[tag.size() - 2] == '/');
    if (closing)
      --depth;
    if (!(closing && inText)) {
      if (!out.empty())
        out += '\n';
      // Surplus closing tags take depth below zero; without the clamp the cast would turn -1 into
      // an enormous indent.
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
    // The cast matters where char is signed: a byte such as 0xff would otherwise be a negative
    // index. It gives "ff" here, and the 17th byte starts a new line.
    out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
    out += digits[static_cast<unsigned char>(bytes[i]) & 0xF];
  }
  return out;
}

// Shows the state as of `when` (the local time): redrawn on a terminal, one
// line otherwise.
void showState(const StreamState& state, const std::string& when) {
  static const bool terminal = standardOutputIsTerminal();
  if (terminal) {
    std::cout << "\x1b[H\x1b[2J" << state.table() << "as of " << when << std::endl;
  } else {
    std::cout << when << " " << state.line() << std::endl;
  }
}

// The local time now, as the output writes it.
std::string localTimeNow() {
  const auto now = std::chrono::system_clock::now();
  return formatTimeStamp(now, utcOffset(now));
}

// Applies the frame to `state` and shows the state if it changed.
void printState(StreamState& state, const DecodedFrame& frame, const std::string& received,
                std::chrono::minutes forgetAfter) {
  if (!isKnownMessageType(frame.type)) {
    note("warning: frame at offset " + std::to_string(frame.offset) + " has unknown message type " +
         std::to_string(frame.type) + ": skipped");
    return;
  }
  const auto now = StreamState::Clock::now();
  Result<bool> changed = state.apply(frame.type, payloadText(frame.payload), now);
  if (changed && forgetAfter.count() > 0 && state.forget(now - forgetAfter))
    changed = true;
  if (!changed) {
    note("warning: frame at offset " + std::to_string(frame.offset) + ": " +
         describe(changed.error()));
    return;
  }
  if (*changed)
    showState(state, received);
}

void print(const DecodedFrame& frame, const Options& options, StreamState& state) {
  const Format format = options.format;
  const std::string received = localTimeNow();
  if (format == Format::State) {
    printState(state, frame, received, std::chrono::minutes(options.forgetAfterMinutes));
    return;
  }
  if (!isKnownMessageType(frame.type)) {
    note("warning: frame at offset " + std::to_string(frame.offset) + " has unknown message type " +
         std::to_string(frame.type));
  }
  if (format == Format::Raw) {
    std::cout << received << " type " << frame.type << " " << messageTypeName(frame.type) << ", "
              << frame.payload.size() << " payload bytes\n"
              << hex(*frameMessage(frame.type, frame.payload)) << std::endl;
    return;
  }
  const DecodedText text = fromUTF16LEString(frame.payload);
  if (text.unpairedSurrogates > 0) {
    note("warning: frame at offset " + std::to_string(frame.offset) + " has " +
         std::to_string(text.unpairedSurrogates) + " unpaired surrogate(s), shown as " +
         (format == Format::Json ? "U+FFFD" : "\\uXXXX"));
  }
  if (format == Format::Json) {
    // In the order the help lists them; the document's text is valid UTF-8
    // (the decoder replaces lone surrogates), and the replacing handler keeps
    // dump() from throwing should that ever not hold.
    const nlohmann::ordered_json line = {{"received", received},
                                         {"type", frame.type},
                                         {"name", messageTypeName(frame.type)},
                                         {"payload_bytes", frame.payload.size()},
                                         {"document", text.utf8}};
    std::cout << escapeControlsInJSON(
                     line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
              << std::endl;
    return;
  }
  const std::string document = visibleText(payloadText(frame.payload), Layout::Keep);
  std::cout << received << " type " << frame.type << " " << messageTypeName(frame.type) << ", "
            << frame.payload.size() << " payload bytes\n"
            << (format == Format::Pretty ? indent(document) : document) << std::endl;
}

// Parses the command line into `options`; an exit status when the program
// should end here (--help, --version, a usage error).
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
  CLI::App app(kDescription, "seatcast-listen");
  addCommonOptions(app);
  app.add_option("HOST", options.host, "Server name or address")->capture_default_str();
  app.add_option("PORT", options.port, "Server port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--count", options.count, "Exit after N frames")
      ->check(CLI::Range(1L, std::numeric_limits<long>::max()));
  auto* raw = app.add_flag_callback(
      "--raw", [&] { options.format = Format::Raw; }, "Print each whole frame in hex");
  auto* pretty = app.add_flag_callback(
      "--pretty", [&] { options.format = Format::Pretty; }, "Indent the document");
  auto* json = app.add_flag_callback(
      "--json", [&] { options.format = Format::Json; },
      "Print one JSON object per frame and line: received, type, name, payload_bytes, document");
  auto* stateFlag = app.add_flag_callback(
      "--state", [&] { options.format = Format::State; },
      "Print the state (seats, microphones, who is speaking) at each change instead of the frames");
  raw->excludes(pretty)->excludes(json)->excludes(stateFlag);
  pretty->excludes(json)->excludes(stateFlag);
  json->excludes(stateFlag);
  auto* recordOption =
      app.add_option(
             "--record", options.record,
             "Also write every frame, byte for byte, to FILE (JSON Lines, for seatcast-play)")
          ->type_name("FILE");
  app.add_flag("--overwrite", options.overwrite,
               "Replace the --record FILE if it exists (otherwise the program refuses it, status "
               "73)")
      ->needs(recordOption);
  app.add_flag("--reconnect", options.reconnect,
               "When the server is not there, goes away or sends a malformed frame, connect "
               "again after a growing pause (0.5 s up to 10 s, each drawn from the top half of "
               "its step, back to 0.5 s once a frame has come)");
  app.add_option("--forget-after", options.forgetAfterMinutes,
                 "--state: minutes after which a seat the stream has not mentioned is "
                 "forgotten (0: never)")
      ->check(CLI::Range(0, 60 * 24 * 365))
      ->capture_default_str();
  return parseCommandLine(app, argc, argv);
}

// Makes ready the recording of --record; an exit status when it cannot be
// written. A file that is there holds something someone kept, often an
// earlier recording: replaced only when asked. Devices and pipes
// (/dev/stdout, a FIFO) replace nothing. The file itself is made with the
// first frame.
std::optional<int> openRecording(const Options& options, std::optional<Recorder>& recorder) {
  std::error_code unknown;
  if (!options.overwrite && std::filesystem::is_regular_file(options.record, unknown)) {
    note("not replacing " + options.record + ": the file exists (--overwrite replaces it)");
    return kExitCannotWrite;
  }
  const std::filesystem::path folder =
      std::filesystem::absolute(options.record, unknown).parent_path();
  if (!std::filesystem::is_directory(folder, unknown)) {
    note("cannot write " + options.record + ": " +
         errorText(std::make_error_code(std::errc::no_such_file_or_directory)));
    return kExitCannotWrite;
  }
  recorder.emplace(options.record);
  return std::nullopt;
}

// A run of the program: follows the stream, printing (and recording) every
// frame, until --count frames have come, the output or the recording cannot
// be written, or the stream fails for good (at the first loss without
// --reconnect). With --state it also shows the state when time alone
// changes it: a failing source well again once its failure documents have
// stopped, which no frame comes to say. On the I/O thread, as every call
// here.
class Listening {
 public:
  Listening(net::io_context& io, const Options& options, Recorder* recorder)
      : options_(options),
        recorder_(recorder),
        healing_(io),
        follower_(
            io, followOptions(options),
            {[this](const net::ip::tcp::endpoint& peer, bool again) { connected(peer, again); },
             [this](std::vector<DecodedFrame>& frames) { take(frames); },
             [this](const Error& why, std::optional<std::chrono::milliseconds> retryIn) {
               lost(why, retryIn);
             }}) {}

  net::awaitable<void> run() { return follower_.run(); }

  // The exit status, once the run has ended.
  int status() const { return status_; }

 private:
  static FollowOptions followOptions(const Options& options) {
    FollowOptions follow;
    follow.host = options.host;
    follow.port = static_cast<std::uint16_t>(options.port);
    follow.retry = options.reconnect;
    return follow;
  }

  void connected(const net::ip::tcp::endpoint& peer, bool again) {
    note("connected to " + addressText(peer));
    // What the last stream said may have changed while it was away.
    if (again)
      state_.reconnected(StreamState::Clock::now());
    watchSource();
  }

  // Waits, with --state, for a failing source to count as well again, and
  // shows the state then. Set again after every frame: a new wait replaces
  // the one before. While the stream is lost there is no wait (lost()):
  // time without the stream is not time in which no failure document came.
  void watchSource() {
    const std::optional<StreamState::Clock::time_point> at = state_.sourceWellAt();
    if (options_.format != Format::State || !at || ended_) {
      healing_.cancel();
      return;
    }
    healing_.expires_at(*at);
    healing_.async_wait([this](boost::system::error_code error) {
      if (error || ended_)
        return;  // replaced by a newer wait, or the run ends
      // A wait that expired as a newer one was set comes here too:
      // advance() changes nothing before its time.
      if (state_.advance(StreamState::Clock::now())) {
        showState(state_, localTimeNow());
        if (!std::cout) {
          outputFailed();
          return;
        }
      }
      watchSource();
    });
  }

  // Ends the run for a standard output that is closed or full.
  void outputFailed() {
    const int why = errno;  // as the failed write left it
    end(kExitOutputFailed,
        Error{"write standard output", why != 0 ? std::error_code(why, std::generic_category())
                                                : std::make_error_code(std::errc::io_error)});
  }

  // Recorded before printed, so that a frame on screen is on disk too; the
  // count stops in the middle of what one read brought.
  void take(std::vector<DecodedFrame>& frames) {
    for (const DecodedFrame& frame : frames) {
      if (recorder_ != nullptr && !recorder_->write(frame)) {
        end(kExitCannotWrite,
            Error{"write " + recorder_->path(), std::make_error_code(std::errc::io_error)});
        return;
      }
      print(frame, options_, state_);
      if (!std::cout) {
        outputFailed();
        return;
      }
      if (options_.count > 0 && ++printed_ >= options_.count) {
        end(0, std::nullopt);
        return;
      }
    }
    watchSource();
  }

  void lost(const Error& why, std::optional<std::chrono::milliseconds> retryIn) {
    healing_.cancel();
    if (!retryIn) {
      note(describe(why));
      status_ = isMalformedFrame(why.code) ? kExitMalformed : kExitConnection;
      return;
    }
    note(describe(why) + "; retrying in " + std::to_string(retryIn->count()) + " ms");
  }

  // Ends the run with `status`, saying `why` if there is one.
  void end(int status, const std::optional<Error>& why) {
    if (why)
      note(describe(*why));
    status_ = status;
    ended_ = true;
    healing_.cancel();
    follower_.stop();
  }

  const Options& options_;
  Recorder* recorder_;
  StreamState state_;
  net::steady_timer healing_;  // watchSource()'s
  bool ended_ = false;
  long printed_ = 0;  // frames of every connection, for --count
  int status_ = kExitConnection;
  StreamFollower follower_;
};

// Connects, prints, and with --reconnect connects again after each loss;
// the exit status.
int listen(const Options& options, Recorder* recorder) {
  net::io_context io(1);
  Listening listening(io, options, recorder);
  net::co_spawn(io, listening.run(), net::detached);
  runIOContext(io);
  return listening.status();
}

}  // namespace

int main(int argc, char** argv) {
  const ProcessSetup process;
  Options options;
  if (const std::optional<int> status = parseOptions(argc, argv, options))
    return *status;
  std::optional<Recorder> recorder;
  if (!options.record.empty()) {
    if (const std::optional<int> status = openRecording(options, recorder))
      return *status;
  }
  return listen(options, recorder ? &*recorder : nullptr);
}
