#pragma once

#include "TestHooks.hpp"
#include "Wire.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace comtest {

// A peer that speaks the layer's frames by hand, to send what the layer itself never would.
class RawPeer {
public:
    RawPeer() = default;
    // A copy would close the same descriptor a second time.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() {
        if (fd_ >= 0) close(fd_);
    }

    bool Connect(const orucom::GUID& clsid) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const std::string name = orucom::testing::SocketName(clsid);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The first byte of sun_path stays zero, which on Linux selects the abstract namespace.
        // Such a name ends by the address length and not by a terminator, so the length counts
        // that zero byte plus the name: 11 bytes of path for a name of 10.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        return fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }

    bool Send(const void* data, size_t length) {
        const auto* p = static_cast<const unsigned char*>(data);
        while (length > 0) {
            const ssize_t n = send(fd_, p, length, MSG_NOSIGNAL);
            if (n <= 0) return false;
            p += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    bool SendFrame(orucom::wire::Header header, const void* body = nullptr, size_t length = 0) {
        return Send(&header, sizeof header) && (length == 0 || Send(body, length));
    }
    void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
    // From now on the other end's sends fail (EPIPE), while this end may still send.
    void ShutdownRead() { shutdown(fd_, SHUT_RD); }
    // Both ways at once: a send of this end blocked on another thread returns, and so does one
    // of the other end.
    void Shutdown() { shutdown(fd_, SHUT_RDWR); }
    // Bytes this end sent that the other end has not read yet.
    size_t Unread() const {
        int n = 0;
        return ioctl(fd_, SIOCOUTQ, &n) == 0 ? static_cast<size_t>(n) : SIZE_MAX;
    }

    // Reads exactly length bytes; false at end of stream or deadline.
    bool Read(void* buffer, size_t length, std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
        auto* p = static_cast<unsigned char*>(buffer);
        // One end time covers the whole read, so bytes that trickle in cannot extend it.
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (length > 0) {
            if (!Readable(end)) return false;
            const ssize_t n = recv(fd_, p, length, 0);
            if (n <= 0) return false;
            p += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    bool ReadReply(orucom::wire::Header& header, std::vector<unsigned char>& body) {
        // The peer chooses the length, so anything above 1 MiB is rejected before memory is
        // allocated for it.
        if (!Read(&header, sizeof header) || header.length > (1u << 20)) return false;
        body.resize(header.length);
        return header.length == 0 || Read(body.data(), body.size());
    }
    // Whether the other end closed the connection before the deadline (anything it still sends
    // first is dropped).
    bool WaitClosed(std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (!Readable(end)) return false;
            char chunk[256];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            // A reset connection (-1) counts as closed just as an orderly end (0) does.
            if (n <= 0) return true;
        }
    }

    // The class object of clsid as the id of an IClassFactory export; 0 on failure.
    uint64_t RequestClassObject(const orucom::GUID& clsid) {
        unsigned char body[2 * sizeof(orucom::GUID)];
        std::memcpy(body, &clsid, sizeof clsid);
        std::memcpy(body + sizeof clsid, &orucom::IID_IClassFactory, sizeof(orucom::GUID));
        return CallForRef(orucom::wire::Header{orucom::wire::kClassRequest, 0, 0, 0, 1, 0, 0, sizeof body}, body,
                          sizeof body);
    }
    // CreateInstance(null, riid) on a factory export; the new object's export id, 0 on failure.
    uint64_t CreateInstance(uint64_t factory, const orucom::IID& riid) {
        unsigned char body[sizeof(orucom::wire::ItfRef) + sizeof(orucom::GUID)] = {};
        // The leading ItfRef stays zeroed as the null outer object, and riid follows directly
        // after it.
        std::memcpy(body + sizeof(orucom::wire::ItfRef), &riid, sizeof riid);
        return CallForRef(orucom::wire::Header{orucom::wire::kCall, orucom::wire::kClassFactory,
                                               orucom::wire::kCreateInstance, 0, 2, factory, 0, sizeof body},
                          body, sizeof body);
    }

    // QueryInterface(riid) on an export seen through iface; the result's export id, 0 on failure.
    uint64_t QueryInterface(uint64_t object, uint8_t iface, const orucom::IID& riid) {
        return CallForRef(orucom::wire::Header{orucom::wire::kCall, iface, orucom::wire::kQueryInterface, 0, 3, object,
                                               0, sizeof riid},
                          &riid, sizeof riid);
    }

    // Advise on point (call id 4) with this peer's own object sink: the callee asks the sink for
    // its stream, answered with this peer's object stream, whose proxy it then keeps. False when
    // any step differs.
    bool AdviseSink(uint64_t point, uint64_t sink, uint64_t stream) {
        namespace wire = orucom::wire;
        const wire::ItfRef lent{wire::kSenderObject, wire::kUnknown, 0, 0, sink};
        if (!SendFrame(wire::Header{wire::kCall, wire::kPoint, wire::kAdvise, 0, 4, point, 0, sizeof lent}, &lent,
                       sizeof lent))
            return false;
        wire::Header query{};
        std::vector<unsigned char> riid;
        if (!ReadReply(query, riid) || query.kind != wire::kCall || query.object != sink ||
            query.method != wire::kQueryInterface || riid.size() != sizeof(orucom::IID) ||
            std::memcmp(riid.data(), &orucom::IID_ISequentialStream, sizeof(orucom::IID)) != 0)
            return false;
        const wire::ItfRef answer{wire::kSenderObject, wire::kStream, 0, 0, stream};
        if (!SendFrame(wire::Header{wire::kReply, 0, 0, 0, query.callId, 0, 0, sizeof answer}, &answer, sizeof answer))
            return false;
        wire::Header advised{};
        std::vector<unsigned char> out;
        return ReadReply(advised, out) && advised.kind == wire::kReply && advised.callId == 4 && advised.status == 0;
    }

private:
    uint64_t CallForRef(const orucom::wire::Header& request, const void* body, size_t length) {
        orucom::wire::Header reply{};
        std::vector<unsigned char> out;
        // The size is checked before the copy below, so a short body is never read past its end.
        if (!SendFrame(request, body, length) || !ReadReply(reply, out) || reply.status != 0 ||
            out.size() < sizeof(orucom::wire::ItfRef))
            return 0;
        orucom::wire::ItfRef ref;
        std::memcpy(&ref, out.data(), sizeof ref);
        return ref.tag == orucom::wire::kSenderObject ? ref.id : 0;
    }
    bool Readable(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Time left is cut to whole milliseconds, so 0.6 ms already counts as expired. Returning
        // here also keeps a negative timeout from poll, which would then wait without limit.
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

    int fd_ = -1;
};

}  // namespace comtest
