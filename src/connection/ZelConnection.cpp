/*
 * Holds one TCP socket and sees it through from naming and options to a close that takes effect
 * once. ProbeSocket fills the names and ports that the log lines and getters report, first with
 * placeholders in the constructor and again when it is called on an open socket. Close ends the
 * sending side, leaves the socket to linger or closes it, and finally tells the parent through
 * Disconnect. The closed flag is shared by all callers of Close, including the destructor.
 */
#include <orutransport/connection/ZelConnection.hpp>

#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionLog.hpp>

#include "ZelConnectionLinger.hpp"

#include <exception>

namespace {

const char* NameOrUnknown(const std::string& name) {
    // The result points into name, so it is valid only until that string is changed or destroyed.
    return name.empty() ? "unknown" : name.c_str();
}

}  // namespace

ZelConnection::ZelConnection(ZelConnectionEnv* environment, ZelConnectionParent* owner)
    : ZelConnectionObject(environment),
      socket(environment->GetIoService()),
      errored(false),
      closed(false),
      localPort(0),
      remotePort(0),
      bufferSettings1{0, 0, 0, 0},
      bufferSettings2{0, 0, 0, 0},
      parent(owner) {
    // The socket has only just been constructed and is not open, so this call does no more than
    // set the placeholder names.
    ProbeSocket();
    ZelConnectionLog("ZelConnection:ctor: id=%lu, local=%s, remote=%s", (unsigned long)id, NameOrUnknown(localName),
                     NameOrUnknown(remoteName));
}

ZelConnection::~ZelConnection() {
    ZelConnectionLog("ZelConnection:dtor: conn=%x, id=%lu, local=%s, remote=%s, errored=%d, closed=%d",
                     (unsigned)(uintptr_t)this, (unsigned long)id, NameOrUnknown(localName),
                     NameOrUnknown(remoteName), errored ? 1 : 0, closed ? 1 : 0);
    ZelConnection::Close();
}

bool ZelConnection::Start() {
    return true;
}

// A later ProbeSocket reassigns the string behind this pointer, so callers should not hold on to
// it across one.
const char* ZelConnection::GetLocalName() const {
    return NameOrUnknown(localName);
}

const char* ZelConnection::GetRemoteName() const {
    return NameOrUnknown(remoteName);
}

// The arguments are not stored in the order they are passed, and slot 0 is left alone: from all
// zeros, SetBufferSize(true, 10, 20, 30) leaves bufferSettings1 as {0, 20, 10, 30}.
void ZelConnection::SetBufferSize(bool which, int32_t a, int32_t b, int32_t c) {
    int32_t* group = which ? bufferSettings1 : bufferSettings2;
    group[1] = b;
    group[2] = a;
    group[3] = c;
}

bool ZelConnection::SetSocketOptions() {
    try {
        if (!socket.is_open()) return false;
        boost::system::error_code ec;
        // Turns off Nagle's algorithm, so that small writes are not held back waiting for
        // acknowledgements.
        socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
        return !ec;
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnection:SetSocketOptions exception while setting options");
        return false;
    }
}

void ZelConnection::ProbeSocket() {
    localName = "unknown";
    remoteName = "unconnected";
    if (!socket.is_open()) return;
    try {
        boost::system::error_code ec;
        const boost::asio::ip::tcp::endpoint local = socket.local_endpoint(ec);
        if (!ec) {
            localPort = local.port();
            ZelConnectionEnv::StaticGetName(local.address(), localPort, localName);
        }
        // The call overwrites ec, so a failed local lookup does not keep the remote name from
        // being filled in.
        const boost::asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
        if (!ec) {
            remotePort = remote.port();
            ZelConnectionEnv::StaticGetName(remote.address(), remotePort, remoteName);
        }
        boost::asio::socket_base::send_buffer_size sendBuffer;
        // This form of get_option throws on failure, which the catch below absorbs; the names and
        // ports found above are already stored by then.
        socket.get_option(sendBuffer);
        boost::asio::socket_base::linger linger;
        socket.get_option(linger);
        ZelConnectionLog("ZelConnection:ProbeSocket: id=%lu, sendbuffer=\"%d\", linger=%d/%d", (unsigned long)id,
                         sendBuffer.value(), linger.enabled() ? 1 : 0, linger.timeout());
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnection:ProbeSocket exception while probing");
    }
}

void ZelConnection::Close() {
    ZelConnectionLog("ZelConnection:Close: conn=%x, id=%lu, local=%s, remote=%s, errored=%d, closed=%d",
                     (unsigned)(uintptr_t)this, (unsigned long)id, NameOrUnknown(localName),
                     NameOrUnknown(remoteName), errored ? 1 : 0, closed ? 1 : 0);
    if (closed) return;
    // Set before any of the work, so that a Close made from within the parent's Disconnect returns
    // at the test above.
    closed = true;
    boost::system::error_code ec;
    bool shutDown = false;
    try {
        // Fails on a socket that was never connected; such a socket has no end to send and is
        // closed directly below.
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
        shutDown = !ec;
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnection:Close boost exception on shutdown");
    }
    // Closed at once, input still unread, the socket would answer the peer with a reset, and
    // the peer would lose what we wrote that it has not read yet. A socket that could send its
    // end lingers until the peer ends its side instead; pending reads and writes complete with
    // an error either way.
    if (!shutDown || !ZelConnectionLinger::Begin(*env, id, socket)) {
        try {
            socket.close(ec);
        } catch (const std::exception&) {
            ZelConnectionLog("ZelConnection:Close boost exception on close");
        }
    }
    // Cleared before the call, so that nothing the parent does can reach it twice.
    ZelConnectionParent* owner = parent;
    parent = nullptr;
    if (owner != nullptr) owner->Disconnect(this);
}
