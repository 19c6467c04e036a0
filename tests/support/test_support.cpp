#include "test_support.h"

#include <gtest/gtest.h>

#include "frame_decoder.h"

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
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
  for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text_.substr(start, end - start));
  }
  return result;
}

std::size_t LogCapture::count(const std::string& prefix) {
  std::size_t n = 0;
  for (const std::string& line : lines())
    n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool LogCapture::waitForCount(const std::string& prefix, std::size_t n,
                              std::chrono::milliseconds limit) {
  return waitUntil([&] { return count(prefix) >= n; }, limit);
}

TestServer::TestServer() {
  std::string error;
  listener_ = Listener::open(0, error);
  if (!listener_)
    throw std::runtime_error("cannot listen: " + error);
  loop_ = std::make_unique<AcceptLoop>(server_, *listener_);
  acceptThread_ = std::thread([this] { loop_->run(); });
}

TestServer::~TestServer() {
  loop_->stop();
  acceptThread_.join();
  loop_.reset();  // closes the connections and waits for their tasks
}

std::size_t TestServer::clientCount() {
  std::lock_guard guard(server_.clientLock);
  return server_.clients.size();
}

TestClient::TestClient(std::uint16_t port, const std::string& host) {
  std::string error;
  conn_ = connectTcp(host, port, error);
  if (!conn_)
    throw std::runtime_error("cannot connect: " + error);
}

std::string TestClient::readBytes(std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string data;
  char buffer[4096];
  while (data.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !conn_->waitReadable(left))
      break;
    std::string error;
    long got = conn_->receive(buffer, std::min(sizeof buffer, n - data.size()), error);
    if (got <= 0)
      break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

std::optional<Frame> TestClient::readFrame(std::chrono::milliseconds limit) {
  std::string header = readBytes(kFrameHeaderSize, limit);
  if (header.size() != kFrameHeaderSize)
    return std::nullopt;
  auto le32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[at + i])) << (8 * i);
    }
    return value;
  };
  Frame frame{le32(0), readBytes(le32(4), limit)};
  if (frame.payload.size() != le32(4))
    return std::nullopt;
  return frame;
}

bool TestClient::closedByServer(std::chrono::milliseconds limit) {
  if (!conn_->waitReadable(limit))
    return false;
  std::vector<char> buffer(64 * 1024);
  std::string error;
  // Drain anything still queued before the end of stream.
  for (int i = 0; i < 100000; ++i) {
    long got = conn_->receive(buffer.data(), buffer.size(), error);
    if (got <= 0)
      return true;
    if (!conn_->waitReadable(limit))
      return false;
  }
  return false;
}

void TestClient::send(const std::string& data) {
  std::string error = conn_->sendAll(data, 5s);
  if (!error.empty())
    throw std::runtime_error(error);
}

std::string decodePayload(const std::string& payload) {
  if (payload.size() < 2 || payload.size() % 2 != 0 || payload.compare(0, 2, "\xFF\xFE") != 0) {
    return "<bad payload>";
  }
  std::size_t unpaired = 0;
  std::string text = fromUTF16LEString(payload, unpaired);
  return unpaired == 0 ? text : "<bad payload>";
}

std::optional<std::string> attributeValue(const std::string& text, const std::string& name,
                                          std::size_t& from) {
  const std::string marker = " " + name + "=\"";
  const std::size_t start = text.find(marker, from);
  if (start == std::string::npos)
    return std::nullopt;
  const std::size_t valueStart = start + marker.size();
  const std::size_t end = text.find('"', valueStart);
  if (end == std::string::npos)
    return std::nullopt;
  from = end + 1;
  return text.substr(valueStart, end - valueStart);
}

std::optional<std::string> attributeValue(const std::string& text, const std::string& name) {
  std::size_t from = 0;
  return attributeValue(text, name, from);
}
