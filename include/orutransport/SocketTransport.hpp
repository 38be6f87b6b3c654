// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/GenericServer.hpp>
#include <orutransport/GenericSession.hpp>
#include <orutransport/GenericTransporter.hpp>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// The connection layer stays out of this header, so that a host including it compiles
// without Boost.Asio; <orutransport/SocketSession.hpp> brings it in for the session classes.
class ZelConnection;
class ZelConnectionBlockFactory;
class ZelConnectionEnv;
class ZelConnectionListener;

namespace orutransport {

// The TCP transport: every session is carried by one connection of the transporter's own
// connection environment, whose network thread runs all socket work. Listeners run on the
// callback executor. Released like every transporter: the last shared pointer closes it,
// from any thread, its own network and callback threads included.
class ORUTRANSPORT_API SocketTransport : public GenericTransporter {
public:
    class Server;
    // A session carried by one connection, and its client and server kinds
    // (<orutransport/SocketSession.hpp>).
    class Session;
    class ClientSession;
    class ServerSession;

    // A transporter whose callbacks run on a new "Socket Transport Thread Pool" of `threads`
    // threads. Throws what the executor's creation throws (threads <= 0 among it).
    static boost::shared_ptr<SocketTransport> Create(int threads);
    // A started transporter on the given executor, or an empty pointer when the executor is
    // empty or the network thread cannot start.
    static boost::shared_ptr<SocketTransport> Create(const boost::shared_ptr<orucore::threads::AsyncExecutor>& executor);

    ~SocketTransport() override;

    // A client session that connects to host:port, retrying a failed connect every 1000 ms for
    // 180000 ms; a host that does not resolve to IPv4 gives up at once, and a lost connection is
    // not made again. Open listeners run on this thread before the call returns. Messages sent
    // before the connection is up are queued and go out in order once it is. Answers the client
    // handle, or an empty pointer (closed transporter, empty host, failed open listener).
    boost::shared_ptr<orutransport::Session> ClientStart(std::string host, uint16_t port);

    // A server listening on port (0: the system's choice, read back with GetPort), on 127.0.0.1
    // only when localOnly, else on every IPv4 address. Empty when the port cannot be bound.
    boost::shared_ptr<Server> ServerStart(uint16_t port, bool localOnly);

    // Also sets the connection layer's process-wide line logger (every socket transporter's).
    void SetLogger(Logger logger, ZelLogger zelLogger) override;

    // A session closed with flushing allowed whose connection then writes no byte for this
    // long is closed without flushing (ZelConnectionMessage::SetFlushStallPeriod); applies to
    // connections made afterwards. Default 10000 ms. Any thread.
    void SetFlushStallPeriod(int32_t milliseconds);

    // True on this transporter's network thread, which its destruction joins; a last
    // reference released there is destroyed on the release thread (DeferredDelete).
    bool IsOwnThread() const;

protected:
    SocketTransport();
    bool SockInit(const boost::shared_ptr<orucore::threads::AsyncExecutor>& executor,
                  boost::shared_ptr<SocketTransport> self);
    void Close() override;

private:
    boost::shared_ptr<SocketTransport> GetSocketTransportPtr();
    // Network thread only: moves the session's queued messages onto its connection.
    int NotifyOutgoingExecute(uint64_t id);
    // Network thread only: the session's close waits for its output; watch it for a stall.
    void WatchFlushingCloseExecute(uint64_t id);

    std::atomic<bool> started;
    std::atomic<int32_t> flushStallPeriod;
    // Held by pointer to keep the connection layer out of this header; both live from the
    // constructor to the destructor.
    const std::unique_ptr<ZelConnectionEnv> env;
    const std::unique_ptr<ZelConnectionBlockFactory> blockFactory;
};

// The server of the socket transport. The host owns it; releasing it closes it.
class ORUTRANSPORT_API SocketTransport::Server : public GenericServer {
public:
    ~Server() override;

    uint16_t GetPort();
    // The decimal text of the bound port.
    std::string GetPortSpec() override;
    // Stops accepting at once and closes the server's sessions with flushing allowed: each
    // session's connection closes once its queued output has been written.
    void Close() override;

protected:
    explicit Server(boost::shared_ptr<SocketTransport> transporter);
    bool Init(uint16_t port, bool localOnly);

private:
    friend class SocketTransport;

    boost::shared_ptr<SocketTransport> GetParentSocketTransporter();
    // Network thread: turns an accepted connection into a server session (1 keeps it).
    static int StaticAcceptHandler(ZelConnectionListener* listener, ZelConnection* connection,
                                   boost::weak_ptr<GenericServer> server);

    uint64_t listenerId;
    uint16_t port;
};

}  // namespace orutransport
