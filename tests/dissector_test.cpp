// The Wireshark dissector (tools/wireshark/seatcast.lua) run by tshark: on a
// live capture of the server, and on a capture made from a hex dump holding
// split, packed and malformed frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "child_process.h"
#include "documents.h"
#include "test_support.h"
#include "time_stamp.h"

namespace {

struct Output {
  std::optional<int> status;
  std::vector<std::string> lines;
};

// Runs `script` with sh; its standard output, line by line.
Output shell(const std::string& script, std::chrono::milliseconds limit = 60s) {
  ChildProcess child({"sh", "-c", script});
  Output output;
  while (auto line = child.readLine(limit))
    output.lines.push_back(*line);
  output.status = child.waitExit(limit);
  return output;
}

bool installed(const std::string& program) {
  return shell("command -v " + program + " > /dev/null").status == 0;
}

// Every field tshark shows for the seatcast frames of `capture`, one line per
// packet, the fields split at tabs (several frames in a packet: commas).
std::vector<std::vector<std::string>> dissect(const std::filesystem::path& capture,
                                              const std::string& fields) {
  const Output out =
      shell("tshark -r " + capture.string() + " -X lua_script:" + SEATCAST_DISSECTOR +
            " -Y seatcast -T fields -E occurrence=a " + fields + " 2> /dev/null");
  EXPECT_EQ(out.status, 0);
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : out.lines) {
    std::vector<std::string> row;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
      row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

class Dissector : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"tshark", "text2pcap"}) {
      if (!installed(program))
        GTEST_SKIP() << program << " is not installed (tools/install-deps --wireshark)";
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("seatcast-dissector-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A capture of one TCP stream from port 20000 to `clientPort`, one
  // segment per element of `segments`.
  std::filesystem::path capture(const std::vector<std::string>& segments, int clientPort) {
    const auto dump = dir_ / (std::to_string(clientPort) + ".txt");
    std::ofstream hex(dump);
    for (const std::string& segment : segments) {
      for (std::size_t i = 0; i < segment.size(); ++i) {
        if (i % 16 == 0)
          hex << (i ? "\n" : "") << std::hex << std::setw(6) << std::setfill('0') << i;
        hex << ' ' << std::hex << std::setw(2) << std::setfill('0')
            << static_cast<int>(static_cast<unsigned char>(segment[i]));
      }
      hex << "\n";
    }
    hex.close();
    const auto pcap = dir_ / (std::to_string(clientPort) + ".pcap");
    EXPECT_EQ(shell("text2pcap -q -T 20000," + std::to_string(clientPort) + " " + dump.string() +
                    " " + pcap.string() + " > /dev/null")
                  .status,
              0);
    return pcap;
  }

  std::filesystem::path dir_;
};

std::string header(std::uint32_t type, std::uint32_t length) {
  const auto bytes = FrameHeader{type, length}.encode();
  return std::string(bytes.data(), bytes.size());
}

const Speaker kSeat{3539, "A05", "A05", false, false, 0, true};
constexpr const char* kStamp = "2026-12-15T10:15:05.1234567+01:00";

}  // namespace

// Frames split across segments are reassembled, and several in one segment
// are each dissected, field by field.
TEST_F(Dissector, ReassemblesSplitFramesAndSplitsPackedOnes) {
  const std::string seat =
      *frameMessage(MessageType::Seat, toUTF16LEString(seatXMLText(kSeat, true, kStamp)));
  const std::string discussion =
      *frameMessage(MessageType::Discussion, toUTF16LEString(discussionXMLText({kSeat}, kStamp)));
  const std::string empty =
      *frameMessage(MessageType::Discussion, toUTF16LEString(discussionXMLText({}, kStamp)));
  const auto pcap = capture(
      {seat.substr(0, 100), seat.substr(100) + discussion + empty.substr(0, 4), empty.substr(4)},
      40001);
  const auto rows = dissect(pcap,
                            "-e frame.number -e seatcast.type -e seatcast.length "
                            "-e seatcast.root -e seatcast.timestamp -e seatcast.seat "
                            "-e seatcast.mic -e seatcast.speakers -e _ws.col.Info");
  ASSERT_EQ(rows.size(), 2u);  // the first segment alone holds no whole frame
  EXPECT_EQ(rows[0], (std::vector<std::string>{
                         "2", "5,3", "1326,1138", "SeatActivity,DiscussionActivity",
                         std::string(kStamp) + "," + kStamp, "3539,3539", "true,true", "1",
                         "Seat 3539 A05 microphone on | Active list: 1 speaker"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"3", "3", "678", "DiscussionActivity", kStamp, "",
                                               "", "0", "Active list: 0 speakers"}));
}

// Each fault gets a warning that names it, and the capture goes on.
TEST_F(Dissector, WarnsAboutMalformedFramesNamingTheFault) {
  struct Case {
    std::string stream;
    std::string warning;
  };
  const std::string good = *frameMessage(MessageType::Seat, toUTF16LEString("ok"));
  const Case cases[] = {
      {header(5, 7) + std::string("\xFF\xFE"
                                  "A\0B\0C",
                                  7),
       "Odd payload length"},
      {header(5, 4) + std::string("A\0B\0", 4) + good, "does not start with the byte-order mark"},
      {header(3, 6) + std::string("\xFF\xFE\x00\xD8\x41\x00", 6) + good, "unpaired surrogate"},
      {header(5, 0x02000000) + "\xFF\xFE", "over 16 MiB"},
      {header(9, 2) + "\xFF\xFE", "Unknown message type 9"},
  };
  int port = 40100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    const auto rows = dissect(capture({c.stream}, ++port), "-e _ws.expert.message -e _ws.col.Info");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].at(0).find(c.warning), std::string::npos) << rows[0].at(0);
  }
}

// A capture of a live stream on the loopback interface of a private network
// namespace, on the server's port: two microphone flips of the simulated
// seat (served by seatcast-play once a second), frame by frame.
TEST_F(Dissector, ShowsTheLiveStreamFieldByField) {
  if (shell("unshare --net true").status != 0)
    GTEST_SKIP() << "no private network namespace here (needs root)";
  const auto pcap = dir_ / "live.pcapng";
  // Each step waits for the one before it to be ready, never for a time:
  // the capture until tshark says it is capturing, the listener until the
  // player listens (--reconnect), and the end until the capture file holds
  // the four frames the listener took (in four segments or fewer). Every
  // wait is bounded (30 s).
  const std::string waitFor = "i=0; until ";
  const std::string bounded = "; do i=$((i+1)); [ $i -gt 300 ] && break; sleep 0.1; done; ";
  // The programs' paths are relative to the folder the test runs in; the
  // shell below works in a folder of its own.
  const std::string play = std::filesystem::absolute(SEATCAST_PLAY_EXE).string();
  const std::string flips = std::filesystem::absolute(SEATCAST_FLIPS).string();
  const std::string listen = std::filesystem::absolute(SEATCAST_LISTEN_EXE).string();
  const std::string dissector = std::filesystem::absolute(SEATCAST_DISSECTOR).string();
  const Output run = shell(
      "cd " + dir_.string() +
          " && unshare --net sh -c '"
          "ip link set lo up; "
          "tshark -i lo -f \"tcp port 20000\" -w " +
          pcap.string() + " -q 2> tshark.log & capture=$!; " + waitFor +
          "grep -q \"Capturing on\" tshark.log" + bounded + play + " --wait-clients 1 " + flips +
          " > server.log & server=$!; " + listen +
          " --reconnect --count 4 127.0.0.1 20000 > listen.log 2>&1; " + waitFor +
          "[ $(tshark -r " + pcap.string() + " -X lua_script:" + dissector +
          " -Y seatcast -T fields -e seatcast.type 2> /dev/null | tr , \"\\n\" | wc -l) -ge 4 ]" +
          bounded + "kill $server; wait $server; kill $capture; wait $capture; true'",
      60s);
  ASSERT_EQ(run.status, 0);
  const auto rows = dissect(pcap,
                            "-e seatcast.type -e seatcast.root -e seatcast.event "
                            "-e seatcast.seat -e seatcast.name -e seatcast.mic "
                            "-e seatcast.speakers -e seatcast.timestamp -e _ws.col.Info");
  // The server writes a frame a segment, but on a busy machine TCP may send
  // two that were written back to back in one: such a packet's fields hold
  // a value per frame, split at commas (the Info column at " | ").
  std::vector<std::vector<std::string>> frames;
  for (const auto& row : rows) {
    std::vector<std::vector<std::string>> values;
    std::size_t count = 1;
    for (std::size_t field = 0; field < row.size(); ++field) {
      const std::string separator = field + 1 == row.size() ? " | " : ",";
      std::vector<std::string> parts;
      for (std::size_t from = 0;;) {
        const std::size_t at = row[field].find(separator, from);
        parts.push_back(row[field].substr(from, at - from));
        if (at == std::string::npos)
          break;
        from = at + separator.size();
      }
      count = std::max(count, parts.size());
      values.push_back(std::move(parts));
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::string> frame;
      for (const auto& parts : values)
        frame.push_back(parts.size() == count ? parts[i] : parts.front());
      frames.push_back(std::move(frame));
    }
  }
  // The first four are the first two flips the listener took, one on and
  // one off, in order.
  ASSERT_GE(frames.size(), 4u);
  frames.resize(4);
  const bool firstOn = frames[0].at(5) == "true";
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& row = frames[i];
    const bool on = (i < 2) == firstOn;
    const bool seat = i % 2 == 0;
    EXPECT_EQ(row.at(0), seat ? "5" : "3");
    EXPECT_EQ(row.at(1), seat ? "SeatActivity" : "DiscussionActivity");
    EXPECT_EQ(row.at(2), seat ? "SeatUpdated" : "ActiveListUpdated");
    EXPECT_TRUE(parseTimeStamp(row.at(7))) << row.at(7);
    if (seat) {
      EXPECT_EQ(row.at(3), "3539");
      EXPECT_EQ(row.at(4), "A05");
      EXPECT_EQ(row.at(5), on ? "true" : "false");
      EXPECT_EQ(row.at(8), std::string("Seat 3539 A05 microphone ") + (on ? "on" : "off"));
    } else {
      EXPECT_EQ(row.at(6), on ? "1" : "0");
      EXPECT_EQ(row.at(8), on ? "Active list: 1 speaker" : "Active list: 0 speakers");
    }
  }
}
