#include "live_source.h"

#include <cmath>
#include <utility>

#include "json_fields.h"

namespace {

// The kept steps are sealed in blocks of about this size: what a reader of
// the session takes at a time, and what the oldest steps go by.
constexpr std::size_t kBlockBytes = 64 * 1024;

// Seconds, to the millisecond: a saved scenario's times.
double secondsSince(LiveSource::Clock::time_point start) {
  const auto elapsed = LiveSource::Clock::now() - start;
  return std::round(std::chrono::duration<double>(elapsed).count() * 1000) / 1000;
}

// A value as the saved scenario writes it. Names are valid UTF-8 (checked
// on the way in); replaced, never thrown, all the same.
std::string text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string_view> SessionText::next() {
  if (next_ == pieces_.size())
    return std::nullopt;
  const Piece& piece = pieces_[next_++];
  return std::string_view(*piece.text).substr(piece.from);
}

void SessionText::add(std::shared_ptr<const std::string> piece, std::size_t from) {
  if (piece->size() <= from)
    return;
  size_ += piece->size() - from;
  pieces_.push_back({std::move(piece), from});
}

SourcePoll LiveSource::poll() {
  std::lock_guard guard(lock_);
  if (failure_)
    return SourcePoll(Error{*failure_, {}});
  return SourcePoll(speakers_, std::move(prepared_));
}

std::vector<Speaker> LiveSource::speakers() const {
  std::lock_guard guard(lock_);
  return speakers_;
}

std::optional<std::string> LiveSource::failure() const {
  std::lock_guard guard(lock_);
  return failure_;
}

void LiveSource::set(SourceInput input, nlohmann::ordered_json asWritten, bool wake,
                     std::shared_ptr<PreparedDocuments> prepared) {
  {
    std::lock_guard guard(lock_);
    // Nothing goes out for it, so a scenario without it sends the same.
    const bool changesNothing = !input.error && !failure_ && input.speakers == speakers_;
    if (input.error) {
      failure_ = std::move(input.error);
    } else {
      failure_.reset();
      speakers_ = std::move(input.speakers);
      prepared_ = std::move(prepared);
    }
    if (!changesNothing)
      keep(std::move(asWritten));
  }
  if (wake)
    wake_.notify();
}

bool LiveSource::heal() {
  {
    std::lock_guard guard(lock_);
    if (!failure_)
      return false;
    failure_.reset();
    // A scenario has no step of its own for the end of a failure: the list
    // that stands again does it.
    keep({{"speakers", speakersJson(speakers_)}});
  }
  wake_.notify();
  return true;
}

void LiveSource::note(nlohmann::ordered_json step) {
  std::lock_guard guard(lock_);
  keep(std::move(step));
}

void LiveSource::keep(nlohmann::ordered_json step) {
  if (sessionBytes_ == 0)
    return;
  nlohmann::ordered_json timed = {{"at", secondsSince(start_)}};
  for (auto& [key, value] : step.items())
    timed[key] = std::move(value);
  lastAt_ = timed["at"].get<double>();
  std::string written = "," + text(timed);
  keptBytes_ += written.size();
  if (written.size() >= kBlockBytes) {
    // A large step (a whole list) is a block of its own, so that the block
    // being filled, which a reader copies, stays small.
    seal();
    blocks_.push_back(std::make_shared<const std::string>(std::move(written)));
  } else {
    filling_ += written;
    if (filling_.size() >= kBlockBytes)
      seal();
  }
  const std::size_t before = dropped_;
  while (keptBytes_ > sessionBytes_ && (!blocks_.empty() || !filling_.empty()))
    dropOldest();
  if (dropped_ == before)
    return;
  // The steps that stand for those dropped: the list they left, and the
  // failure if one was under way.
  nlohmann::ordered_json left = {{"at", droppedUntil_}, {"speakers", speakersJson(droppedList_)}};
  std::string standing = "," + text(left);
  if (droppedFailure_)
    standing += "," + text({{"at", droppedUntil_}, {"error", *droppedFailure_}});
  droppedText_ = std::make_shared<const std::string>(std::move(standing));
}

void LiveSource::seal() {
  if (filling_.empty())
    return;
  blocks_.push_back(std::make_shared<const std::string>(std::move(filling_)));
  filling_.clear();
}

void LiveSource::dropOldest() {
  seal();
  const std::shared_ptr<const std::string> oldest = std::move(blocks_.front());
  blocks_.pop_front();
  keptBytes_ -= oldest->size();
  // Its steps, each valid when it was kept, are played onto what the
  // dropped steps left, as a scenario plays them.
  const Result<nlohmann::json> steps = parseJson("[" + oldest->substr(1) + "]", "session");
  if (!steps)
    return;
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const JsonField step = JsonField{*steps, "session", ""}.element(i);
    ++dropped_;
    if (const auto at = step.value.find("at"); at != step.value.end() && at->is_number())
      droppedUntil_ = at->get<double>();
    if (step.value.contains("error")) {
      if (Result<std::string> error = step.member("error").string())
        droppedFailure_ = std::move(*error);
    } else if (step.value.contains("speakers")) {
      if (Result<std::vector<Speaker>> list = readSpeakers(step.member("speakers"))) {
        droppedList_ = std::move(*list);
        droppedFailure_.reset();
      }
    } else if (step.value.contains("changes")) {
      std::vector<Speaker> changed = droppedList_;
      if (!applyChanges(step.member("changes"), changed)) {
        droppedList_ = std::move(changed);
        droppedFailure_.reset();
      }
    }
  }
}

void LiveSource::restartClock(Clock::time_point start) {
  std::lock_guard guard(lock_);
  start_ = start;
  blocks_.clear();
  filling_.clear();
  keptBytes_ = 0;
  lastAt_ = 0;
  droppedList_.clear();
  droppedFailure_.reset();
  droppedUntil_ = 0;
  dropped_ = 0;
  droppedText_.reset();
}

void LiveSource::sent(const LastSent& sent) {
  std::lock_guard guard(lock_);
  lastSent_ = sent;
}

LastSent LiveSource::lastSent() const {
  std::lock_guard guard(lock_);
  return lastSent_;
}

SessionText LiveSource::session() const {
  std::lock_guard guard(lock_);
  std::string description = "A session saved from seatcast's control API";
  if (dropped_ > 0) {
    description += "; its first " + std::to_string(dropped_) + " steps, up to " +
                   text(droppedUntil_) + " s, were dropped to keep it within " +
                   std::to_string(sessionBytes_) +
                   " bytes (seatcast --session-bytes): the list they left stands in their place";
  }
  SessionText session;
  session.add(std::make_shared<const std::string>("{\"description\":" + text(description) +
                                                  ",\"timing\":\"live\",\"steps\":["));
  // Every step is written after a comma but the first.
  std::size_t skip = 1;
  const auto step = [&](std::shared_ptr<const std::string> piece) {
    if (!piece || piece->empty())
      return;
    session.add(std::move(piece), std::exchange(skip, 0));
  };
  step(droppedText_);
  for (const std::shared_ptr<const std::string>& block : blocks_)
    step(block);
  step(std::make_shared<const std::string>(filling_));
  session.add(std::make_shared<const std::string>("],\"end\":" + text(lastAt_ + 2) + "}"));
  return session;
}

nlohmann::ordered_json LiveSource::scenario() const {
  SessionText session = this->session();
  std::string whole;
  while (const std::optional<std::string_view> piece = session.next())
    whole += *piece;
  return nlohmann::ordered_json::parse(whole);
}
