#include "browsers.h"

#include <utility>
#include <vector>

#include "log.h"

Browsers::Browsers(std::chrono::milliseconds writeLimit, std::shared_ptr<const std::string> newest)
    : writeLimit_(writeLimit), newest_(std::move(newest)) {}

void Browsers::take(net::ip::tcp::socket socket, HttpRequest upgrade, HttpPlace place) {
  if (closed_)
    return;  // the socket closes here
  auto session = std::make_shared<BrowserSession>(
      std::move(socket), std::move(place), writeLimit_,
      [weak = weak_from_this()](const std::shared_ptr<BrowserSession>& ended,
                                const std::string& why) {
        if (const std::shared_ptr<Browsers> self = weak.lock())
          self->ended(ended, why);
      });
  // Among the browsers from the start, so that a stop during the upgrade
  // ends it too.
  sessions_.insert(session);
  session->start(std::move(upgrade), newest_);
}

void Browsers::send(std::shared_ptr<const std::string> state) {
  newest_ = std::move(state);
  // A copy: sending may drop a browser, which leaves the set.
  const std::vector<std::shared_ptr<BrowserSession>> all(sessions_.begin(), sessions_.end());
  for (const auto& session : all)
    session->send(newest_);
}

void Browsers::closeAll() {
  closed_ = true;
  for (const auto& session : std::exchange(sessions_, {}))
    session->goAway();
}

void Browsers::ended(const std::shared_ptr<BrowserSession>& session, const std::string& why) {
  sessions_.erase(session);
  if (why.empty())
    return;
  ++dropped_;
  logLine("⚠️ Dropped browser " + session->peer() + ": " + why);
}
