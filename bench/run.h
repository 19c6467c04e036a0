// One run of seatcast-bench, from the first connection to the report.
#pragma once

#include "options.h"
#include "receipts.h"
#include "result.h"

// Connects the clients, lets the server register them (or the broker
// confirm every subscription), then waits for the frames, publishing them
// itself where a broker is measured, and reads the server's figures around
// that. Returns the report, whether every client had every frame or not; an
// Error when the server cannot be reached, closed every connection, or sent
// what makes no sense.
Result<Report> measure(const Options& options);
