/*
 * Collects when each client had each frame, then reduces those times to the figures of the report.
 * During the run, record() files every receipt under its frame's stamp and type, and
 * receivedByAll() tells the waiting loop when enough frames are complete. Afterwards
 * frameFigures() and serverFigures() compute latencies and CPU cost, and toJson() or toTable()
 * prints the finished Report without changing it.
 */
#include "receipts.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "time_stamp.h"
#include "utf16.h"

namespace {

// Takes an actual measurement, without interpolating, at the rank rounded down: of 100 values, p =
// 0.99 gives 98.01 and so index 98, the second largest. `values` must not be empty, or size() - 1
// wraps around; it is a copy because it gets sorted.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

[[gnu::format(printf, 2, 3)]] void appendf(std::string& out, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The text is formatted twice, once to learn its length and once into the string, and a va_list
  // cannot be read twice, hence the copy.
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(length) + 1, format, again);
    out.pop_back();  // vsnprintf's terminating zero
  }
  va_end(again);
}

}  // namespace

void Receipts::record(std::string_view payload, std::uint32_t type, double receivedAt,
                      double notBefore) {
  // A converted text is two bytes longer than its characters need (662 make 1326 bytes); substr(2)
  // drops these two leading bytes, which would not occur in the middle of a document. Converted
  // once, not for each receipt.
  static const std::string marker = toUTF16LEString(" TimeStamp=\"").substr(2);
  const std::size_t at = payload.find(marker);
  constexpr std::size_t kStampLength = 33;
  if (at == std::string::npos || payload.size() < at + marker.size() + 2 * kStampLength)
    return;
  std::string stamp(kStampLength, ' ');
  // The stamp's characters are ASCII, so each one's low byte is the character and the byte after
  // it is skipped: 33 characters from 66 bytes.
  for (std::size_t i = 0; i < stamp.size(); ++i)
    stamp[i] = payload[at + marker.size() + 2 * i];
  const auto sent = parseTimeStamp(stamp);
  if (!sent || *sent < notBefore) {
    // A stamp that cannot be parsed is counted here too.
    ++early;
    return;
  }
  // The first receipt creates the entry and later ones find it. With the type in the key, a seat
  // and a discussion frame with equal stamps stay apart.
  auto [frame, added] = byFrame.try_emplace(Frame{std::move(stamp), type}, Times{*sent, {}});
  frame->second.received.push_back(receivedAt);
}

std::size_t Receipts::receivedByAll(std::size_t clients) const {
  std::size_t full = 0;
  // Counts receipts, not client numbers: with 100 clients, frames with 100, 100 and 99 receipts
  // give 2.
  for (const auto& [frame, times] : byFrame)
    full += times.received.size() >= clients;
  return full;
}

std::vector<FrameFigures> frameFigures(const Receipts& receipts, std::size_t count) {
  std::vector<FrameFigures> figures;
  // The map runs in stamp order, so the oldest frames are reported, including ones that did not
  // reach every client. An entry has at least one receipt, because record() adds one as it creates
  // it; percentile() and the dereferences below depend on that.
  for (const auto& [frame, times] : receipts.byFrame) {
    if (figures.size() == count)
      break;
    std::vector<double> latencies;
    for (double t : times.received)
      latencies.push_back((t - times.sent) * 1000);
    const auto [first, last] = std::minmax_element(times.received.begin(), times.received.end());
    figures.push_back({frame.stamp, frame.type, times.received.size(), percentile(latencies, 0.50),
                       percentile(latencies, 0.99),
                       *std::max_element(latencies.begin(), latencies.end()),
                       (*last - *first) * 1000});
  }
  return figures;
}

ServerFigures serverFigures(const ProcessStats& before, const ProcessStats& during,
                            const ProcessStats& after, std::size_t deliveries) {
  // Measured from `during`, so the cost of connecting is left out. 50,000,000 ns are 50 ms, which
  // over 400 deliveries makes 125 us each.
  const double cpuMs = static_cast<double>(after.cpuNanoseconds - during.cpuNanoseconds) / 1e6;
  return {before, during, cpuMs,
          deliveries > 0 ? cpuMs * 1000 / static_cast<double>(deliveries) : 0.0};
}

std::size_t Report::deliveries() const {
  std::size_t total = 0;
  for (const FrameFigures& frame : frames)
    total += frame.received;
  return total;
}

nlohmann::json toJson(const Report& report) {
  nlohmann::json frames = nlohmann::json::array();
  for (const FrameFigures& frame : report.frames) {
    frames.push_back({{"stamp", frame.stamp},
                      {"type", frame.type},
                      {"received", frame.received},
                      {"p50_ms", frame.p50Ms},
                      {"p99_ms", frame.p99Ms},
                      {"max_ms", frame.maxMs},
                      {"spread_ms", frame.spreadMs}});
  }
  nlohmann::json json = {{"mode", report.mode},
                         {"clients", report.clients},
                         {"connect_seconds", report.connectSeconds},
                         {"lost_connections", report.lostConnections},
                         {"complete", report.complete},
                         {"overhead_ms_per_round", report.overheadMs},
                         {"frames", frames}};
  // Without server figures these keys are absent, not zero, so a reader of the JSON has to test
  // for them.
  if (const auto& server = report.server) {
    json["server_rss_kib_before"] = server->before.rssKiB;
    json["server_rss_kib_during"] = server->during.rssKiB;
    json["server_threads_before"] = server->before.threads;
    json["server_threads_during"] = server->during.threads;
    json["server_cpu_ms"] = server->cpuMs;
    json["deliveries"] = report.deliveries();
    json["server_cpu_us_per_delivery"] = server->cpuUsPerDelivery;
  }
  return json;
}

std::string toTable(const Report& report) {
  std::string out;
  appendf(out, "clients %d, connected in %.2f s, %d connections lost\n", report.clients,
          report.connectSeconds, report.lostConnections);
  if (const auto& server = report.server) {
    // The growth in memory is divided among the clients asked for, a number --clients keeps at 1
    // or more.
    appendf(out,
            "server: %ld KiB, %ld threads before; %ld KiB, %ld threads with clients (%.2f KiB per "
            "client); %.1f ms CPU for %zu deliveries (%.3f us each)\n",
            server->before.rssKiB, server->before.threads, server->during.rssKiB,
            server->during.threads,
            static_cast<double>(server->during.rssKiB - server->before.rssKiB) / report.clients,
            server->cpuMs, report.deliveries(), server->cpuUsPerDelivery);
  }
  appendf(out, "tool overhead: %.2f ms to handle %d receipts\n", report.overheadMs, report.clients);
  appendf(out, "%-40s %13s %8s %8s %8s %9s\n", "frame (time stamp, type)", "got/N", "p50 ms",
          "p99 ms", "max ms", "spread ms");
  for (const FrameFigures& frame : report.frames) {
    // Six digits, the slash and six more fill the 13 columns of "got/N" in the heading; the widths
    // of both formats must change together.
    appendf(out, "%-40s %6zu/%-6d %8.2f %8.2f %8.2f %9.2f\n",
            (frame.stamp + " " + std::to_string(frame.type)).c_str(), frame.received,
            report.clients, frame.p50Ms, frame.p99Ms, frame.maxMs, frame.spreadMs);
  }
  return out;
}
