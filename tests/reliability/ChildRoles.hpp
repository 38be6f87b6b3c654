#pragma once

#include "ChildProcess.hpp"

#include <string>
#include <vector>

namespace reltest {

// Starts this test binary again as a child that plays one role, with settings in its
// environment ("NAME=value"):
//   load-client   RELIABILITY_PORT, _SEED, _SESSIONS, _MESSAGES: runs that many echo streams
//                 at once, prints "result sessions= sent= verified= bytes_sent= bytes_verified=
//                 sessions_lost=" (and "fault <text>" on a fault), then holds its sessions
//                 until SIGTERM.
//   echo-server   RELIABILITY_PORT (0: any): prints "port <n>", echoes until SIGTERM, then
//                 prints "summary opened= closed= messages=".
//   large-sender  RELIABILITY_PORT, RELIABILITY_BYTES: has three small messages echoed,
//                 prints "ready", queues one message of that many bytes, prints "sending" and
//                 waits to be killed.
//   fast-sender   RELIABILITY_TRANSPORT (socket or com), RELIABILITY_PORT or RELIABILITY_SERVICE,
//                 RELIABILITY_MESSAGES, RELIABILITY_BYTES: queues that many messages of that
//                 size at once (PatternMessage(i, size)), prints "queued" and waits for SIGTERM.
// Every role ends by itself five minutes after its start signal is due, should the parent die.
bool StartRole(testsupport::ChildProcess& child, const std::string& role, std::vector<std::string> env);

}  // namespace reltest
