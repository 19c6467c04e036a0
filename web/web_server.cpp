#include "web_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "board_routes.h"
#include "board_state.h"
#include "browsers.h"
#include "frame_decoder.h"
#include "live_record.h"
#include "log.h"
#include "output.h"
#include "platform.h"
#include "report.h"
#include "session.h"

using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// How long a browser may take to send a request.
constexpr auto kRequestTime = std::chrono::seconds(10);
// How often the board looks for seats to forget.
constexpr auto kForgetEvery = std::chrono::seconds(30);
// How long a report once written is given again while the record has not
// changed: writing one holds the thread that serves every browser (30 ms for
// a day's JSON, BENCHMARKS.md), so however many ask, it is written at most
// once a second, or once a change; its end is then at most this old.
constexpr auto kReportFresh = std::chrono::seconds(1);

}  // namespace

// The wiring: the follower's events go into the board, each new state of the
// board to the browsers, and the HTTP server's requests to the board's
// routes. Held by a shared pointer that every task of it keeps, so that it
// stays until the last of them has ended. Every call and every task is on
// the I/O thread.
class WebServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(net::io_context& io, WebOptions options)
      : io_(io),
        options_(std::move(options)),
        http_(io, {.listen = options_.http,
                   .name = "seatcast-web",
                   .clients = "a browser's",
                   .allowHosts = options_.allowHosts,
                   .caps = {options_.maxConnections, options_.maxConnectionsPerAddress},
                   .requestTime = kRequestTime,
                   .writeTime = options_.writeLimit}),
        follower_(io, options_.stream, streamEvents()),
        forgetting_(io),
        healing_(io),
        record_(options_.stream),
        names_(options_.names) {
    board_.setNames(options_.names);
    current_ = std::make_shared<const std::string>(board_.json());
    browsers_ = std::make_shared<Browsers>(options_.writeLimit, current_);
  }

  Result<tcp::endpoint> start() {
    const Result<tcp::endpoint> bound = http_.start(boardRoutes(site()));
    if (!bound)
      return bound;
    net::co_spawn(io_, followStream(shared_from_this()), net::detached);
    if (options_.forgetAfter.count() > 0)
      net::co_spawn(io_, forgetSeats(shared_from_this()), net::detached);
    return bound;
  }

  void setNames(Names names) {
    names_ = names;
    ++recordVersion_;
    board_.setNames(std::move(names));
    publish();
  }

  void stop() {
    stopped_ = true;
    http_.stop();
    follower_.stop();
    forgetting_.cancel();
    healing_.cancel();
    browsers_->closeAll();
  }

 private:
  // What the routes serve.
  BoardSite site() {
    const auto self = shared_from_this();
    return {[self] { return self->current_; }, [self] { return self->figures(); },
            [self](ReportFormat format) { return self->report(format); },
            [self](tcp::socket socket, HttpRequest upgrade, HttpPlace place) {
              self->browsers_->take(std::move(socket), std::move(upgrade), std::move(place));
            }};
  }

  BoardFigures figures() const {
    BoardFigures figures;
    figures.streamUp = board_.link() == BoardState::Link::Connected;
    figures.sourceFailing = board_.sourceFailing();
    figures.browsers = browsers_->count();
    figures.framesRead = framesRead_;
    figures.reconnects = reconnects_;
    figures.browsersDropped = browsers_->dropped();
    if (lastDocumentAt_)
      figures.lastDocumentAge = BoardState::Clock::now() - *lastDocumentAt_;
    return figures;
  }

  // The meeting's record since the stream was first followed, as of now,
  // with the names as they are now; nothing before the first document.
  std::shared_ptr<const std::string> report(ReportFormat format) {
    if (!record_.started())
      return nullptr;
    WrittenReport& written = format == ReportFormat::Html ? html_ : json_;
    const auto now = std::chrono::steady_clock::now();
    if (written.text && written.version == recordVersion_ && now - written.at < kReportFresh)
      return written.text;
    const Report report = makeReport(record_.record(std::chrono::system_clock::now()), names_);
    written = {recordVersion_, now,
               std::make_shared<const std::string>(
                   format == ReportFormat::Html ? htmlReport(report) : jsonReport(report))};
    return written.text;
  }

  // The board's state, once made, to every browser and to /state.
  void publish() {
    current_ = std::make_shared<const std::string>(board_.json());
    browsers_->send(current_);
  }

  // What the follower tells goes to the board, the log and /metrics.
  StreamFollower::Events streamEvents() {
    return {[this](const tcp::endpoint& peer, bool again) { streamConnected(peer, again); },
            [this](std::vector<DecodedFrame>& frames) { takeFrames(frames); },
            [this](const Error& why, std::optional<std::chrono::milliseconds> retryIn) {
              streamLost(why, retryIn);
            }};
  }

  void streamConnected(const tcp::endpoint& peer, bool again) {
    logLine("🔌 Connected to the stream at " + addressText(peer));
    record_.connected(again, std::chrono::system_clock::now());
    ++recordVersion_;
    if (again) {
      // Whatever happened while the stream was away is not known.
      board_.reconnected();
      ++reconnects_;
    }
    board_.setLink(BoardState::Link::Connected, addressText(peer));
    publish();
    watchSource();
  }

  // Takes the frames of one read into the board. A document the state
  // cannot read is reported and passed over, as seatcast-listen --state
  // does.
  void takeFrames(std::vector<DecodedFrame>& frames) {
    // The record names what it skips in the report (its unknown time); the
    // board's log below names each unreadable document already.
    record_.frames(frames, std::chrono::system_clock::now());
    ++recordVersion_;
    bool changed = false;
    for (const DecodedFrame& frame : frames) {
      ++framesRead_;
      lastDocumentAt_ = BoardState::Clock::now();
      const Result<bool> applied = board_.apply(frame, *lastDocumentAt_);
      if (!applied) {
        logLine("⚠️ Frame at offset " + std::to_string(frame.offset) + ": " +
                describe(applied.error()));
        continue;
      }
      changed = changed || *applied;
    }
    // Once per read, not per frame: a poll's frames arrive together.
    if (changed)
      publish();
    watchSource();
  }

  void streamLost(const Error& why, std::optional<std::chrono::milliseconds> retryIn) {
    record_.lost(why, std::chrono::system_clock::now());
    ++recordVersion_;
    board_.setLink(BoardState::Link::Reconnecting, describe(why));
    publish();
    watchSource();
    logLine("⚠️ " + describe(why) +
            (retryIn ? "; retrying in " + std::to_string(retryIn->count()) + " ms" : ""));
  }

  // Waits for the board's next change of time (a failing source well again
  // once its failure documents have stopped), which no frame may come to
  // bring, and publishes it. Set again after every event of the stream: a
  // new wait replaces the one before.
  void watchSource() {
    const std::optional<BoardState::Clock::time_point> at = board_.changesAt();
    if (!at || stopped_) {
      healing_.cancel();
      return;
    }
    healing_.expires_at(*at);
    healing_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (error || self->stopped_)
        return;  // replaced by a newer wait, or stopped
      // A wait that expired as a newer one was set comes here too: advance()
      // changes nothing before its time.
      if (self->board_.advance(BoardState::Clock::now()))
        self->publish();
      self->watchSource();
    });
  }

  // Follows the stream until the server stops.
  net::awaitable<void> followStream(std::shared_ptr<Impl> self) {
    co_await follower_.run();
    (void)self;  // kept alive until here
  }

  // Forgets, now and then, the seats the stream has not mentioned for
  // options_.forgetAfter: those of an earlier meeting.
  net::awaitable<void> forgetSeats(std::shared_ptr<Impl> self) {
    while (!stopped_) {
      forgetting_.expires_after(kForgetEvery);
      auto [cancelled] = co_await forgetting_.async_wait(kTuple);
      if (cancelled || stopped_)
        break;
      if (board_.forget(BoardState::Clock::now() - options_.forgetAfter))
        publish();
    }
    (void)self;
  }

  net::io_context& io_;
  const WebOptions options_;
  HttpServer http_;
  StreamFollower follower_;
  net::steady_timer forgetting_;
  net::steady_timer healing_;  // watchSource()'s
  BoardState board_;
  // The meeting's record since the stream was first followed, for /report:
  // it grows with the interventions, as seatcast-report's does.
  LiveRecord record_;
  Names names_;  // the names the report gives, as the board's
  // What the last reports were written of: the record and the names as
  // they were at `version`, which each change of either counts.
  struct WrittenReport {
    std::uint64_t version = 0;
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<const std::string> text;
  };
  std::uint64_t recordVersion_ = 0;
  WrittenReport html_, json_;
  std::shared_ptr<const std::string> current_;  // board_.json(), as last sent
  std::shared_ptr<Browsers> browsers_;
  // What /metrics tells beside the browsers.
  std::uint64_t framesRead_ = 0;
  std::uint64_t reconnects_ = 0;
  std::optional<BoardState::Clock::time_point> lastDocumentAt_;
  bool stopped_ = false;
};

WebServer::WebServer(net::io_context& io, WebOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {}

WebServer::~WebServer() = default;

Result<tcp::endpoint> WebServer::start() {
  return impl_->start();
}

void WebServer::setNames(Names names) {
  impl_->setNames(std::move(names));
}

void WebServer::stop() {
  impl_->stop();
}
