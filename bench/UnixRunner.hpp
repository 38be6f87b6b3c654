#pragma once

#include "BenchOptions.hpp"
#include "BenchResult.hpp"

#include <string>

namespace orubench {

// Round trips between two processes over Unix-domain sockets, in the shape of one
// ISequentialStream::Write: options.size bytes one way, a 4-byte answer back.
//   "com-layer": a Write through orucom into a stream of the child, which advised it on the
//                parent's connection point, as the COM transport's endpoints do;
//   "raw-unix":  the yardstick, the same bytes by hand over a blocking socket: one writev of a
//                4-byte length and the payload, one read of it into a reused buffer, a 4-byte reply.

// Parent of a com-layer or raw-unix lat run. False with the reason in why.
bool RunUnixLatency(const BenchOptions& options, LatencyResult& result, std::string& why);
// The child of either; answers its exit code.
int RunUnixChild(const BenchOptions& options);

}  // namespace orubench
