// The live sources under attack and load, run as users run them, each on
// free ports: one row of the table below per attack, bounded in count and
// time, each asserting the sound outcome from outside (the stream served,
// the descriptors and memory /proc shows, what the log says).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "proc_stats.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Memory figures of a sanitized build are the sanitizer's (ASan keeps what
// is freed a while), not the program's: those checks are for the others.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kToken = "a-token-for-the-attacks";

// A folder of the test's own, gone with it.
class Scratch {
 public:
  Scratch() { fs::create_directories(dir_); }
  ~Scratch() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

  // A file holding `text`, with `mode`.
  fs::path file(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

 private:
  fs::path dir_ = fs::temp_directory_path() / ("seatcast-attack-" + std::to_string(::getpid()));
};

// A figure of /proc/PID/status, in KiB ("VmHWM", "VmRSS").
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0)
      return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

long descriptors(pid_t pid) {
  const Result<ProcessStats> stats = readProcessStats(pid);
  return stats && stats->descriptors ? *stats->descriptors : -1;
}

// A TCP connection from `from` (a loopback address of its own, so that a
// flood from another one does not count against it), blocking.
int connectFrom(const char* from, std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    throw std::runtime_error(std::string("bind ") + from);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(socket);
    throw std::runtime_error("connect to " + std::to_string(port));
  }
  return socket;
}

// Whatever comes on `socket` within `limit` of the last byte, up to `most`.
std::string readFor(int socket, std::chrono::milliseconds limit, std::size_t most = 1 << 20) {
  std::string text;
  char bytes[16 * 1024];
  while (text.size() < most) {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1)
      break;
    const ssize_t n = ::read(socket, bytes, sizeof bytes);
    if (n <= 0)
      break;
    text.append(bytes, static_cast<std::size_t>(n));
  }
  return text;
}

// One HTTP answer on a kept connection: the head, and the body its
// Content-Length says.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};
Reply readReply(int socket, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string text;
  char byte;
  while (text.find("\r\n\r\n") == std::string::npos) {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1 || ::read(socket, &byte, 1) != 1)
      return {};
    text += byte;
  }
  Reply reply;
  reply.head = text;
  reply.status = std::stoi(text.substr(9, 3));
  std::string lower = reply.head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t field = lower.find("\r\ncontent-length: ");
  const std::size_t length = field == std::string::npos ? 0 : std::stoul(lower.substr(field + 18));
  while (reply.body.size() < length) {
    const std::string more = readFor(socket, limit, length - reply.body.size());
    if (more.empty())
      break;
    reply.body += more;
  }
  return reply;
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& body = {}, const std::string& headers = {}) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
         "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a connection of its own, from `from`.
Reply ask(std::uint16_t port, const std::string& raw, const char* from = "127.0.0.2") {
  const int socket = connectFrom(from, port);
  std::size_t sent = 0;
  while (sent < raw.size()) {
    const ssize_t n = ::send(socket, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
  }
  Reply reply = readReply(socket);
  ::close(socket);
  return reply;
}

std::string speakerJson(std::int64_t id, bool micOn) {
  return R"({"id":)" + std::to_string(id) + R"(,"name":"Speaker )" + std::to_string(id) +
         R"(","seatName":"S)" + std::to_string(id) +
         R"(","prio":false,"prioOn":false,"participantId":)" + std::to_string(id) + R"(,"micOn":)" +
         (micOn ? "true" : "false") + "}";
}

// seatcast with a live source on free ports: the stream's port and, for
// --source http, the control API's, read from its start lines.
class Seatcast {
 public:
  Seatcast(std::vector<std::string> arguments, bool http)
      : process_(withPort(std::move(arguments)), ChildProcess::Output::Standard,
                 http ? ChildProcess::Input::Inherited : ChildProcess::Input::Pipe) {
    stream_ = portIn(process_.readLine(30s).value_or(""), "port ");
    if (http) {
      control_ =
          portIn(process_.readLineContaining("Control API", 30s).value_or(""), "http://127.0.0.1:");
      process_.readLineContaining("Open the control page", 10s);
    }
  }
  ChildProcess& process() { return process_; }
  pid_t pid() const { return process_.pid(); }
  std::uint16_t stream() const { return stream_; }
  std::uint16_t control() const { return control_; }

 private:
  static std::vector<std::string> withPort(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {SEATCAST_EXE, "--port", "0"});
    return arguments;
  }
  ChildProcess process_;
  std::uint16_t stream_ = 0;
  std::uint16_t control_ = 0;
};

// Whether the next frames of `client` hold seat `seat`'s microphone `on`.
bool seesSeat(TestClient& client, std::int64_t seat, bool on) {
  const std::string id = "Seat Id=\"" + std::to_string(seat) + "\"";
  const std::string mic = std::string("MicrophoneActive=\"") + (on ? "true" : "false") + "\"";
  for (int i = 0; i < 20; ++i) {
    const std::optional<Frame> frame = client.readFrame(10s);
    if (!frame)
      return false;
    const std::string text = decodePayload(frame->payload);
    if (frame->type == 5 && text.find(id) != std::string::npos &&
        text.find(mic) != std::string::npos)
      return true;
  }
  return false;
}

// --- the attacks ---

// Slow-header clients by the hundred on the control port, all from one
// address: the control API holds its caps and no more, the stream's
// clients, one connected before and one during the flood, get every change
// made meanwhile (from another address), and the descriptors are back to
// their count once the flood is gone.
void floodOnTheControlPort(const Scratch& scratch) {
  const fs::path token = scratch.file("token", kToken + "\n");
  Seatcast server({"--source", "http", "--control", "127.0.0.1:0", "--token-file", token}, true);
  ASSERT_EQ(
      ask(server.control(), request("PUT", "/speakers", "[" + speakerJson(1, false) + "]")).status,
      200);
  TestClient before(server.stream());
  ASSERT_TRUE(waitUntil([&] { return descriptors(server.pid()) > 0; }, 5s));
  long base = 0;
  // Settled: the request's connection closed on the server's side too.
  ASSERT_TRUE(waitUntil(
      [&] {
        const long now = descriptors(server.pid());
        const bool same = now == base;
        base = now;
        return same;
      },
      5s));
  std::vector<int> flood;
  for (int i = 0; i < 600; ++i) {
    const int socket = connectFrom("127.0.0.1", server.control());
    (void)::send(socket, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);  // and never the rest
    flood.push_back(socket);
  }
  long most = descriptors(server.pid());
  for (int round = 0; round < 3; ++round) {
    const bool on = round % 2 == 0;
    const Reply changed =
        ask(server.control(),
            request("POST", "/changes",
                    R"([{"id":1,"micOn":)" + std::string(on ? "true" : "false") + "}]"));
    EXPECT_EQ(changed.status, 200) << "a change from another address, during the flood";
    EXPECT_TRUE(seesSeat(before, 1, on)) << "round " << round;
    most = std::max(most, descriptors(server.pid()));
    for (const int socket : flood)
      (void)::send(socket, "s", 1, MSG_NOSIGNAL);  // a slow header goes on, a byte at a time
  }
  TestClient during(server.stream());
  ASSERT_EQ(
      ask(server.control(), request("POST", "/changes", R"([{"id":1,"micOn":false}])")).status,
      200);
  EXPECT_TRUE(seesSeat(during, 1, false)) << "a client that connected during the flood";
  EXPECT_TRUE(seesSeat(before, 1, false));
  // 16 served from the flood's address and 16 waiting for their 503; the
  // rest answered at once. The stream's clients take the rest of the table.
  EXPECT_LE(most, base + 2 + 16 + 16 + 8) << "descriptors at the worst of the flood";
  for (const int socket : flood)
    ::close(socket);
  // Those still in the listen queue are accepted, found closed and closed in
  // turn: hundreds of them, which a sanitized build on a busy machine takes
  // many seconds over.
  EXPECT_TRUE(waitUntil([&] { return descriptors(server.pid()) <= base + 1; }, 60s))
      << descriptors(server.pid()) << " descriptors, " << base << " before the flood";
  EXPECT_FALSE(before.closedByServer(100ms)) << "the stream's client is still connected";
}

// Standard input keeps nothing of its lines: a million of them leave the
// memory where it was.
void aMillionStdinLines(const Scratch&) {
  if (kSanitized)
    GTEST_SKIP() << "memory figures of a sanitized build";
  Seatcast server({"--source", "stdin"}, false);
  server.process().writeInput(R"({"speakers":[)" + speakerJson(1, false) + "," +
                              speakerJson(2, true) + "]}\n");
  ASSERT_TRUE(server.process().readLineContaining("stdin:1 set the list", 10s));
  const long before = statusKiB(server.pid(), "VmRSS");
  // Written by a thread of its own while the log is read here: a log that
  // nobody reads drops lines, the last one among them.
  std::thread feeder([&server] {
    std::string lines;
    for (int i = 0; i < 1'000'000; ++i) {
      lines += R"({"changes":[{"id":1,"micOn":)";
      lines += i % 2 == 0 ? "true" : "false";
      lines += "}]}\n";
      if (lines.size() > (1 << 20)) {
        server.process().writeInput(lines);
        lines.clear();
      }
    }
    server.process().writeInput(lines);
    server.process().closeInput();
  });
  const bool ended = server.process().readLineContaining("end of input", 300s).has_value();
  feeder.join();
  ASSERT_TRUE(ended);
  const long after = statusKiB(server.pid(), "VmRSS");
  // Each line kept took some 400 bytes: a million, some 400 MB.
  EXPECT_LT(after - before, 32 << 10) << before << " KiB before, " << after << " KiB after";
}

// The control API keeps its session within --session-bytes, however many
// changes come; GET /scenario gives what is kept, the oldest steps' list
// in their place, and readers that never read cost no copy of it.
void tenThousandPuts(const Scratch& scratch) {
  const fs::path token = scratch.file("token", kToken + "\n");
  Seatcast server({"--source", "http", "--control", "127.0.0.1:0", "--token-file", token,
                   "--session-bytes", "1MiB"},
                  true);
  const int socket = connectFrom("127.0.0.2", server.control());
  const auto list = [](int round) {
    std::string text = "[";
    for (int seat = 1; seat <= 20; ++seat)
      text += (seat > 1 ? "," : "") + speakerJson(seat, (round + seat) % 7 == 0);
    return text + "]";
  };
  const auto put = [&](int round) {
    const std::string raw = request("PUT", "/speakers", list(round));
    EXPECT_EQ(::send(socket, raw.data(), raw.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(raw.size()));
    return readReply(socket).status;
  };
  for (int round = 0; round < 100; ++round)
    ASSERT_EQ(put(round), 200);
  const long before = statusKiB(server.pid(), "VmRSS");
  for (int round = 100; round < 10'000; ++round)
    ASSERT_EQ(put(round), 200) << round;
  ::close(socket);
  const long after = statusKiB(server.pid(), "VmRSS");
  // 9,900 steps of 2.6 KB are 26 MB kept; 1 MiB of them is.
  if (!kSanitized) {
    EXPECT_LT(after - before, 8 << 10) << before << " KiB before, " << after << " KiB after";
  }
  const Reply saved = ask(server.control(), request("GET", "/scenario"));
  ASSERT_EQ(saved.status, 200);
  EXPECT_LE(saved.body.size(), (1u << 20) + (64u << 10) + 8192);
  const nlohmann::json scenario = nlohmann::json::parse(saved.body);
  const std::string description = scenario["description"];
  EXPECT_NE(description.find(" steps, up to "), std::string::npos) << description;
  EXPECT_NE(description.find("were dropped to keep it within 1048576 bytes"), std::string::npos);
  EXPECT_EQ(scenario["steps"].back()["speakers"], nlohmann::json::parse(list(9999)));
  EXPECT_TRUE(scenario["steps"][0].contains("speakers")) << "the list the dropped steps left";
  // Forty readers that ask for it and never read.
  const long unread = statusKiB(server.pid(), "VmRSS");
  std::vector<int> readers;
  for (int i = 0; i < 40; ++i) {
    readers.push_back(connectFrom("127.0.0.3", server.control()));
    const std::string raw = request("GET", "/scenario");
    (void)::send(readers.back(), raw.data(), raw.size(), MSG_NOSIGNAL);
  }
  ASSERT_EQ(ask(server.control(), request("GET", "/speakers")).status, 200);
  if (!kSanitized) {
    EXPECT_LT(statusKiB(server.pid(), "VmRSS") - unread, 8 << 10) << "KiB for 40 unread answers";
  }
  for (const int reader : readers)
    ::close(reader);
}

// JSON nested millions deep, refused as it is read: the peak memory stays
// near the text itself. A line over the cap is passed over unread.
void deepJson(const Scratch& scratch) {
  {
    Seatcast server({"--source", "stdin"}, false);
    const long before = statusKiB(server.pid(), "VmHWM");
    server.process().writeInput(std::string(8u << 20, '[') + "\n");
    const std::string said =
        server.process().readLineContaining("stdin:1", 60s).value_or("nothing");
    EXPECT_NE(said.find("nested deeper than 10 levels"), std::string::npos) << said;
    server.process().writeInput(std::string(60u << 20, '[') + "\n");
    const std::string passed =
        server.process().readLineContaining("stdin:2", 60s).value_or("nothing");
    EXPECT_EQ(passed, "⚠️ stdin:2: longer than 16777216 bytes: passed over");
    if (!kSanitized) {
      EXPECT_LT(statusKiB(server.pid(), "VmHWM") - before, 64 << 10) << "KiB more at the peak";
    }
  }
  const fs::path token = scratch.file("token", kToken + "\n");
  Seatcast server({"--source", "http", "--control", "127.0.0.1:0", "--token-file", token}, true);
  const long before = statusKiB(server.pid(), "VmHWM");
  const Reply refused =
      ask(server.control(), request("PUT", "/speakers", std::string(4u << 20, '[')));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("nested deeper than 10 levels"), std::string::npos) << refused.body;
  if (!kSanitized) {
    EXPECT_LT(statusKiB(server.pid(), "VmHWM") - before, 48 << 10) << "KiB more at the peak";
  }
}

// A token file that is a FIFO or a device is refused at once, before
// anything is served; one others may read, or a short token, is refused.
void tokenFilesThatAreNot(const Scratch& scratch) {
  const fs::path fifo = scratch.dir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path file;
    std::string said;
  };
  const Case cases[] = {
      {fifo, ": a FIFO, not a regular file"},
      {"/dev/zero", ": a character device, not a regular file"},
      {scratch.file("open", kToken + "\n", 0644),
       ": a secret that other users may read (mode 0644); chmod go-w,o-r "},
      {scratch.file("short", "fifteen-chars-x\n"),
       ": the token is 15 characters long; a token needs 16 at least"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    ChildProcess server({SEATCAST_EXE, "--port", "0", "--source", "http", "--control",
                         "127.0.0.1:0", "--token-file", c.file});
    const std::string line = server.readLineContaining("❌", 10s).value_or("");
    EXPECT_EQ(line.rfind("❌ Cannot serve the control API: ", 0), 0u) << line;
    EXPECT_NE(line.find(c.said), std::string::npos) << line;
    EXPECT_EQ(server.waitExit(10s), 1);
  }
  ChildProcess enough({SEATCAST_EXE, "--port", "0", "--source", "http", "--control", "127.0.0.1:0",
                       "--token-file", scratch.file("sixteen", "sixteen-chars-xy\n")});
  EXPECT_TRUE(enough.readLineContaining("Control API and page at", 10s)) << "16 characters do";
}

// The names file as seatcast-web takes it: a FIFO or a device is refused
// at start; one that becomes a FIFO while it runs is refused, the names
// stay, and the end is not held up.
void namesFilesThatAreNot(const Scratch& scratch) {
  const fs::path fifo = scratch.dir() / "names-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& file : {fifo, fs::path("/dev/zero")}) {
    SCOPED_TRACE(file.string());
    ChildProcess web({SEATCAST_WEB_EXE, "--http", "127.0.0.1:0", "--names", file, "127.0.0.1", "1"},
                     ChildProcess::Output::StandardAndError);
    EXPECT_NE(web.readLineContaining("not a regular file", 10s), std::nullopt);
    EXPECT_EQ(web.waitExit(10s), 66);
  }
  const fs::path names = scratch.file("names.json", R"({"1": {"name": "Ada"}})");
  ChildProcess web({SEATCAST_WEB_EXE, "--http", "127.0.0.1:0", "--names", names, "127.0.0.1", "1"},
                   ChildProcess::Output::StandardAndError);
  const std::uint16_t board =
      portIn(web.readLineContaining("Board at", 10s).value_or(""), "http://127.0.0.1:");
  ASSERT_TRUE(web.readLineContaining("Names of 1 seats", 10s));
  fs::remove(names);
  ASSERT_EQ(::mkfifo(names.c_str(), 0600), 0);
  const std::string refused =
      web.readLineContaining("the names stay as they were", 10s).value_or("");
  EXPECT_NE(refused.find("a FIFO, not a regular file"), std::string::npos) << refused;
  EXPECT_EQ(ask(board, "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
  web.signal(SIGTERM);
  EXPECT_EQ(web.waitExit(10s), 0) << "ended while its names file is a FIFO";
}

// A second instance that cannot listen on the first one's control address
// writes no token file; the first one's file stays, and its token works.
void aSecondInstance(const Scratch& scratch) {
  const fs::path runtime = scratch.dir() / "runtime";
  fs::create_directories(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ChildProcess first({SEATCAST_EXE, "--port", "0", "--source", "http", "--control", "127.0.0.1:0"});
  const std::string line = first.readLineContaining("the token is in ", 10s).value_or("");
  const std::uint16_t control = portIn(line, "http://127.0.0.1:");
  const fs::path file =
      runtime / "seatcast" / ("control-token-127.0.0.1_" + std::to_string(control));
  EXPECT_NE(line.find(file.string()), std::string::npos) << line;
  std::string token;
  std::getline(std::ifstream(file), token);
  ASSERT_EQ(token.size(), 64u);
  ChildProcess second({SEATCAST_EXE, "--port", "0", "--source", "http", "--control",
                       "127.0.0.1:" + std::to_string(control)});
  const std::string refused = second.readLineContaining("❌", 10s).value_or("");
  EXPECT_NE(refused.find(": bind: "), std::string::npos) << refused;
  EXPECT_EQ(second.waitExit(10s), 1);
  std::string still;
  std::getline(std::ifstream(file), still);
  EXPECT_EQ(still, token) << "the first one's token is left alone";
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime / "seatcast"), fs::directory_iterator()),
            1);
  const std::string raw = "POST /changes HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          token + "\r\nContent-Length: 2\r\n\r\n[]";
  EXPECT_EQ(ask(control, raw).status, 200) << "the first one takes the token in its file";
  ::unsetenv("XDG_RUNTIME_DIR");
}

// 2,000 clients connecting at once, as after a restart: every one is
// served the next change.
void aReconnectStorm(const Scratch&) {
  std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
  int most = 0;
  somaxconn >> most;
  if (most < 2048)
    GTEST_SKIP() << "net.core.somaxconn is " << most;
  Seatcast server({"--source", "stdin"}, false);
  server.process().writeInput(R"({"speakers":[)" + speakerJson(1, false) + "]}\n");
  ASSERT_TRUE(server.process().readLineContaining("stdin:1 set the list", 10s));
  std::vector<int> clients;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.stream());
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  for (int i = 0; i < 2000; ++i) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    clients.push_back(socket);
  }
  // Every client registered, so that the change is sent to all.
  EXPECT_TRUE(server.process().readLineContaining("👥 Client 2000 connected", 30s));
  server.process().writeInput(R"({"changes":[{"id":1,"micOn":true}]})"
                              "\n");
  std::vector<pollfd> waiting;
  for (const int socket : clients)
    waiting.push_back({socket, POLLIN, 0});
  std::size_t served = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
    if (::poll(waiting.data(), waiting.size(), 100) <= 0)
      continue;
    std::erase_if(waiting, [&](const pollfd& each) {
      if (each.revents == 0)
        return false;
      char byte;
      served += ::read(each.fd, &byte, 1) == 1 ? 1 : 0;
      return true;
    });
  }
  EXPECT_EQ(served, 2000u);
  for (const int socket : clients)
    ::close(socket);
}

// A seat listed twice is refused from standard input (the line named and
// passed over) and from the API (400), by a list and by an added seat.
void aSeatListedTwice(const Scratch& scratch) {
  {
    Seatcast server({"--source", "stdin"}, false);
    server.process().writeInput(R"({"speakers":[)" + speakerJson(1, true) + "," +
                                speakerJson(1, false) + "]}\n");
    EXPECT_EQ(server.process().readLineContaining("stdin:1", 10s),
              "⚠️ stdin:1: /speakers/1/id: seat 1: listed more than once: a live source's list "
              "holds each seat once");
  }
  const fs::path token = scratch.file("token", kToken + "\n");
  Seatcast server({"--source", "http", "--control", "127.0.0.1:0", "--token-file", token}, true);
  const Reply twice = ask(
      server.control(),
      request("PUT", "/speakers", "[" + speakerJson(1, true) + "," + speakerJson(1, false) + "]"));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body,
            "PUT /speakers: /1/id: seat 1: listed more than once: a live source's list holds "
            "each seat once\n");
  ASSERT_EQ(
      ask(server.control(), request("PUT", "/speakers", "[" + speakerJson(1, true) + "]")).status,
      200);
  const Reply added = ask(
      server.control(), request("POST", "/changes", R"([{"add":)" + speakerJson(1, false) + "}]"));
  EXPECT_EQ(added.status, 400);
  EXPECT_EQ(added.body.rfind("POST /changes: /0/add/id: seat 1: listed more than once", 0), 0u)
      << added.body;
}

struct Attack {
  std::string name;
  std::function<void(const Scratch&)> run;
};

void PrintTo(const Attack& attack, std::ostream* out) {
  *out << attack.name;
}

const Attack kAttacks[] = {
    {"FloodOnTheControlPort", floodOnTheControlPort},
    {"AMillionStdinLines", aMillionStdinLines},
    {"TenThousandPuts", tenThousandPuts},
    {"DeepJson", deepJson},
    {"TokenFilesThatAreNot", tokenFilesThatAreNot},
    {"NamesFilesThatAreNot", namesFilesThatAreNot},
    {"ASecondInstance", aSecondInstance},
    {"AReconnectStorm", aReconnectStorm},
    {"ASeatListedTwice", aSeatListedTwice},
};

class Attacked : public ::testing::TestWithParam<Attack> {};

TEST_P(Attacked, HoldsWithTheSoundOutcome) {
  const Scratch scratch;
  GetParam().run(scratch);
}

INSTANTIATE_TEST_SUITE_P(Live, Attacked, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& attack) {
                           return attack.param.name;
                         });

}  // namespace
