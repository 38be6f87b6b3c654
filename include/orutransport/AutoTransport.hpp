// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Interfaces.hpp>
#include <orutransport/Types.hpp>

#include <orucore/AsyncExecutor.hpp>
#include <orucore/Guid.hpp>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orutransport {

// Held by pointer only, so that this header needs neither the socket nor the COM headers.
class SocketTransport;
class ComTransport;

// One transporter over two: a socket transporter for peers on the network and a COM
// transporter for peers on this machine, both on one callback executor. A client that names a
// service on the local host goes over COM, any other over TCP; a server listens on a service,
// a port or both. Every by-id operation goes to the sub-transporter that owns the session, and
// a listener registered here hears the sessions of both.
//
// Addresses come as port specs: a service text ("8-4-4-4-12" hex digits) or a decimal port.
// A server describes itself as "<service>::<port>", "invalid-internal" or "invalid-external"
// standing for a side it does not have.
//
// Released like every transporter: the last shared pointer closes it, from any thread (a
// release on one of the threads its close joins runs on the library's release thread). Its
// close closes every auto server a host still holds, then both sub-transporters.
class ORUTRANSPORT_API AutoTransport : public Transporter {
public:
    class Server;

    // Which sub-transporter owns a session.
    enum AutoTransport_Type { TypeSocket = 1, TypeCom = 2 };

    // No port: the socket side is not used. Any port: the system chooses when binding.
    static const int32_t PortInvalid = -1;
    static const int32_t PortRandom = 0;
    // No service: the COM side is not used (also what a spec that names no service reads as).
    static const Guid ServiceInvalid;
    // Any service: a COM server started with it registers under a fresh id.
    static const Guid ServiceRandom;

    // A transporter on a new "Auto Transport Thread Pool" of `threads` threads, with a COM pool
    // of comThreads threads. Throws what the executor's creation throws (threads <= 0 among it);
    // empty when a sub-transporter cannot be made.
    static boost::shared_ptr<AutoTransport> Create(int threads, int comThreads);
    // A transporter whose listeners run on executor; empty when either sub-transporter cannot
    // be made (an empty executor, comThreads <= 0).
    static boost::shared_ptr<AutoTransport> Create(
        const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& executor, int comThreads);

    // Any thread. The process-wide instance, made by the first call with its arguments; later
    // calls return it and ignore theirs. Callers that arrive together wait, and one creates.
    // Empty when it cannot be made; the next call tries again. Released at library unload.
    static boost::shared_ptr<AutoTransport> GetDefault(
        const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& executor, int comThreads);
    static boost::shared_ptr<AutoTransport> GetDefault(int threads, int comThreads);

    ~AutoTransport() override;

    // Any host thread. Each answers the sub-transporter's own client handle (its open listeners
    // have run on this thread and its id is routable here), or empty; none is retried over the
    // other transport when its connection fails later.
    // TCP to host:port, whatever the host.
    boost::shared_ptr<Session> ClientStart(std::string host, uint16_t port);
    // COM to service, whatever the service.
    boost::shared_ptr<Session> ClientStart(const Guid& service);
    // COM when host is local (exactly "", "localhost" or "127.0.0.1") and service is not
    // ServiceInvalid; else, or when COM refuses at once, TCP when port lies in 0..65535.
    boost::shared_ptr<Session> ClientStart(std::string host, int32_t port, const Guid& service);
    // A service spec goes over COM to a local host only; a port spec over TCP.
    boost::shared_ptr<Session> ClientStart(std::string host, std::string portspec);

    // Any host thread. A server on service (COM) and port (TCP); localOnly leaves out the TCP
    // side when there is a COM side, and otherwise listens on 127.0.0.1 only. A port outside
    // 0..65535 is no port. Empty when a requested side cannot start (the other is closed
    // again) or when neither is requested.
    boost::shared_ptr<Server> ServerStart(int32_t port, const Guid& service, bool localOnly);
    // TCP only.
    boost::shared_ptr<Server> ServerStart(uint16_t port, bool localOnly);
    // COM only.
    boost::shared_ptr<Server> ServerStart(const Guid& service);
    // The port spec read as a service or else as a port.
    boost::shared_ptr<Server> ServerStart(std::string portspec, bool localOnly);

    // Fan-out to both sub-transporters under one id (the given one, or a new one).
    Guid AddListener(TransportEvent event, boost::any listener, Guid* id) override;
    void RemoveListener(const Guid& id) override;
    // Both sub-transporters get the same two arguments; servers made earlier keep their logger.
    void SetLogger(Logger logger, ZelLogger zelLogger) override;

    // Routed by the owner of the id, called with no lock of this transporter held. An id that
    // no open session holds here: sends answer 2, SessionAddListener a default Guid, the others
    // do nothing. A server session is routable from its open notification to its close.
    TransportError SessionSendMessageCopy(uint64_t id, const unsigned char* data, uint64_t length) override;
    TransportError SessionSendMessage(uint64_t id, MessageBuffer message) override;
    Guid SessionAddListener(uint64_t id, TransportEvent event, boost::any listener, Guid* listenerId) override;
    void SessionRemoveListener(uint64_t id, const Guid& listenerId) override;
    void SessionClose(uint64_t id) override;
    // Auto servers, not sub-servers.
    uint64_t GetServerCount() override;
    // The sessions of both sub-transporters, those still flushing after a close included.
    uint64_t GetSessionCount() override;
    // The executor both sub-transporters share; empty once closed.
    boost::shared_ptr<orucore::threads::AsyncExecutor> GetCallbackExecutor() override;

    // True on a thread that this transporter's close must not run on: one of its callback
    // threads (when it made its own executor), one inside its own listener calls, or a thread
    // that a sub-transporter's close joins. A last reference released there is destroyed on
    // the release thread.
    bool IsOwnThread() const;

protected:
    AutoTransport();
    // Once, from Create, before any other thread sees the transporter.
    bool AutoInit(const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& executor, int comThreads,
                  boost::shared_ptr<AutoTransport> self);

    // Empty when absent or once closed.
    boost::shared_ptr<AutoTransport> GetAutoTransportPtr();
    boost::shared_ptr<SocketTransport> GetSocketTransportPtr();
    boost::shared_ptr<ComTransport> GetComTransportPtr();

    // The session-type table, fed by the open and close listeners on both sub-transporters.
    void SessionAdd(uint64_t id, AutoTransport_Type type);
    void SessionRemove(uint64_t id, AutoTransport_Type type);
    boost::shared_ptr<Transporter> SessionFind(uint64_t id);
    // Run by a sub-transporter wherever it notifies a session's open or close, under the
    // session's handler lock; answer 1 once the auto transporter is gone.
    static TransportError StaticSessionOpenHandler(boost::shared_ptr<Session> session,
                                                   boost::weak_ptr<AutoTransport> transporter, AutoTransport_Type type);
    static TransportError StaticSessionCloseHandler(boost::shared_ptr<Session> session,
                                                    boost::weak_ptr<AutoTransport> transporter, AutoTransport_Type type);

    // From the destructor. Idempotent: closes the auto servers, then drops both sub-transporters.
    virtual void Close();

    // The server table. Add and Remove take the server's address; Clear closes every server
    // that is still alive, outside the table's lock.
    void ServerTable_Add(const boost::shared_ptr<Server>& server);
    void ServerTable_Remove(Server* server);
    void ServerTable_Clear();

    // The port-spec readers; no state, any thread.
    bool IsHostLocal(std::string host);
    Guid ParseService(std::string spec);
    int32_t ParsePort(std::string spec);
    bool IsInternalTransportAvailable();

private:
    friend class Server;

    // Which sub-transporter owns an id. Ids come from one process-wide counter, but after it
    // wraps a COM and a socket session may hold one id at once: the first owner routes, the
    // second takes over when the first leaves.
    struct SessionOwners {
        AutoTransport_Type first;
        AutoTransport_Type second;  // 0 when only one session holds the id
    };
    struct PoolTag;

    static boost::shared_ptr<AutoTransport> CreateOn(
        const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& executor, int comThreads,
        const std::shared_ptr<const PoolTag>& poolTag);
    Logger GetLogger() const;

    mutable std::mutex mainLock;  // self reference and sub-transporter handles
    boost::weak_ptr<AutoTransport> self;
    std::mutex sessionTypeLock;
    std::map<uint64_t, SessionOwners> sessionTypes;
    std::mutex serverTableLock;
    // Weak: a server that a host is destroying at the moment the table is cleared is skipped.
    std::map<Server*, boost::weak_ptr<Server>> servers;
    std::atomic<LoggerStorage> logger;
    boost::shared_ptr<SocketTransport> socketTransport;
    boost::shared_ptr<ComTransport> comTransport;
    // Marks the threads of an executor that Create made itself; empty otherwise.
    std::shared_ptr<const PoolTag> poolTag;

    // Constant-initialised, so usable from load on.
    static boost::shared_ptr<AutoTransport> s_singleton;
    static std::mutex s_singletonLock;
};

// The server of the auto transport: up to a COM sub-server (the internal half) and a TCP
// sub-server (the external half), which it alone owns. The host owns it; releasing it closes it.
class ORUTRANSPORT_API AutoTransport::Server : public orutransport::Server {
public:
    ~Server() override;

    // Fan-out to both sub-servers under one id.
    Guid AddListener(TransportEvent event, boost::any listener, Guid* id) override;
    void RemoveListener(const Guid& id) override;
    // Any thread; idempotent. Leaves the auto transporter's table and drops both sub-servers,
    // which closes them and their sessions.
    void Close() override;
    // True once neither sub-server is held.
    bool IsClosed() override;
    uint64_t GetSessionCount() override;
    // "<internal>::<external>"; also while the server closes.
    std::string GetPortSpec() override;
    // The COM sub-server's service text, or "invalid-internal".
    std::string GetInternalPortSpec();
    // The socket sub-server's decimal port, or "invalid-external".
    std::string GetExternalPortSpec();
    // Any host thread; blocks. The COM side registers after ServerStart has returned: true once
    // it is registered, so that clients of other processes reach it, and at once when the
    // server has no COM side; false when the registration failed, the server closed or
    // timeoutMs passed first.
    bool WaitRegistered(uint32_t timeoutMs);

protected:
    explicit Server(boost::shared_ptr<AutoTransport> parent);
    // Once, by ServerStart, before the server is handed out.
    bool Init(int32_t port, const Guid& service, bool localOnly);

    // Empty once closed or when the auto transporter is gone.
    boost::shared_ptr<AutoTransport> GetParentAutoTransporter();
    // Copies taken under the server lock.
    boost::shared_ptr<orutransport::Server> GetSocketServer();
    boost::shared_ptr<orutransport::Server> GetComServer();

private:
    friend class AutoTransport;

    // The auto transporter's close, which reaches this server from its table: the transporter
    // is alive while it calls, although its weak reference no longer locks.
    void CloseFromParent(AutoTransport* closing);
    // Close with the parent to leave (null: none that may be touched) and its address for the
    // log lines.
    void CloseFor(AutoTransport* leave, uintptr_t address);

    std::mutex serverLock;  // both handles and the parent reference
    const Logger logger;
    boost::weak_ptr<AutoTransport> parent;
    // The parent's address, for the log lines only: never dereferenced. 0 once closed.
    uintptr_t parentAddress;
    // Held through the common Server interface, which is all the auto server uses of them.
    boost::shared_ptr<orutransport::Server> socketServer;
    boost::shared_ptr<orutransport::Server> comServer;
};

}  // namespace orutransport
