/*
 * Keeps a test's own thread apart from the I/O threads and joins them with blocking waits.
 * TestServer hands each query and coroutine to its IoThread and waits for the result, while the
 * clients share one further IoThread whose handlers fulfil a promise the test waits on. A wait
 * that outlasts its limit cancels the operation and then still collects its result, because the
 * handler writes to the waiting function's stack. TestServer's destructor must end its tasks
 * before its IoThread is destroyed, which waits for the context to run dry.
 */
#include "test_support.h"
#include "net.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <set>

#include "utf16.h"
#include "xml_tags.h"

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The clock is read only after a failed check, so a condition that holds at once passes even
    // with a limit of zero. With a limit of 5 ms and checks at 0, 2, 4 and 6 ms, the one at 6 ms
    // still counts.
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

LogCapture::LogCapture() {
  previous_ = setLogSink([this](std::string_view line) {
    std::lock_guard guard(lock_);
    text_.append(line);
  });
}

LogCapture::~LogCapture() {
  setLogSink(std::move(previous_));
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard guard(lock_);
  std::vector<std::string> result;
  std::size_t start = 0;
  // Only text ended by a line break becomes a line: "a\n\nb" gives "a" and an empty line, and "b"
  // waits for its break.
  for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text_.substr(start, end - start));
  }
  return result;
}

std::size_t LogCapture::count(const std::string& prefix) {
  std::size_t n = 0;
  // lines() takes the lock itself and returns a copy, so count() must not hold it: the mutex is
  // not recursive.
  for (const std::string& line : lines())
    n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool LogCapture::waitForCount(const std::string& prefix, std::size_t n,
                              std::chrono::milliseconds limit) {
  return waitUntil([&] { return count(prefix) >= n; }, limit);
}

// The work guard has to exist before the thread starts, or run() would find nothing to do and
// return at once. The order of the members in the class ensures this.
IoThread::IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

IoThread::~IoThread() {
  work_.reset();
  // Whatever still runs now is a task the test failed to stop: say so, and
  // stop the context rather than hang.
  std::promise<void> ended;
  auto done = ended.get_future();
  // A std::thread has no join with a time limit, so a second thread joins it and reports through
  // the promise. That thread uses `ended` by reference and is therefore joined before this
  // function returns.
  std::thread waiter([&] {
    thread_.join();
    ended.set_value();
  });
  if (done.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the I/O thread still had work 20 s after the test";
    io_.stop();
  }
  waiter.join();
}

TestServer::TestServer() {
  if (!io_.run([this] { return serving_.listen(); }))
    throw std::runtime_error("cannot listen");
  port_ = serving_.port();
}

TestServer::~TestServer() {
  // Stop accepting, then close every connection: each task then unregisters
  // (or finds its client gone) and ends.
  io_.run(serving_.stop());
  if (!waitUntil([this] { return connectionTasks() == 0; }, 20s))
    ADD_FAILURE() << "connection tasks still running after the test";
  // The loop may be in an accept pause of up to a second.
  if (!waitUntil([this] { return io_.run([this] { return serving_.accepting(); }) == false; }, 20s))
    ADD_FAILURE() << "the accept loop did not end";
}

std::size_t TestServer::clientCount() {
  return ask([](const Server& server) { return server.clientCount(); });
}

std::size_t TestServer::connectionTasks() {
  return ask([](const Server& server) { return ServerTestAccess::connectionTasks(server); });
}

namespace {

// Made by the first client and kept until the program exits, so it outlives the clients of every
// test.
IoThread& clientThread() {
  static IoThread thread;
  return thread;
}

}  // namespace

TestClient::TestClient(std::uint16_t port, const std::string& host)
    : socket_(clientThread().context()) {
  const net::ip::tcp::endpoint server(net::ip::make_address(host), port);
  std::promise<boost::system::error_code> connected;
  auto result = connected.get_future();
  socket_.async_connect(
      server, [&connected](const boost::system::error_code& error) { connected.set_value(error); });
  if (result.wait_for(10s) != std::future_status::ready) {
    // A server that stopped accepting: its backlog is full.
    net::post(socket_.get_executor(), [this] {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    });
  }
  if (const boost::system::error_code error = result.get())
    throw std::system_error(error, "connect to port " + std::to_string(port));
}

TestClient::~TestClient() {
  close();
}

std::string TestClient::localAddress() const {
  return addressText(socket_.local_endpoint());
}

std::pair<std::size_t, boost::system::error_code> TestClient::read(
    net::mutable_buffer buffer, bool some, std::chrono::milliseconds limit) {
  std::promise<std::pair<std::size_t, boost::system::error_code>> promise;
  auto result = promise.get_future();
  auto done = [&promise](const boost::system::error_code& error, std::size_t n) {
    promise.set_value({n, error});
  };
  if (some) {
    socket_.async_read_some(buffer, done);
  } else {
    net::async_read(socket_, buffer, done);
  }
  // A read that completes just before the cancel keeps its result, although the limit has passed.
  // A cancelled one still reports the bytes it had already read, which readBytes() returns.
  if (result.wait_for(limit) != std::future_status::ready) {
    // Cancelled on the thread that runs the read, which then completes.
    net::post(socket_.get_executor(), [this] {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    });
  }
  return result.get();
}

std::string TestClient::readBytes(std::size_t n, std::chrono::milliseconds limit) {
  std::string data(n, '\0');
  const auto [got, error] = read(net::buffer(data), false, limit);
  data.resize(got);
  return data;
}

// The limit holds for the header and again for the payload, so 5 s can become nearly 10. After a
// frame cut short the stream stands inside it, and a further readFrame() would take payload bytes
// for a header.
std::optional<Frame> TestClient::readFrame(std::chrono::milliseconds limit) {
  const std::string bytes = readBytes(FrameHeader::kSize, limit);
  if (bytes.size() != FrameHeader::kSize)
    return std::nullopt;
  const FrameHeader header = FrameHeader::decode(bytes.data());
  Frame frame{header.type, readBytes(header.payloadLength, limit)};
  if (frame.payload.size() != header.payloadLength)
    return std::nullopt;
  return frame;
}

std::string TestClient::readSome(std::size_t max, std::chrono::milliseconds limit) {
  std::string data(max, '\0');
  const auto [got, error] = read(net::buffer(data), true, limit);
  data.resize(error ? 0 : got);
  return data;
}

bool TestClient::closedByServer(std::chrono::milliseconds limit, std::size_t* drained) {
  std::vector<char> buffer(64 * 1024);
  // Drain anything still queued before the end of stream.
  for (int i = 0; i < 100000; ++i) {
    const auto [got, error] = read(net::buffer(buffer), true, limit);
    // Added to the caller's count, not stored over it, and before the error is looked at, so that
    // bytes read along with an error count too.
    if (drained != nullptr)
      *drained += got;
    if (error == net::error::operation_aborted)
      return false;  // the limit passed
    if (error)
      return true;
  }
  return false;
}

void TestClient::send(const std::string& data) {
  net::write(socket_, net::buffer(data));
}

void TestClient::shutdownSend() {
  socket_.shutdown(net::socket_base::shutdown_send);
}

void TestClient::resetOnClose() {
  socket_.set_option(net::socket_base::linger(true, 0));
}

void TestClient::setBufferSizes(int receiveBytes, int sendBytes) {
  socket_.set_option(net::socket_base::receive_buffer_size(receiveBytes));
  socket_.set_option(net::socket_base::send_buffer_size(sendBytes));
}

void TestClient::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::shared_ptr<Connection> ServerTestAccess::connection(const Server& server, std::int64_t id) {
  const auto found = server.clients.find(id);
  return found == server.clients.end() ? nullptr : found->second.client.conn;
}

bool ServerTestAccess::recipientsMatchClients(const Server& server) {
  std::set<std::int64_t> listed;
  for (std::size_t i = 0; i < server.recipients.size(); ++i) {
    const Server::Recipient& to = server.recipients[i];
    // Each entry must point back to its own index, and a client listed twice fails on the second
    // insert. With the comparison of sizes below, three clients of which one is not Receiving need
    // a list of exactly two.
    if (to.entry->recipient != i || !listed.insert(to.entry->client.id).second)
      return false;
    const auto client = server.clients.find(to.entry->client.id);
    if (client == server.clients.end() || &client->second != to.entry ||
        client->second.client.conn.get() != to.conn || to.behind != (to.entry->behindFrames > 0)) {
      return false;
    }
  }
  std::size_t healthy = 0;
  for (const auto& [id, entry] : server.clients)
    healthy += entry.state == Server::State::Receiving ? 1 : 0;
  return listed.size() == healthy;
}

std::string decodePayload(const std::string& payload) {
  if (payload.size() < 2 || payload.size() % 2 != 0 || payload.compare(0, 2, "\xFF\xFE") != 0) {
    return "<bad payload>";
  }
  DecodedText text = fromUTF16LEString(payload);
  return text.unpairedSurrogates == 0 ? text.utf8 : "<bad payload>";
}

std::optional<std::string> attributeOf(const std::string& xml, std::string_view name,
                                       std::string_view element) {
  StartTags tags(xml);
  if (!(element.empty() ? tags.next() : tags.next(element)))
    return std::nullopt;
  return tags.attribute(name);
}
