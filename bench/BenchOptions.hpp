#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orubench {

// What one run of the program, parent or child, was asked to do.
struct BenchOptions {
    // "thr", "lat" or "sessions"; a child plays its side of the same mode.
    std::string mode;
    // "socket", "com", "loopback", "raw" or "raw-batched"; sessions always run over "socket".
    // lat also runs over "com-layer" and "raw-unix" (UnixRunner.hpp).
    std::string transport = "socket";
    uint64_t size = 64;
    uint64_t count = 1000;
    // Threads of the transporter's callback executor, in the parent and in the child.
    int threads = 1;
    // Child only: the parent's listening port on 127.0.0.1.
    uint16_t port = 0;
    // Child only, com, com-layer and raw-unix: the service GUID of the parent's COM server, or
    // the name of its class or socket.
    std::string name;
    bool child = false;
};

// The hidden first argument under which the program runs as its own child process.
constexpr const char* kChildCommand = "__child";

// How long a parent waits for its run to complete before it gives up and kills its child.
constexpr std::chrono::seconds kRunDeadline{300};
// How long a child waits for its parent: longer than the parent's own deadline, so that the
// parent is the one that reports a stuck run, yet bounded, so that an orphan ends by itself.
constexpr std::chrono::seconds kChildDeadline{kRunDeadline + std::chrono::seconds(30)};

// The transports of UnixRunner.hpp.
bool IsUnixTransport(const std::string& transport);

// Parses argv (argv[0] is the program). Answers false with a one-line reason in error.
bool ParseBenchOptions(int argc, char** argv, BenchOptions& options, std::string& error);

}  // namespace orubench
