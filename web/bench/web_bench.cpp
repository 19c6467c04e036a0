// seatcast-web-bench: how long a change takes from its frame to many
// browsers, and what each browser costs seatcast-web in memory. It plays the
// seatcast stream itself on a free loopback port, starts seatcast-web
// against it, opens N WebSocket clients on /live (one thread, Boost.Beast),
// then sends frames that each change the state and times each client's
// update. Runs alternate between the client counts, each with a fresh
// seatcast-web; the report gives the median over the runs.
#include <sys/resource.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "frame.h"
#include "largest_documents.h"
#include "utf16.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Makes co_await hand back the error code as the first element of a tuple instead of throwing, so
// a coroutine here can end quietly with co_return.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

struct Options {
  std::string web;
  std::vector<int> clients{100, 1000};
  int rounds = 3;
  int frames = 5;
  bool largest = false;       // frames of the largest documents instead of a seat's
  bool noCapOptions = false;  // for a seatcast-web from before the connection caps
};

// seatcast-web's resident memory in KiB, from /proc.
long residentKiB(pid_t pid) {
  // For a line such as "VmRSS:     5120 kB", substr(6) drops the label, and stol skips the blanks
  // and stops before the unit, giving 5120. The result is -1 if the file can't be opened, as after
  // the process is gone, or has no such line.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  }
  return -1;
}

// The serial becomes part of the seat's name, so two frames of one run never carry the same state.
std::string seatFrame(int serial) {
  const std::string document =
      R"(<?xml version="1.0" encoding="utf-8"?><SeatActivity Version="1" TimeStamp="2026-12-15T10:15:05.1234567+01:00" Topic="Seat" Type="SeatUpdated"><Seat Id="3539"><SeatData Name="A05 )" +
      std::to_string(serial) +
      R"(" MicrophoneActive="true" SeatType="Delegate" IsSpecialStation="false" /></Seat></SeatActivity>)";
  return *frameMessage(MessageType::Seat, toUTF16LEString(document));
}

// The frames a run sends, each a change: a seat renamed, or (--largest)
// in turn a full active list, a name of '&' and a name of "&amp" (each '&'
// may start a reference), each as large as a frame may be.
std::vector<std::string> framesToSend(const Options& options) {
  std::vector<std::string> frames;
  for (int f = 0; f < options.frames; ++f) {
    if (!options.largest) {
      frames.push_back(seatFrame(f));
      continue;
    }
    const std::string serial = " " + std::to_string(f);
    // The order of the kinds must stay in step with kKinds in Run::go(), which labels the times by
    // the same remainder. Frame 4, for example, has 4 % 3 == 1 and is the name of '&' with the
    // serial " 4".
    const std::string document = f % 3 == 0   ? largest::speakersDocument("Last" + serial)
                                 : f % 3 == 1 ? largest::seatDocument("&", serial)
                                              : largest::seatDocument("&amp", serial);
    frames.push_back(*frameMessage(f % 3 == 0 ? MessageType::Discussion : MessageType::Seat,
                                   toUTF16LEString(document)));
  }
  return frames;
}

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values, not their mean: {1, 2, 3, 4} gives 3.
double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct RunResult {
  double toAllMs = 0;   // frame sent to the last browser's update, median over the frames
  double medianMs = 0;  // frame sent to a browser's update, the median browser and frame
  // Growth in resident memory divided by the browser count: from 20000 to 24000 KiB with 100
  // browsers is 40.
  double kibPerBrowser = 0;
};

// One measurement with one client count, used once: the counters and sockets are never reset for a
// second go(). Everything runs on the calling thread. The coroutines advance only while runUntil()
// or runFor() drives io_, so go() can read and reset the shared counters between those calls
// without a lock.
class Run {
 public:
  Run(const Options& options, int clients) : options_(options), clients_(clients) {}

  std::optional<RunResult> go() {
    // Port 0 lets the system pick a free port. The acceptor is already listening before the child
    // is started, so the child can connect at once, even before acceptStream() runs.
    tcp::acceptor stream(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::vector<std::string> command{options_.web, "--http", "127.0.0.1:0"};
    if (!options_.noCapOptions) {
      // Every browser here comes from one address.
      const std::string cap = std::to_string(clients_ + 64);
      command.insert(command.end(),
                     {"--max-connections", cap, "--max-connections-per-address", cap});
    }
    command.insert(command.end(), {"127.0.0.1", std::to_string(stream.local_endpoint().port())});
    ChildProcess web(command);
    const std::string start = web.readLine(30s).value_or("");
    // The port is read from the line the child prints at its start. The searched prefix is 17
    // characters long, hence at + 17 below, and stoi stops at the first character after the
    // digits. A timeout leaves the line empty and ends up in the same error branch.
    const std::size_t at = start.find("http://127.0.0.1:");
    if (at == std::string::npos) {
      std::cerr << "seatcast-web-bench: seatcast-web did not start: " << start << "\n";
      return std::nullopt;
    }
    http_ = tcp::endpoint(net::ip::make_address("127.0.0.1"),
                          static_cast<std::uint16_t>(std::stoi(start.substr(at + 17))));
    net::co_spawn(io_, acceptStream(stream), net::detached);
    if (!runUntil([&] { return source_.has_value(); }, 10s))
      return std::nullopt;
    runFor(300ms);  // settled
    // Taken after the stream is connected and before any browser exists, so the difference from
    // the later reading leaves out the cost of the stream's connection.
    const long before = residentKiB(web.pid());

    for (int i = 0; i < clients_; ++i)
      net::co_spawn(io_, browser(i), net::detached);
    // Sized after the spawns but before io_ runs again, which is early enough: the browser()
    // bodies that write into it run only inside io_.
    received_.assign(static_cast<std::size_t>(clients_), Clock::time_point{});
    if (!runUntil([&] { return opened_ == clients_; }, 60s)) {
      std::cerr << "seatcast-web-bench: " << opened_ << " of " << clients_ << " browsers opened\n";
      return std::nullopt;
    }
    runFor(300ms);
    const long after = residentKiB(web.pid());

    const std::vector<std::string> frames = framesToSend(options_);
    std::vector<double> toAll;
    std::vector<double> each;
    for (const std::string& frame : frames) {
      // Reset before the frame goes out. Browsers count only while io_ runs, so no update to this
      // frame can be lost by the reset, and anything that arrived in the pause after the previous
      // frame is dropped from the count.
      updates_ = 0;
      const Clock::time_point sent = Clock::now();
      // A blocking write, with the clock already started: the time to hand over the whole frame is
      // part of the result, and no browser's read is handled until it returns.
      net::write(*source_, net::buffer(frame));
      if (!runUntil([&] { return updates_ == clients_; }, 20s)) {
        std::cerr << "seatcast-web-bench: " << updates_ << " of " << clients_ << " updated\n";
        return std::nullopt;
      }
      // received_ holds this frame's times by now, since each browser overwrites its own slot.
      // With arrivals 3, 8 and 5 ms after the send, toAll gets 8 and each gets all three.
      Clock::time_point last = sent;
      for (const Clock::time_point t : received_) {
        last = std::max(last, t);
        each.push_back(std::chrono::duration<double, std::milli>(t - sent).count());
      }
      toAll.push_back(std::chrono::duration<double, std::milli>(last - sent).count());
      if (options_.largest) {
        // toAll already includes this frame, so size() - 1 is the frame's index in framesToSend().
        static const char* const kKinds[] = {"active list", "name of '&'", "name of \"&amp\""};
        std::cout << "  " << clients_ << " browsers, " << kKinds[(toAll.size() - 1) % 3]
                  << ": to all " << toAll.back() << " ms" << std::endl;
      }
      runFor(200ms);
    }
    // A browser looks at the flag only after a read completes. Those waiting in a read are
    // released by the child's end, which fails the read, and io_ has to run once more for them to
    // return.
    stopping_ = true;
    web.terminate();
    runFor(500ms);  // the browsers see their connections end
    return RunResult{median(toAll), median(each),
                     static_cast<double>(after - before) / static_cast<double>(clients_)};
  }

 private:
  // Drives io_ in slices of at most 5 ms and tests the condition between them, so it may return a
  // little after the condition became true. The measured times don't suffer, because browser()
  // takes them itself. restart() is needed each time: an io_context that ran out of work stays
  // stopped, and run_for would then return without running anything.
  template <class Done>
  bool runUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline)
        return false;
      io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }
  void runFor(std::chrono::milliseconds span) {
    io_.restart();
    io_.run_for(span);
  }

  // Takes a single connection and keeps it in source_, which is what go() waits for; on an error
  // source_ stays empty and that wait times out. The acceptor is held by reference and must
  // outlive the coroutine.
  net::awaitable<void> acceptStream(tcp::acceptor& stream) {
    auto [error, socket] = co_await stream.async_accept(kTuple);
    if (!error)
      source_.emplace(std::move(socket));
  }

  // One browser: opens /live, takes the first state, then stamps each update.
  net::awaitable<void> browser(int index) {
    websocket::stream<tcp::socket> ws(io_);
    ws.read_message_max(64u << 20);  // the state of the largest frames is larger than a frame
    auto [connectError] = co_await ws.next_layer().async_connect(http_, kTuple);
    if (connectError)
      co_return;
    auto [handshakeError] = co_await ws.async_handshake("127.0.0.1", "/live", kTuple);
    if (handshakeError)
      co_return;
    beast::flat_buffer buffer;
    auto [firstError, firstSize] = co_await ws.async_read(buffer, kTuple);
    if (firstError)
      co_return;
    // async_read appends to the buffer, so each message is consumed before the next read. The
    // browser counts as opened only now, with its first state behind it, so that state can't be
    // mistaken for an update. One that fails earlier is never counted, and go() gives up at its
    // limit.
    buffer.consume(firstSize);
    ++opened_;
    while (!stopping_) {
      auto [error, n] = co_await ws.async_read(buffer, kTuple);
      if (error)
        co_return;
      received_[static_cast<std::size_t>(index)] = Clock::now();
      ++updates_;
      buffer.consume(n);
    }
  }

  // Held by reference: the caller's options must outlive the run.
  const Options& options_;
  const int clients_;
  net::io_context io_{1};
  // Empty until the child has connected; the frames are written to it.
  std::optional<tcp::socket> source_;
  tcp::endpoint http_;
  int opened_ = 0;
  int updates_ = 0;
  bool stopping_ = false;
  std::vector<Clock::time_point> received_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app(
      "Measures seatcast-web: the time from a frame to every browser's update, and the "
      "memory each browser costs, with N WebSocket clients on loopback. Runs alternate "
      "between the client counts, each with a fresh seatcast-web; medians over the runs.",
      "seatcast-web-bench");
  app.allow_windows_style_options(false);
  app.add_option("--web", options.web, "The seatcast-web executable")->required();
  app.add_option("--clients", options.clients, "Client counts, run in turn")
      ->check(CLI::Range(1, 5000))
      ->capture_default_str();
  app.add_option("--rounds", options.rounds, "Runs of each count")
      ->check(CLI::Range(1, 20))
      ->capture_default_str();
  app.add_option("--frames", options.frames, "Frames timed per run")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  app.add_flag("--no-cap-options", options.noCapOptions,
               "Start seatcast-web without --max-connections and "
               "--max-connections-per-address (a build from before them)");
  app.add_flag("--largest", options.largest,
               "Send the largest documents a frame may carry (16 MiB), in turn an active list "
               "of as many speakers as fit, a name of '&' and a name of \"&amp\", instead of "
               "a seat's change");
  try {
    // CLI11 reports --help as a ParseError too, with exit code 0, and app.exit() prints the text.
    // Real usage errors return 64, which sets them apart from a failed run's 1.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0)
      return app.exit(error);
    std::cerr << "seatcast-web-bench: " << error.what() << "\n";
    return 64;
  }
  // Each browser takes a descriptor here and another in the child, so the soft limit is raised to
  // the hard one. This has to come before the first Run, because a child process inherits the
  // limits in force when it is started.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  // results[c] collects the runs of clients[c], one per round. With the rounds as the outer loop,
  // a slow drift in the machine's load is spread over the counts instead of falling on one.
  std::vector<std::vector<RunResult>> results(options.clients.size());
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t c = 0; c < options.clients.size(); ++c) {
      // The Run is a temporary, so its sockets and io_context are gone before the next one starts.
      // A single failed run ends the program without the table.
      const std::optional<RunResult> result = Run(options, options.clients[c]).go();
      if (!result)
        return 1;
      std::cout << "round " << round + 1 << ", " << options.clients[c] << " browsers: to all "
                << result->toAllMs << " ms, median browser " << result->medianMs << " ms, "
                << result->kibPerBrowser << " KiB per browser" << std::endl;
      results[c].push_back(*result);
    }
  }
  std::cout << "\nbrowsers  to all (ms)  median browser (ms)  KiB per browser   (medians of "
            << options.rounds << " runs, " << options.frames << " frames each)\n";
  for (std::size_t c = 0; c < options.clients.size(); ++c) {
    // Medians of values that are already medians within a run: three rounds with 4, 9 and 5 ms to
    // all print 5, so one disturbed round doesn't move the figure far.
    std::vector<double> toAll, each, memory;
    for (const RunResult& r : results[c]) {
      toAll.push_back(r.toAllMs);
      each.push_back(r.medianMs);
      memory.push_back(r.kibPerBrowser);
    }
    std::printf("%8d  %12.2f  %19.2f  %15.1f\n", options.clients[c], median(toAll), median(each),
                median(memory));
  }
  return 0;
}
