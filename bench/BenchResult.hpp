#pragma once

#include <cstdint>
#include <vector>

namespace orubench {

// A one-way run: the receiver's clock runs from the arrival of the first message to the arrival
// of the last, so count - 1 messages are timed.
struct ThroughputResult {
    double seconds = 0;
    int64_t rssKb = -1;  // the receiver's peak resident set
};

// A ping-pong run: one round trip per message, from the send to the arrival of its echo.
struct LatencyResult {
    std::vector<double> rttUs;
    int64_t rssKb = -1;  // the sender's peak resident set
};

// An idle-sessions run, measured on the server's side.
struct SessionsResult {
    int64_t baselineKb = -1;  // peak resident set before the server accepted anything
    int64_t peakKb = -1;      // peak resident set once every session was open
};

}  // namespace orubench
