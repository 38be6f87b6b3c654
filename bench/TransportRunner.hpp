#pragma once

#include "BenchOptions.hpp"
#include "BenchResult.hpp"

#include <string>

namespace orubench {

// Runs over the library's transports, as a host would use them: whole messages through
// Session::SendMessage, received by message listeners on the callback executor. The payload is
// one buffer made before the clock starts and sent again and again (SendMessage keeps the
// buffer, it does not copy it), so what is measured is the transport and not the host.
//
// socket: the parent is the server on 127.0.0.1 (port 0, read back), the child the client.
// loopback: one process, sending and receiving on the same session.

// Receives options.count messages; for socket the child sends them.
bool RunTransportThroughput(const BenchOptions& options, ThroughputResult& result, std::string& why);
// Sends one message at a time and sends the next from the listener that receives the echo;
// for socket the child echoes, for loopback the message comes back by itself.
bool RunTransportLatency(const BenchOptions& options, LatencyResult& result, std::string& why);
// The socket child of a thr or lat run; answers its exit code.
int RunClientChild(const BenchOptions& options);

}  // namespace orubench
