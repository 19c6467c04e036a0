// The XML notification documents, returned as UTF-16LE payloads ready to be
// framed. Each call reads the clock for its own time stamp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "speaker.h"

// Seat notification (SeatActivity, message type 5) for `speaker`, with
// `micState` as its microphone state: the loop passes false for a seat that
// has left the list whatever its record says.
std::string generateSeatXML(const Speaker& speaker, bool micState);

// Discussion notification (DiscussionActivity "71", message type 3): one
// participant entry per speaker whose microphone is on, in list order, or an
// empty active list when there is none.
std::string generateDiscussionXML(const std::vector<Speaker>& speakers);

// Discussion notification "80" with an empty participant list, sent when the
// speaker source fails.
std::string generateEmptyXML();

// The same documents as UTF-8 text with a given time stamp.
std::string seatXMLText(const Speaker& speaker, bool micState, std::string_view timeStamp);
std::string discussionXMLText(const std::vector<Speaker>& speakers, std::string_view timeStamp);
std::string emptyXMLText(std::string_view timeStamp);
