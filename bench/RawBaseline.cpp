#include "RawBaseline.hpp"

#include "BenchChild.hpp"
#include "Measure.hpp"

#include <algorithm>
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
// One recv of up to n bytes, repeated after a signal: the count, 0 at the end of stream when
// atBoundary (no message begun), -1 otherwise with the reason in why.
ssize_t RecvSome(int fd, unsigned char* p, size_t n, int flags, bool atBoundary, std::string& why) {
    for (;;) {
        const ssize_t r = recv(fd, p, n, flags);
        if (r > 0) return r;
        if (r == 0) {
            if (atBoundary) return 0;
            why = "raw: the connection ended inside a message";
            return -1;
        }
        if (errno != EINTR) {
            why = Errno("read");
            return -1;
        }
    }
}

int ReadExactly(int fd, unsigned char* p, size_t n, std::string& why) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = RecvSome(fd, p + got, n - got, MSG_WAITALL, got == 0, why);
        if (r <= 0) return r == 0 ? 0 : -1;
        got += static_cast<size_t>(r);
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


// The batched side of the baseline: frames are gathered into writes of up to kBatchBytes, and
// reads of up to kBatchBytes are parsed in place. A body that does not fit the buffer is read
// straight into its own vector and written straight from the caller's.
constexpr size_t kBatchBytes = 64 * 1024;

// Writes all n bytes (a blocking socket may still take fewer at a time).
bool WriteAll(int fd, const unsigned char* p, size_t n, std::string& why) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, 0);
        if (w < 0) {
            if (errno == EINTR) continue;
            why = Errno("send");
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

class BatchWriter {
public:
    explicit BatchWriter(int fd) : fd_(fd), buffer_(kBatchBytes), used_(0) {}

    // Queues one frame; writes whenever the buffer would overflow.
    bool Add(const unsigned char* body, size_t size, std::string& why) {
        if (kHeaderLength + size > kBatchBytes - used_ && !Flush(why)) return false;
        if (kHeaderLength + size > kBatchBytes) {
            unsigned char header[kHeaderLength];
            return WriteMessage(fd_, header, body, size, why);
        }
        EncodeHeader(buffer_.data() + used_, size);
        std::memcpy(buffer_.data() + used_ + kHeaderLength, body, size);
        used_ += kHeaderLength + size;
        return true;
    }

    bool Flush(std::string& why) {
        const size_t n = used_;
        used_ = 0;
        return WriteAll(fd_, buffer_.data(), n, why);
    }

private:
    const int fd_;
    std::vector<unsigned char> buffer_;
    size_t used_;
};

class BatchReader {
public:
    explicit BatchReader(int fd) : fd_(fd), buffer_(kBatchBytes), begin_(0), end_(0) {}

    // Whether a whole frame lies in the buffer, so that Next needs no read.
    bool HasFrame() const {
        if (end_ - begin_ < kHeaderLength) return false;
        const unsigned char* h = buffer_.data() + begin_;
        const uint64_t size = (static_cast<uint64_t>(GetU32(h + 12)) << 32) | GetU32(h + 16);
        return end_ - begin_ - kHeaderLength >= size;
    }

    // The next frame's body: in place (valid until the next call) or, when it is larger than
    // the buffer, in large. Answers 1 for a frame, 0 at the end of stream between frames, -1
    // on failure.
    int Next(const unsigned char*& body, uint64_t& size, std::vector<unsigned char>& large, std::string& why) {
        const int h = Fill(kHeaderLength, why);
        if (h <= 0) return h;
        if (!DecodeHeader(buffer_.data() + begin_, size, why)) return -1;
        if (kHeaderLength + size <= kBatchBytes) {
            if (Fill(kHeaderLength + size, why) != 1) return -1;
            body = buffer_.data() + begin_ + kHeaderLength;
            begin_ += kHeaderLength + size;
            return 1;
        }
        begin_ += kHeaderLength;
        large.resize(size);
        const size_t have = std::min<size_t>(end_ - begin_, size);
        std::memcpy(large.data(), buffer_.data() + begin_, have);
        begin_ += have;
        if (have < size && ReadExactly(fd_, large.data() + have, size - have, why) != 1) return -1;
        body = large.data();
        return 1;
    }

private:
    // Makes at least n bytes available from begin_, reading as much as the buffer takes.
    int Fill(size_t n, std::string& why) {
        if (end_ - begin_ >= n) return 1;
        if (begin_ + n > kBatchBytes) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        while (end_ - begin_ < n) {
            const ssize_t r = RecvSome(fd_, buffer_.data() + end_, kBatchBytes - end_, 0, end_ == begin_, why);
            if (r <= 0) return r == 0 ? 0 : -1;
            end_ += static_cast<size_t>(r);
        }
        return 1;
    }

    const int fd_;
    std::vector<unsigned char> buffer_;
    size_t begin_;
    size_t end_;
};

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
    if (!child.Start({options.mode, "--transport", options.transport, "--port", std::to_string(port), "--size",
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

// The child of a batched run: sends its frames through one writer, or echoes every frame and
// writes the gathered echoes whenever no whole frame is left to parse.
int RunBatchedChild(const BenchOptions& options, int fd) {
    std::string why;
    BatchWriter writer(fd);
    if (options.mode == "thr") {
        const std::vector<unsigned char> payload = MakePayload(options.size);
        bool ok = true;
        for (uint64_t n = 0; ok && n < options.count; ++n) ok = writer.Add(payload.data(), payload.size(), why);
        if (!ok || !writer.Flush(why)) {
            std::fprintf(stderr, "orutransport-bench child: %s\n", why.c_str());
            return 1;
        }
        return BenchChild::WaitForRelease(kChildDeadline) ? 0 : 1;
    }
    if (options.mode == "lat") {
        BatchReader reader(fd);
        std::vector<unsigned char> large;
        for (;;) {
            uint64_t size = 0;
            const unsigned char* body = nullptr;
            const int r = reader.Next(body, size, large, why);
            if (r == 0) return 0;
            if (r < 0 || !writer.Add(body, size, why) || (!reader.HasFrame() && !writer.Flush(why))) {
                std::fprintf(stderr, "orutransport-bench child: %s\n", why.c_str());
                return 1;
            }
        }
    }
    std::fprintf(stderr, "orutransport-bench child: raw-batched has no %s mode\n", options.mode.c_str());
    return 1;
}

}  // namespace

bool RunRawThroughput(const BenchOptions& options, ThroughputResult& result, std::string& why) {
    BenchChild child;
    ScopedFd connection;
    if (!StartAndAccept(options, child, connection, why)) {
        child.Kill();
        return false;
    }
    const bool batched = options.transport == "raw-batched";
    BatchReader reader(connection.Get());
    unsigned char header[kHeaderLength];
    std::vector<unsigned char> body(options.size);
    BenchClock::time_point first;
    for (uint64_t n = 0; n < options.count; ++n) {
        uint64_t size = 0;
        const unsigned char* data = nullptr;
        const int r = batched ? reader.Next(data, size, body, why) : ReadMessage(connection.Get(), header, body, size, why);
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
    const bool batched = options.transport == "raw-batched";
    BatchReader reader(connection.Get());
    BatchWriter writer(connection.Get());
    unsigned char sendHeader[kHeaderLength];
    unsigned char recvHeader[kHeaderLength];
    std::vector<unsigned char> body(options.size);
    result.rttUs.reserve(options.count);
    for (uint64_t n = 0; n < options.count; ++n) {
        uint64_t size = 0;
        const unsigned char* data = nullptr;
        const BenchClock::time_point sent = BenchClock::now();
        const bool wrote = batched ? writer.Add(payload.data(), payload.size(), why) && writer.Flush(why)
                                   : WriteMessage(connection.Get(), sendHeader, payload.data(), payload.size(), why);
        if (!wrote) {
            child.Kill();
            return false;
        }
        const int r = batched ? reader.Next(data, size, body, why)
                              : ReadMessage(connection.Get(), recvHeader, body, size, why);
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
    if (options.transport == "raw-batched") return RunBatchedChild(options, connection.Get());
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
