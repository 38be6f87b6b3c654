// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>

#include <orutransport/connection/ZelConnectionObject.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

class ZelConnectionParent;

// One TCP stream of the connection layer: the socket, the names of both ends and the link to
// the listener or connector that built it. After construction, network thread only.
class ORUTRANSPORT_API ZelConnection : public ZelConnectionObject {
public:
    virtual ~ZelConnection();

    // Shuts down the sending direction, closes the socket and tells the parent, once.
    // Idempotent. A socket whose peer may still send is closed only at the peer's end or after
    // the environment's linger period (ZelConnectionEnv::SetLingerPeriod), by then no longer
    // the connection's.
    virtual void Close();

    // Called by the parent once its handler kept the connection; false rejects it.
    // This version does nothing and answers true.
    virtual bool Start();

    // "address:port" of each end; "unknown" while a name is empty.
    const char* GetLocalName() const;
    const char* GetRemoteName() const;
    uint16_t GetLocalPort() const { return localPort; }
    uint16_t GetRemotePort() const { return remotePort; }

    bool IsClosed() const { return closed; }
    bool IsErrored() const { return errored; }

    // Stores the values in one of two groups (which: true the first); nothing reads them.
    void SetBufferSize(bool which, int32_t a, int32_t b, int32_t c);

    ZelConnection(const ZelConnection&) = delete;
    ZelConnection& operator=(const ZelConnection&) = delete;

protected:
    ZelConnection(ZelConnectionEnv* environment, ZelConnectionParent* owner);

    // Sets TCP_NODELAY; false when the socket is not open or the option fails.
    bool SetSocketOptions();
    // Fills names and ports from the socket; logs the send buffer and linger settings.
    void ProbeSocket();

    boost::asio::ip::tcp::socket socket;
    bool errored;  // the connect failed; set by the connector
    bool closed;   // Close has run; never cleared
    std::string localName;
    std::string remoteName;
    uint16_t localPort;
    uint16_t remotePort;
    int32_t bufferSettings1[4];
    int32_t bufferSettings2[4];
    ZelConnectionParent* parent;  // not owned; null after Close

    // The parents accept and connect into the socket and read and set errored.
    friend class ZelConnectionParent;
    friend class ZelConnectionListener;
    friend class ZelConnectionConnector;
};
