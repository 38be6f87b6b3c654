#pragma once

// Plain sockets on the test thread, for tests that play the other end of a connection.

#include "WaitFor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// A blocking TCP peer on the test thread, outside the library.
class RawPeer {
public:
    RawPeer() = default;
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() { Close(); }

    // receiveBuffer: SO_RCVBUF before the connect, for a peer that takes in little at a time;
    // 0 keeps the system's.
    bool Connect(uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        if (receiveBuffer > 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    void Adopt(int fd) { fd_ = fd; }
    int Fd() const { return fd_; }

    bool Send(const std::vector<unsigned char>& data) { return Send(data.data(), data.size()); }
    bool Send(const unsigned char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= (std::size_t)k;
        }
        return true;
    }
    // Reads exactly n bytes, or fails at end of stream or the deadline.
    bool Receive(std::size_t n, std::vector<unsigned char>& out,
                 std::chrono::milliseconds deadline = testsupport::kDefaultDeadline) {
        out.resize(n);
        std::size_t have = 0;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (have < n) {
            if (!WaitReadable(end)) return false;
            const ssize_t k = ::recv(fd_, out.data() + have, n - have, 0);
            if (k <= 0) return false;
            have += (std::size_t)k;
        }
        return true;
    }
    // True when the other side closed its end (end of stream or reset) before the deadline.
    bool WaitClosed(std::chrono::milliseconds deadline = testsupport::kDefaultDeadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        unsigned char scratch[4096];
        for (;;) {
            if (!WaitReadable(end)) return false;
            const ssize_t k = ::recv(fd_, scratch, sizeof(scratch), 0);
            if (k <= 0) return true;
        }
    }
    // Reads everything until the other side's end into out. Answers 0 at an orderly end of
    // stream, the errno of a failed read (ECONNRESET for a reset), or ETIMEDOUT at the deadline.
    int ReceiveToEnd(std::vector<unsigned char>& out,
                     std::chrono::milliseconds deadline = testsupport::kDefaultDeadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        unsigned char scratch[16384];
        for (;;) {
            if (!WaitReadable(end)) return ETIMEDOUT;
            const ssize_t k = ::recv(fd_, scratch, sizeof(scratch), 0);
            if (k == 0) return 0;
            if (k < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            out.insert(out.end(), scratch, scratch + k);
        }
    }
    void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool WaitReadable(std::chrono::steady_clock::time_point end) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, (int)left);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }
    int fd_ = -1;
};

// A listening socket outside the library on 127.0.0.1: on the given port, or by default on one
// the system chose.
class RawAcceptor {
public:
    explicit RawAcceptor(uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 16) == 0;
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawAcceptor() { ::close(fd_); }
    RawAcceptor(const RawAcceptor&) = delete;
    RawAcceptor& operator=(const RawAcceptor&) = delete;
    bool Ok() const { return ok_; }
    uint16_t Port() const { return port_; }
    bool Accept(RawPeer& peer, std::chrono::milliseconds deadline = testsupport::kDefaultDeadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, (int)deadline.count()) <= 0) return false;
        const int fd = ::accept(fd_, nullptr, nullptr);
        if (fd < 0) return false;
        peer.Adopt(fd);
        return true;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 on which nothing listens: bound to port 0, read back, released.
inline uint16_t UnusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace testsupport
