/*
 * Measures memory and descriptors through /proc and the allocator, generates and checks message
 * contents, and writes result lines for the reliability scenarios. A scenario usually frees idle
 * memory and resets the peak, takes its baseline, runs, then measures again and reports. Message
 * sizes and bytes are pure functions of a 64-bit key, so the sender and the checker need to share
 * only the key. The scale is fixed once per process, while the log capture swaps a process-wide
 * logger.
 */
#include "ReliabilitySupport.hpp"

#include "ChildProcess.hpp"

#include <orutransport/connection/ZelConnectionEnv.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Present only when a sanitizer runtime is linked in.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace reltest {

const Scale& GetScale() {
    // The environment is read on the first call only; changing RELIABILITY_STRESS later has no
    // effect in this process.
    static const Scale scale = [] {
        Scale s{};
        s.stress = testsupport::EnvValue("RELIABILITY_STRESS") == "1";
        if (s.stress) {
            s.loadChildren = 8;
            s.sessionsPerChild = 125;
            s.messagesPerSession = 1000;
            s.window = 4;
            s.dropConnections = 5000;
            s.badInputRepeats = 100;
            s.slowPeers = 200;
            s.silentPeers = 500;
            s.killedSessions = 200;
            s.behindMessages = 500;
        } else {
            s.loadChildren = 4;
            s.sessionsPerChild = 50;
            s.messagesPerSession = 1000;
            s.window = 4;
            s.dropConnections = 1000;
            s.badInputRepeats = 4;
            s.slowPeers = 10;
            s.silentPeers = 10;
            s.killedSessions = 20;
            s.behindMessages = 100;
            // Applies to the normal sizes only: a stress run under ThreadSanitizer keeps its 1000
            // messages.
            if (kThreadSanitizer) {
                // ThreadSanitizer needs minutes for 1000 messages a session: it holds the
                // 200 sessions and checks 300 messages on each.
                s.messagesPerSession = 300;
            }
        }
        return s;
    }();
    return scale;
}

// Fields stay 0 when the status file can't be opened or has no Vm lines, as for a killed process,
// so a child must be measured before it is killed.
Memory ReadMemory(pid_t pid) {
    Memory m;
    const std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &kib) == 1) m.residentKiB = kib;
        if (std::sscanf(line.c_str(), "VmHWM: %llu kB", &kib) == 1) m.peakKiB = kib;
    }
    return m;
}

bool ResetPeakMemory() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

void ReleaseFreeMemory() {
    // The weak symbol's address is null without a sanitizer runtime, so it must be tested before
    // the call.
    if (__sanitizer_purge_allocator != nullptr) __sanitizer_purge_allocator();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

uint64_t HeapInUseBytes() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 info = mallinfo2();
    // glibc counts blocks it maps directly in hblkhd, not in uordblks; without the second term a
    // very large message body would go unnoticed.
    return (uint64_t)info.uordblks + (uint64_t)info.hblkhd;
#else
    return 0;
#endif
}

int OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(dir)) {
        // Skips "." and "..". With descriptors 0, 1 and 2 open, the loop counts 4 and the result
        // is 3.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n - 1;  // the directory's own descriptor
}

uint64_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read again because setrlimit may have failed; the answer is then the old limit.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

void Report(const Outcome& o) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "scenario=%s sessions=%llu sent=%llu verified=%llu bad=%llu sessions_lost=%llu bytes_lost=%llu "
                  "peak_kib=%llu final_kib=%llu\n",
                  o.scenario.c_str(), (unsigned long long)o.sessions, (unsigned long long)o.sent,
                  (unsigned long long)o.verified, (unsigned long long)o.badInputs, (unsigned long long)o.sessionsLost,
                  (unsigned long long)o.bytesLost, (unsigned long long)o.peakKiB, (unsigned long long)o.finalKiB);
    std::printf("reliability: %s", line);
    std::fflush(stdout);
    const std::string path = testsupport::EnvValue("RELIABILITY_REPORT");
    if (path.empty()) return;
    // One write with O_APPEND: lines of concurrent writers never interleave.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t written = write(fd, line, std::strlen(line));
    (void)written;
    close(fd);
}

// Apart from the 1 in 61 keys sent straight to the maximum, a bit count picks the size class and
// other bits of r the place in it. With bits = 3 the mask is 7 and the size 1 to 8; bits = 0 gives
// 1, and bits = 18 reaches at most 262144, so 256 KiB is never exceeded.
size_t VariedSize(uint64_t key) {
    const uint64_t r = Mix(key ^ 0x5A656C21ULL);
    if ((r >> 40) % 61 == 0) return 256 * 1024;
    const unsigned bits = (unsigned)(r % 19);  // 0 to 18
    return 1 + (size_t)((r >> 8) & ((uint64_t(1) << bits) - 1));
}

namespace {

// The fill of PatternMessage and MatchesPattern: one 64-bit state per 8 bytes.
template <class Visit>
bool ForEachPatternWord(size_t n, uint64_t key, Visit visit) {
    // For n = 20 the visits are at 0, 8 and 16, and the visitors cut the last word to 4 bytes.
    // With n = 0 nothing is visited and the answer is true.
    uint64_t state = Mix(key);
    for (size_t at = 0; at < n; at += 8) {
        if (!visit(at, state)) return false;
        state = Mix(state);
    }
    return true;
}

}  // namespace

MessageBuffer PatternMessage(uint64_t key, size_t n) {
    MessageBuffer m(new std::vector<unsigned char>(n));
    unsigned char* p = m->data();
    ForEachPatternWord(n, key, [&](size_t at, uint64_t word) {
        const size_t k = n - at < 8 ? n - at : 8;
        std::memcpy(p + at, &word, k);
        return true;
    });
    return m;
}

bool MatchesPattern(const std::vector<unsigned char>& message, uint64_t key, size_t n) {
    // Must come first: the comparison below reads n bytes from the message.
    if (message.size() != n) return false;
    const unsigned char* p = message.data();
    return ForEachPatternWord(n, key, [&](size_t at, uint64_t word) {
        const size_t k = n - at < 8 ? n - at : 8;
        return std::memcmp(p + at, &word, k) == 0;
    });
}

bool SocketSeesClose(int fd) {
    unsigned char scratch[16384];
    for (;;) {
        const ssize_t k = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (k > 0) continue;
        if (k == 0) return true;
        // An empty queue or an interrupted call says nothing about the peer, so the answer is
        // false and the caller has to ask again. Other errors, such as a reset, count as closed.
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

LayerLogCapture::LayerLogCapture() {
    // Cleared first, so that counts start from this scenario's own lines.
    testsupport::TransportLog::Instance().Clear();
    ZelConnectionEnv::SetLogger(&testsupport::TransportLog::ZelLine);
}

LayerLogCapture::~LayerLogCapture() {
    // Sets no logger rather than the previous one, so captures must not overlap: the first to end
    // silences the other.
    ZelConnectionEnv::SetLogger(nullptr);
    testsupport::TransportLog::Instance().Clear();
}

long long FieldValue(const std::string& line, const std::string& key) {
    const std::string needle = key + "=";
    size_t at = 0;
    while ((at = line.find(needle, at)) != std::string::npos) {
        // The key must start a field. Looking for "sent" in "bytes_sent=900 sent=4", the first hit
        // follows an underscore and is passed over; the second gives 4.
        if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ',') {
            return std::strtoll(line.c_str() + at + needle.size(), nullptr, 10);
        }
        at += needle.size();
    }
    return -1;
}

}  // namespace reltest
