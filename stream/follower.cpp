#include "follower.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform.h"

namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A frame's bytes are read into this, then handed to the decoder.
constexpr std::size_t kReadBytes = 64 * 1024;

class StreamErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "seatcast.stream"; }
  std::string message(int value) const override {
    switch (static_cast<StreamError>(value)) {
      case StreamError::ClosedByServer:
        return "connection closed by the server";
      case StreamError::FrameStalled:
        return "timed out";
    }
    return "unknown stream error";
  }
};

// "30 s", or "300 ms" for a time that is not whole seconds.
std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0)
    return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

std::error_code make_error_code(StreamError error) {
  static const StreamErrorCategory category;
  return {static_cast<int>(error), category};
}

bool isMalformedFrame(const std::error_code& code) {
  return code.category() == make_error_code(FrameError{}).category();
}

struct StreamFollower::Impl {
  Impl(net::io_context& context, FollowOptions followOptions, Events handlers)
      : io(context),
        options(std::move(followOptions)),
        events(std::move(handlers)),
        resolver(context),
        pause(context),
        backoff(options.firstRetry, options.lastRetry, options.retryJitter) {}

  net::io_context& io;
  const FollowOptions options;
  const Events events;
  tcp::resolver resolver;
  // The connection, while there is one. Beast's stream, for its deadline on
  // a read, which a late timer cannot fire on the next one.
  std::optional<beast::tcp_stream> stream;
  net::steady_timer pause;  // before the next connect
  Backoff backoff;
  bool stopped = false;

  // Connects `stream`; the error names the step when it cannot.
  net::awaitable<std::optional<Error>> connect() {
    const std::string what = "dial tcp " + hostPort(options.host, options.port);
    stream.emplace(io);
    boost::system::error_code error;
    boost::system::error_code notAddress;
    const net::ip::address address = net::ip::make_address(options.host, notAddress);
    if (!notAddress) {
      // An address needs no resolver (whose lookups run on a thread of Asio's).
      std::tie(error) =
          co_await stream->async_connect(tcp::endpoint(address, options.port), kTuple);
    } else {
      auto [resolveError, endpoints] =
          co_await resolver.async_resolve(options.host, std::to_string(options.port), kTuple);
      if (resolveError)
        co_return Error{what, resolveError};
      if (stopped)
        co_return Error{what, std::make_error_code(std::errc::operation_canceled)};
      tcp::endpoint connected;
      std::tie(error, connected) = co_await stream->async_connect(endpoints, kTuple);
    }
    if (error)
      co_return Error{what, error};
    co_return std::nullopt;
  }

  // Reads frames and hands them on until the connection ends; why it did
  // (of no meaning once stopped). `what` names the read in that error.
  net::awaitable<Error> read(const std::string& what) {
    FrameDecoder decoder;
    std::string buffer(kReadBytes, '\0');
    std::vector<DecodedFrame> frames;
    for (;;) {
      if (decoder.midFrame())
        stream->expires_after(options.restOfAFrame);
      else
        stream->expires_never();
      auto [error, n] = co_await stream->async_read_some(net::buffer(buffer), kTuple);
      if (stopped)
        co_return Error{what, std::make_error_code(std::errc::operation_canceled)};
      if (error == beast::error::timeout) {
        co_return Error{
            what + ": waiting " + durationText(options.restOfAFrame) + " for the rest of a frame",
            StreamError::FrameStalled};
      }
      if (error == net::error::eof)
        co_return Error{what, StreamError::ClosedByServer};
      if (error)
        co_return Error{what, error};
      decoder.feed(std::string_view(buffer.data(), n));
      frames.clear();
      // The frames before a malformed one are handed on, then the error ends
      // the connection.
      const std::optional<Error> broken =
          decoder.drain([&frames](DecodedFrame&& frame) { frames.push_back(std::move(frame)); });
      if (!frames.empty()) {
        backoff.reset();
        events.frames(frames);
        if (stopped)
          co_return Error{what, std::make_error_code(std::errc::operation_canceled)};
      }
      if (broken)
        co_return *broken;
    }
  }
};

StreamFollower::StreamFollower(net::io_context& io, FollowOptions options, Events events)
    : impl_(std::make_unique<Impl>(io, std::move(options), std::move(events))) {}

StreamFollower::~StreamFollower() = default;

net::awaitable<void> StreamFollower::run() {
  Impl& impl = *impl_;
  bool connectedBefore = false;
  while (!impl.stopped) {
    std::optional<Error> why = co_await impl.connect();
    if (impl.stopped)
      break;
    if (!why) {
      boost::system::error_code ignored;
      const tcp::endpoint peer = impl.stream->socket().remote_endpoint(ignored);
      (void)setKeepAlive(impl.stream->socket().native_handle(), impl.options.keepAliveIdle,
                         impl.options.keepAliveInterval, impl.options.keepAliveProbes);
      impl.events.connected(peer, std::exchange(connectedBefore, true));
      if (impl.stopped)
        break;
      why = co_await impl.read("read tcp " + addressText(peer));
      if (impl.stopped)
        break;
    }
    // A new connection starts with a frame header: nothing of this one is kept.
    impl.stream.reset();
    std::optional<std::chrono::milliseconds> retryIn;
    if (impl.options.retry)
      retryIn = impl.backoff.next();
    impl.events.lost(*why, retryIn);
    if (impl.stopped || !retryIn)
      break;
    impl.pause.expires_after(*retryIn);
    co_await impl.pause.async_wait(kTuple);
  }
  impl.stream.reset();
}

void StreamFollower::stop() {
  Impl& impl = *impl_;
  impl.stopped = true;
  impl.resolver.cancel();
  if (impl.stream)
    impl.stream->close();
  impl.pause.cancel();
}
