// This is a public header file, it must only include public header files.
// The session classes of the socket transport; they bring in the connection layer.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/SocketTransport.hpp>

#include <orutransport/connection/ZelConnectionBlock.hpp>
#include <orutransport/connection/ZelConnectionConnector.hpp>

#include <boost/weak_ptr.hpp>

#include <atomic>

namespace orutransport {

// A generic session carried by one block connection. `connection` is read and written on
// the network thread only (apart from the server session's constructor).
class ORUTRANSPORT_API SocketTransport::Session : public GenericSession {
public:
    ~Session() override;

    // Refuses an empty message with TransportError_NoSession: a data push carries at least one byte, and a message
    // that cannot cross the wire must not sit at the head of the queue.
    TransportError SendMessage(MessageBuffer message) override;

protected:
    Session(uint64_t id, boost::shared_ptr<SocketTransport> transporter, SocketTransport::Server* server,
            TransportListenerManager* parent, ZelConnectionBlock* connection);

    // Any sending thread: hands one send job to the network thread.
    void NotifyOutgoing() override;
    // The notification job: the connection, paused by a full queue, reads on (network thread).
    void ResumeIncoming() override;
    // Any thread, after a close that keeps the session open to flush: has the network thread
    // watch the connection, so that a peer that stops reading cannot hold the close open.
    void WatchFlushingClose();

    boost::shared_ptr<SocketTransport> GetParentSocketTransporter();

    // Network thread: make `block` this session's connection and bind the three callbacks to
    // the session's connection handle.
    void AttachConnection(ZelConnectionBlock* block, const boost::shared_ptr<SessionFacade>& handle);

    static void StaticCloseHandler(ZelConnectionRaw* connection, boost::shared_ptr<SessionFacade> handle);
    static int StaticFlushHandler(ZelConnectionMessage* connection, boost::shared_ptr<SessionFacade> handle);
    // The payloads that one read completed, handed to the session in one post.
    static int StaticBurstHandler(ZelConnectionBlock* connection, std::vector<MessageBuffer>& payloads,
                                  boost::shared_ptr<SessionFacade> handle);

    ZelConnectionBlock* connection;
    // Observes the connection that carries the session, for closing it from any thread
    // without touching a connection that has gone.
    boost::weak_ptr<ZelConnectionRaw> connectionRef;

    friend class SocketTransport;
    friend class SocketTransport::Server;
};

class ORUTRANSPORT_API SocketTransport::ClientSession : public SocketTransport::Session {
public:
    ClientSession(uint64_t id, boost::shared_ptr<SocketTransport> transporter);
    ~ClientSession() override;

    // Caller's thread, under the session's handler lock: makes the connection handle and
    // asks the environment for a connector. False when neither could be had.
    bool Init(std::string host, uint16_t port);

protected:
    bool CloseInternal(bool localInitiated, bool allowFlush) override;

    // Network thread: the connector made a connection (1 keeps it) or, with null, gave up.
    static int StaticConnectHandler(ZelConnectionConnector* connector, ZelConnection* connection,
                                    boost::shared_ptr<SessionFacade> handle);

private:
    friend class SocketTransport;

    // Written by Init on the starting thread, read by a close on any thread.
    std::atomic<uint64_t> connectorId;
};

class ORUTRANSPORT_API SocketTransport::ServerSession : public SocketTransport::Session {
public:
    ServerSession(uint64_t id, boost::shared_ptr<SocketTransport> transporter, SocketTransport::Server* server,
                  TransportListenerManager* parent, ZelConnectionBlock* connection);
    ~ServerSession() override;

protected:
    // A session that leaves the tables also closes its connection, on the network thread,
    // so that the peer learns of the close; a flushing session does so once its output is out.
    bool CloseInternal(bool localInitiated, bool allowFlush) override;
};

}  // namespace orutransport
