#pragma once

#include "BenchOptions.hpp"
#include "BenchResult.hpp"

#include <string>

namespace orubench {

// The yardstick: what a careful hand-written sender without batching achieves over TCP on this
// machine. Blocking sockets with TCP_NODELAY on 127.0.0.1; every message is the transport's
// 20-byte header and its body, written with one writev and read with one read of the header
// and one of the body into buffers that are reused. With --transport raw-batched the same
// frames are gathered into 64 KiB writes and parsed in place out of 64 KiB reads, one thread
// per side: what this framing allows on this machine.

// Parent of a one-way run: listens, starts the sending child, receives options.count messages
// of options.size bytes. False with the reason in why.
bool RunRawThroughput(const BenchOptions& options, ThroughputResult& result, std::string& why);
// Parent of a ping-pong run: sends one message, waits for its echo, options.count times.
bool RunRawLatency(const BenchOptions& options, LatencyResult& result, std::string& why);
// The child of either run; answers its exit code.
int RunRawChild(const BenchOptions& options);

}  // namespace orubench
