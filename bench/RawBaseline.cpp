#include "RawBaseline.hpp"

#include "BenchChild.hpp"
#include "Measure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace orubench {

namespace {

constexpr uint32_t kMagic = 0x5A656C21;  // "Zel!"
constexpr uint32_t kHeaderLength = 20;
constexpr uint32_t kDataPushId = 1;
constexpr uint64_t kMaxBody = 1ULL << 30;

void PutU32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t GetU32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void EncodeHeader(unsigned char* header, uint64_t bodyLength) {
    PutU32(header, kMagic);
    PutU32(header + 4, kHeaderLength);
    PutU32(header + 8, kDataPushId);
    PutU32(header + 12, static_cast<uint32_t>(bodyLength >> 32));
    PutU32(header + 16, static_cast<uint32_t>(bodyLength));
}

bool DecodeHeader(const unsigned char* header, uint64_t& bodyLength, std::string& why) {
    if (GetU32(header) != kMagic || GetU32(header + 4) != kHeaderLength || GetU32(header + 8) != kDataPushId) {
        why = "raw: a message arrived with a bad header";
        return false;
    }
    bodyLength = (static_cast<uint64_t>(GetU32(header + 12)) << 32) | GetU32(header + 16);
    if (bodyLength > kMaxBody) {
        why = "raw: a header announced a body over 1 GiB";
        return false;
    }
    return true;
}

class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ~ScopedFd() { Reset(-1); }
    int Get() const { return fd_; }
    void Reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

std::string Errno(const char* what) { return std::string("raw: ") + what + ": " + std::strerror(errno); }

bool SetNoDelay(int fd, std::string& why) {
    const int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        why = Errno("TCP_NODELAY");
        return false;
    }
    return true;
}

// A stuck peer must not hold a blocking call for ever: the run has a deadline of its own.
bool SetTimeouts(int fd, std::string& why) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(kRunDeadline.count());
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        why = Errno("socket timeouts");
        return false;
    }
    return true;
}

// One recv that waits for all n bytes; it is repeated only when a signal or the socket's end
// cut it short. Answers 1 when all arrived, 0 at the end of stream before the first byte, -1
// otherwise.
int ReadExactly(int fd, unsigned char* p, size_t n, std::string& why) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, p + got, n - got, MSG_WAITALL);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            if (got == 0) return 0;
            why = "raw: the connection ended inside a message";
            return -1;
        } else if (errno != EINTR) {
            why = Errno("read");
            return -1;
        }
    }
    return 1;
}

// One writev of header and body; repeated over the rest only after a short write.
bool WriteMessage(int fd, unsigned char* header, const unsigned char* body, size_t size, std::string& why) {
    EncodeHeader(header, size);
    iovec iov[2];
    iov[0].iov_base = header;
    iov[0].iov_len = kHeaderLength;
    iov[1].iov_base = const_cast<unsigned char*>(body);
    iov[1].iov_len = size;
    iovec* next = iov;
    int left = 2;
    while (left > 0) {
        const ssize_t w = writev(fd, next, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            why = Errno("writev");
            return false;
        }
        size_t done = static_cast<size_t>(w);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<unsigned char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

// Reads one message into body, which grows to the largest body seen and is reused. Answers 1
// for a message, 0 at the end of stream between messages, -1 on failure.
int ReadMessage(int fd, unsigned char* header, std::vector<unsigned char>& body, uint64_t& size, std::string& why) {
    const int h = ReadExactly(fd, header, kHeaderLength, why);
    if (h <= 0) return h;
    if (!DecodeHeader(header, size, why)) return -1;
    if (body.size() < size) body.resize(size);
    if (size == 0) return 1;
    return ReadExactly(fd, body.data(), size, why) == 1 ? 1 : -1;
}

bool Listen(ScopedFd& listener, uint16_t& port, std::string& why) {
    listener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.Get() < 0) {
        why = Errno("socket");
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener.Get(), 1) != 0 ||
        getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        why = Errno("listen on 127.0.0.1:0");
        return false;
    }
    port = ntohs(addr.sin_port);
    return true;
}

// Starts the child and accepts its connection; a child that dies first ends the wait.
bool StartAndAccept(const BenchOptions& options, BenchChild& child, ScopedFd& connection, std::string& why) {
    ScopedFd listener;
    uint16_t port = 0;
    if (!Listen(listener, port, why)) return false;
    if (!child.Start({options.mode, "--transport", "raw", "--port", std::to_string(port), "--size",
                      std::to_string(options.size), "--count", std::to_string(options.count)},
                     nullptr)) {
        why = "raw: could not start the child process";
        return false;
    }
    pollfd fds[2] = {{listener.Get(), POLLIN, 0}, {child.ExitFd(), POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kRunDeadline).count()));
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) {
        why = ready == 0 ? "raw: the child did not connect within the deadline" : "raw: the child ended before it connected";
        return false;
    }
    connection.Reset(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.Get() < 0) {
        why = Errno("accept");
        return false;
    }
    return SetNoDelay(connection.Get(), why) && SetTimeouts(connection.Get(), why);
}

}  // namespace

bool RunRawThroughput(const BenchOptions& options, ThroughputResult& result, std::string& why) {
    BenchChild child;
    ScopedFd connection;
    if (!StartAndAccept(options, child, connection, why)) {
        child.Kill();
        return false;
    }
    unsigned char header[kHeaderLength];
    std::vector<unsigned char> body(options.size);
    BenchClock::time_point first;
    for (uint64_t n = 0; n < options.count; ++n) {
        uint64_t size = 0;
        const int r = ReadMessage(connection.Get(), header, body, size, why);
        if (r <= 0) {
            if (r == 0) why = "raw: the connection ended after " + std::to_string(n) + " messages";
            child.Kill();
            return false;
        }
        if (size != options.size) {
            why = "raw: a message of " + std::to_string(size) + " bytes arrived";
            child.Kill();
            return false;
        }
        if (n == 0) first = BenchClock::now();
    }
    result.seconds = SecondsBetween(first, BenchClock::now());
    result.rssKb = PeakRssKb();
    connection.Reset(-1);
    return child.Finish(why);
}

bool RunRawLatency(const BenchOptions& options, LatencyResult& result, std::string& why) {
    BenchChild child;
    ScopedFd connection;
    if (!StartAndAccept(options, child, connection, why)) {
        child.Kill();
        return false;
    }
    const std::vector<unsigned char> payload = MakePayload(options.size);
    unsigned char sendHeader[kHeaderLength];
    unsigned char recvHeader[kHeaderLength];
    std::vector<unsigned char> body(options.size);
    result.rttUs.reserve(options.count);
    for (uint64_t n = 0; n < options.count; ++n) {
        uint64_t size = 0;
        const BenchClock::time_point sent = BenchClock::now();
        if (!WriteMessage(connection.Get(), sendHeader, payload.data(), payload.size(), why)) {
            child.Kill();
            return false;
        }
        const int r = ReadMessage(connection.Get(), recvHeader, body, size, why);
        const BenchClock::time_point back = BenchClock::now();
        if (r <= 0 || size != options.size) {
            if (r == 0) why = "raw: the connection ended after " + std::to_string(n) + " echoes";
            if (r > 0) why = "raw: an echo of " + std::to_string(size) + " bytes arrived";
            child.Kill();
            return false;
        }
        result.rttUs.push_back(MicrosecondsBetween(sent, back));
    }
    result.rssKb = PeakRssKb();
    // Our end first: the echoing child reads the end of stream and exits.
    connection.Reset(-1);
    return child.Finish(why);
}

int RunRawChild(const BenchOptions& options) {
    std::string why;
    ScopedFd connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(options.port);
    if (connection.Get() < 0 || connect(connection.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "orutransport-bench child: %s\n", Errno("connect").c_str());
        return 1;
    }
    if (!SetNoDelay(connection.Get(), why) || !SetTimeouts(connection.Get(), why)) {
        std::fprintf(stderr, "orutransport-bench child: %s\n", why.c_str());
        return 1;
    }
    unsigned char header[kHeaderLength];
    if (options.mode == "thr") {
        const std::vector<unsigned char> payload = MakePayload(options.size);
        for (uint64_t n = 0; n < options.count; ++n) {
            if (!WriteMessage(connection.Get(), header, payload.data(), payload.size(), why)) {
                std::fprintf(stderr, "orutransport-bench child: %s\n", why.c_str());
                return 1;
            }
        }
        // Keep the connection until the parent has read everything and says so.
        return BenchChild::WaitForRelease(kChildDeadline) ? 0 : 1;
    }
    if (options.mode == "lat") {
        unsigned char echoHeader[kHeaderLength];
        std::vector<unsigned char> body(options.size);
        for (;;) {
            uint64_t size = 0;
            const int r = ReadMessage(connection.Get(), header, body, size, why);
            if (r == 0) return 0;
            if (r < 0 || !WriteMessage(connection.Get(), echoHeader, body.data(), size, why)) {
                std::fprintf(stderr, "orutransport-bench child: %s\n", why.c_str());
                return 1;
            }
        }
    }
    std::fprintf(stderr, "orutransport-bench child: raw has no %s mode\n", options.mode.c_str());
    return 1;
}

}  // namespace orubench
