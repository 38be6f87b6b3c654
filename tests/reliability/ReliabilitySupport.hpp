#pragma once

// The log capture (and, through it, TransportError printing by name) and the waits come along.
#include "LogTexts.hpp"
#include "TransportLog.hpp"
#include "WaitFor.hpp"

#include <orutransport/Types.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// Sanitizer builds run several times slower and keep freed memory resident for a while; the
// suite scales its counts and chooses its memory measures by the build it runs in.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELTEST_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define RELTEST_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(RELTEST_ADDRESS_SANITIZER)
#define RELTEST_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(RELTEST_THREAD_SANITIZER)
#define RELTEST_THREAD_SANITIZER 1
#endif

namespace reltest {

namespace logtext = testsupport::logtext;

using orutransport::MessageBuffer;

#if defined(RELTEST_ADDRESS_SANITIZER)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#if defined(RELTEST_THREAD_SANITIZER)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// How big each scenario runs. The plain and AddressSanitizer builds run the full sizes (200
// sessions of 1000 messages, 1000 dropped connections); ThreadSanitizer runs the load with
// fewer messages, for it slows every memory access down by an order of magnitude. With
// RELIABILITY_STRESS=1 in the environment (scripts/stress) every scenario runs larger.
struct Scale {
    bool stress;
    int loadChildren;        // client processes of the load test
    int sessionsPerChild;    // sessions each of them holds at once
    int messagesPerSession;  // echoed and checked, 1 B to 256 KiB each
    int window;              // messages a session has outstanding at most
    int dropConnections;     // opened and dropped at once, with no data
    int badInputRepeats;     // peers per bad-input case, at once
    int slowPeers;           // peers sending one byte every 100 ms
    int silentPeers;         // peers that connect and never send
    int killedSessions;      // client sessions of the killed-server tests
    int behindMessages;      // 1 MiB messages a sender queues at once for a host behind it
};
const Scale& GetScale();

// Resident and peak resident memory of a process, from /proc/<pid>/status (VmRSS, VmHWM).
struct Memory {
    uint64_t residentKiB = 0;
    uint64_t peakKiB = 0;
};
// pid 0: this process.
Memory ReadMemory(pid_t pid = 0);
// Restarts the peak (VmHWM) from the current resident memory, so that a scenario's peak is
// its own; answers false where the kernel does not offer it.
bool ResetPeakMemory();
// Gives memory that is free in the allocator back to the system (malloc_trim, and the
// sanitizer allocator's quarantine and caches when there is one), so that resident memory
// shows what is still in use rather than what the allocator keeps for later.
void ReleaseFreeMemory();
// Bytes the program has allocated and not yet freed, as the allocator counts them (the
// sanitizer's count, or glibc's mallinfo2). Unlike resident memory it ignores what an
// allocator keeps for reuse (caches, quarantine, the shadow of freed memory), so a return to
// the starting level can be held to a tight bound in every build; 0 where neither exists.
uint64_t HeapInUseBytes();
// Resident memory tells how much a scenario still holds only without a sanitizer: ASan
// keeps the shadow of freed memory poisoned, and so resident. Sanitizer builds hold the heap
// count (HeapInUseBytes) to its bound instead.
constexpr bool kResidentMemoryIsExact = !kAddressSanitizer && !kThreadSanitizer;
// How much more resident memory a scenario may leave behind than it found: allocator
// bookkeeping and thread arenas.
constexpr uint64_t kResidentSlackKiB = 8 * 1024;

// Open descriptors of this process.
int OpenDescriptors();
// Raises this process's descriptor limit to its hard limit; answers the limit now in force.
uint64_t RaiseDescriptorLimit();

// One line of the stress table: printed, and appended to $RELIABILITY_REPORT when it is set.
struct Outcome {
    std::string scenario;
    uint64_t sessions = 0;      // well-behaved sessions held at once
    uint64_t sent = 0;          // messages the well-behaved sessions sent
    uint64_t verified = 0;      // echoes that came back byte for byte and in order
    uint64_t badInputs = 0;     // hostile connections or streams tried
    uint64_t sessionsLost = 0;  // well-behaved sessions closed before all their echoes came
    uint64_t bytesLost = 0;     // bytes sent by well-behaved sessions and never echoed intact
    uint64_t peakKiB = 0;       // the server's peak resident memory
    uint64_t finalKiB = 0;      // the server's resident memory once the scenario is over
};
void Report(const Outcome& outcome);

// A 64-bit mixing step (splitmix64); keys of messages are derived through it.
inline uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The size of the message with this key: 1 B to 256 KiB, spread over every power of two, so
// that most are small and every size class occurs; both ends of the range come up regularly.
size_t VariedSize(uint64_t key);
// n bytes drawn from key: two messages with different keys differ in their first 8 bytes.
MessageBuffer PatternMessage(uint64_t key, size_t n);
bool MatchesPattern(const std::vector<unsigned char>& message, uint64_t key, size_t n);

// Non-blocking: drains what the peer's socket has received and answers true once the other
// end has closed (end of stream or reset).
bool SocketSeesClose(int fd);

// The connection layer's lines go to the test log capture while the object lives; the layer
// is silenced again afterwards, so that later scenarios in the same process run unlogged.
class LayerLogCapture {
public:
    LayerLogCapture();
    ~LayerLogCapture();
    LayerLogCapture(const LayerLogCapture&) = delete;
    LayerLogCapture& operator=(const LayerLogCapture&) = delete;
};

// The value of a "key=value" field in a line, or -1.
long long FieldValue(const std::string& line, const std::string& key);

}  // namespace reltest
