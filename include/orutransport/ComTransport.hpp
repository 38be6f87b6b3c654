// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/ComTransportEndPointContainer.hpp>
#include <orutransport/Export.hpp>
#include <orutransport/GenericServer.hpp>
#include <orutransport/GenericSession.hpp>
#include <orutransport/GenericTransporter.hpp>

#include <orucore/AsyncExecutor.hpp>
#include <orucore/Guid.hpp>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

namespace orucom {
class ISequentialStream;
}  // namespace orucom

namespace orutransport {

class ComTransportEndPoint;
class ComTransportEndPointFactory;

// The transport between processes of one machine, over our component-object layer. A server
// publishes a class object under a service GUID; a client asks that class object for an
// endpoint and advises its own endpoint on it, after which each message travels as one stream
// write into the other side. Listeners run on the callback executor (a client's open listeners
// inside ClientStart). Outgoing COM work (connects, stream writes, class registration) runs on
// the transporter's "ComTransport Thread Pool", whose threads live in the multithreaded
// apartment; incoming calls arrive on the component-object layer's own threads.
//
// Released like every transporter: the last shared pointer closes it, from any thread, its own
// COM pool and callback threads included. The close stops the COM pool, hands back the client
// factory, then closes servers, handles and sessions; queued output is not sent any more.
// From the release of the last pointer on, nothing more is written and no queued connect
// starts; a Write still waiting for its receiver then (one held back, or a receiver stopped)
// has its connection ended as the receiver's death would end it, and the close follows once
// the COM pool's running turns have let go, which never waits for a Write's receiver (a connect
// in flight to a stopped server still does). An idle client session's close waits two seconds
// at most for its server's answer to the unadvise, then ends the session's connection; the
// close of the transporter waits two seconds in all for the sessions that it closes.
class ORUTRANSPORT_API ComTransport : public GenericTransporter, public ComTransportEndPointContainer {
public:
    class Session;
    class ClientSession;
    class ServerSession;
    class Server;

    // A transporter whose listeners run on a new "Com Transport Thread Pool" of callbackThreads
    // threads, with a COM pool of comThreads threads. Throws what the executor's creation throws
    // (callbackThreads <= 0 among it); empty when the COM pool cannot be made.
    static boost::shared_ptr<ComTransport> Create(int callbackThreads, int comThreads);
    // A transporter on the given callback executor; empty when the executor is empty or the COM
    // pool cannot be made (comThreads <= 0 among it).
    static boost::shared_ptr<ComTransport> Create(
        const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& callbackExecutor, int comThreads);

    ~ComTransport() override;

    // Any host thread. A client session to the server registered under service. Its open
    // listeners run on this thread before the call returns, before the COM connection exists;
    // the connect runs on the COM pool afterwards, and a failed one (nobody serves the GUID) is
    // reported as the session's close. Messages sent meanwhile go out in order once it is up.
    // Answers the client handle, or empty (closed transporter, failed open listener).
    boost::shared_ptr<orutransport::Session> ClientStart(const Guid& service);

    // Any host thread. A server for service (the nil GUID asks for a fresh one, read back with
    // GetServiceID or GetPortSpec). Answers before the class object is registered: that runs on
    // the COM pool, and a refused registration (another server has the GUID) closes the server.
    // Empty when the transporter is closed.
    boost::shared_ptr<Server> ServerStart(const Guid& service);

    // Any thread. Endpoints made from now on log through logger too; existing sessions, servers
    // and endpoints keep theirs.
    void SetLogger(Logger logger, ZelLogger zelLogger) override;

    // The container of the client factory. The client side refuses advises (SessionCreate is
    // false); SessionEnd posts a remote close, SessionData one incoming message of the session
    // with the endpoint's id. Called on the platform's threads and on closing threads.
    Logger GetLogger() override;
    uint64_t CreateSessionID() override;
    bool SessionCreate(ComTransportEndPoint* endpoint) override;
    void SessionEnd(ComTransportEndPoint* endpoint) override;
    bool SessionData(ComTransportEndPoint* endpoint, const unsigned char* data, uint32_t length) override;

    // True on a thread of this transporter's COM pool, which its destruction joins, and inside a
    // call that arrived through the component-object layer, for which a pool turn may wait; a
    // last reference released there is destroyed on the release thread (DeferredDelete).
    bool IsOwnThread() const;

protected:
    ComTransport();

    // Once, from Create, before any other thread sees the transporter.
    bool ComInit(const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& callbackExecutor, int comThreads,
                 boost::shared_ptr<ComTransport> self);
    // From the destructor: on the releasing host thread, or on the release thread when the last
    // reference went on a COM pool thread or inside an incoming call; on a pool thread itself
    // only at exit, once the release thread has ended, and the join then leaves that thread out.
    // Idempotent.
    void Close() override;

    // The client factory while initialised, else null; no reference is added for the caller.
    ComTransportEndPointFactory* GetClientEndPointFactory();
    // Empty after Close.
    boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> GetComThreadpool();

    // Each COM pool thread, at its start and at its end: enter and leave the apartment.
    static void ComThreadpoolInit(ComTransport* transport);
    static void ComThreadpoolFini(ComTransport* transport);

private:
    friend class ComTransportEndPoint;

    // The deleter of the host's count, what Create answers: the release of its last pointer.
    struct HostRelease;

    // Empty after Close and once the host's last pointer went.
    boost::shared_ptr<ComTransport> GetComTransportPtr();
    boost::shared_ptr<ComTransportEndPointContainer> GetComTransportEndPointContainerPtr();
    // COM pool: one I/O turn of the session with that id (connect, then queued output).
    int NotifyOutgoingExecute(uint64_t id);
    // From HostRelease, on whatever thread let go of the last host pointer; never waits: no
    // turn writes or connects any more, and the Writes that running turns wait in end.
    void ReleasedByHost();
    boost::recursive_mutex& GetComLock(boost::shared_ptr<Session> session);
    // The session of id when it carries this very endpoint.
    boost::shared_ptr<Session> SessionTable_FindEndPoint(ComTransportEndPoint* endpoint);
    // Back-pressure on received messages. SessionData leaves a session whose queue it filled on
    // the calling thread; the endpoint's incoming Write serves that hold once it has dropped
    // every reference to its container, so the wait keeps neither the container nor this
    // transporter alive: it ends when the job took the queue, the session closed, the peer
    // ended or went away, or this transporter is released.
    static void ServeIncomingHold();

    boost::mutex comFieldsLock;  // guards the three fields below after ComInit
    std::atomic<bool> initialized;
    boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> comThreadpool;
    ComTransportEndPointFactory* clientFactory;
    // The object's own count, apart from the host's: the host's count holds one reference on
    // it until its last pointer goes, and each COM pool turn one for its run, so that a turn
    // keeps the object but never the transporter open. Set by Create.
    boost::weak_ptr<ComTransport> lifetime;
    boost::mutex turnsLock;  // guards the two fields below
    bool hostReleased;       // the host's last pointer went: turns do nothing any more
    std::set<Session*> turning;  // the sessions whose turn runs, entered under their COM lock
};

// The common body of both session kinds: one endpoint, and the COM lock that serialises the
// session's outgoing COM work (connect, stream writes) against the endpoint's teardown.
class ORUTRANSPORT_API ComTransport::Session : public GenericSession {
protected:
    Session(uint64_t id, boost::shared_ptr<ComTransport> transporter, ComTransport::Server* server,
            TransportListenerManager* parent);
    ~Session() override;

    // Any thread. A close that leaves the tables disconnects the endpoint, inside the apartment
    // and under the COM lock (so after a running turn); a Write of the session in flight has its
    // connection ended first, so that the turn never keeps the close waiting for a receiver.
    // Lock order, as every path of the transport takes them: the session's handler lock, its
    // COM lock, the transporter's turns lock, the session's write lock, then the endpoint's lock.
    bool CloseInternal(bool localInitiated, bool allowFlush) override;
    // Any sending thread: posts one I/O turn to the COM pool; posts nothing once the
    // transporter is closing.
    void NotifyOutgoing() override;
    // The notification job took a full queue: a held incoming Write may return.
    void ResumeIncoming() override;
    // COM pool, with the COM lock held: one I/O turn (a client's connect, then RunSendLoop).
    // False when the turn did not get to its send loop.
    virtual bool PerformIO() = 0;

    boost::shared_ptr<ComTransport> GetParentComTransporter();

    // COM lock held: writes queued messages, one stream write each, until the queue is empty
    // or a write fails. FinishSendLoop completes the run after the COM lock is released.
    void RunSendLoop();

private:
    friend class ComTransport;
    friend class ComTransport::Server;

    // COM pool, COM lock released, with what the turn's RunSendLoop recorded: completes the
    // run (which may finish a close waiting for the output) and turns a failed write into a
    // remote close, so that the host sees the session end instead of sends that go nowhere.
    void FinishSendLoop(bool success, int count);

    // The kind's log lines of the send loop.
    virtual void LogSent(bool success) = 0;
    virtual void LogSentTotal(int count, bool success) = 0;

    // A layer thread inside an incoming Write whose bytes filled the queue, holding no lock:
    // waits until the queue is taken or the session, its peer, the caller or the transporter
    // is gone.
    void HoldIncoming();
    // Wakes a held Write to look again.
    void WakeHold();
    // The cancel notice of a held Write: its caller's connection ended.
    static void StaticCallerGone(void* context);
    // SessionData: whether a Write of the session is held; TakeHold marks one held, false when
    // another is already.
    bool IsHeld();
    bool TakeHold();

    // Any thread: no Write of the session starts from now on, and the peer that one writes into
    // right now is answered with a reference of the caller's (null when none runs).
    orucom::ISequentialStream* StopWrites();
    bool WritesStopped();
    // With no lock held: ends the connection of that Write, as its receiver's death would, so
    // that it returns at once, and gives the reference back.
    static void EndWrite(orucom::ISequentialStream* target);

    boost::mutex holdLock;
    boost::condition_variable holdChanged;
    bool holding;  // under holdLock: a Write of this session is held
    boost::mutex writeLock;
    // Under writeLock: the endpoint whose Send the turn is in, set and cleared under the COM
    // lock (so the endpoint lives while it is set), and whether writes have stopped.
    ComTransportEndPoint* writing;
    bool writesStopped;
    boost::recursive_mutex comLock;
    ComTransportEndPoint* endPoint;  // under comLock
    // The endpoint the session was made with, for identity checks only; never dereferenced.
    std::atomic<ComTransportEndPoint*> endPointIdentity;
    // What the last RunSendLoop did; under comLock.
    bool sendLoopRan;
    bool sendLoopSuccess;
    int sendLoopCount;
};

// A session started by ClientStart: makes its own endpoint, connects on its first I/O turn.
class ORUTRANSPORT_API ComTransport::ClientSession : public ComTransport::Session {
public:
    ClientSession(uint64_t id, boost::shared_ptr<ComTransport> transporter);
    ~ClientSession() override;

    // Once, by ClientStart, under the session's handler lock: keeps the service and makes the
    // endpoint. Starts nothing: ClientStart starts the connect once the session is in the table.
    bool Init(const Guid& service);

protected:
    bool PerformIO() override;

private:
    void LogSent(bool success) override;
    void LogSentTotal(int count, bool success) override;

    Guid service;
    int state;  // 0 created, 1 connecting, 2 connected; under comLock after Init
};

// A session made by a server when a client advised on one of its endpoints.
class ORUTRANSPORT_API ComTransport::ServerSession : public ComTransport::Session {
public:
    // endpoint must not be null; the session takes its reference with AddParentRef.
    ServerSession(uint64_t id, boost::shared_ptr<ComTransport> transporter, ComTransport::Server* server,
                  TransportListenerManager* parent, ComTransportEndPoint* endpoint);
    ~ServerSession() override;

protected:
    bool PerformIO() override;

private:
    void LogSent(bool success) override;
    void LogSentTotal(int count, bool success) override;
};

// The server of the COM transport: its factory is the class object registered under the
// service GUID. The host owns it; releasing it closes it.
class ORUTRANSPORT_API ComTransport::Server : public GenericServer, public ComTransportEndPointContainer {
public:
    ~Server() override;

    // The service, also of a closed server; no lock.
    Guid GetServiceID();
    // The text of the service ("8-4-4-4-12", lower case), also of a closed server.
    std::string GetPortSpec() override;
    // Any thread; idempotent. Revokes the registration (or makes sure a registration still
    // to come registers nothing), hands back the factory, then closes the server's sessions.
    void Close() override;
    // Any host thread; blocks. True once the class object is registered, so that clients of
    // other processes reach this server; false when the registration failed, the server
    // closed or timeoutMs passed first.
    bool WaitRegistered(uint32_t timeoutMs);

    // The container of the server's factory: session ids come from the parent, advises make
    // server sessions, data and ends go on to the parent's session table.
    Logger GetLogger() override;
    uint64_t CreateSessionID() override;
    bool SessionCreate(ComTransportEndPoint* endpoint) override;
    void SessionEnd(ComTransportEndPoint* endpoint) override;
    bool SessionData(ComTransportEndPoint* endpoint, const unsigned char* data, uint32_t length) override;

protected:
    explicit Server(boost::shared_ptr<ComTransport> parent);
    // Once, by ServerStart, after SetWeakPtr: picks the service, makes the factory and posts
    // the registration to the COM pool.
    bool Init(const Guid& service);
    // COM pool: registers the factory; a failure closes the server.
    void InitExecute();

    boost::shared_ptr<Server> GetServerPtr();
    boost::shared_ptr<ComTransport> GetParentComTransporter();
    boost::shared_ptr<ComTransportEndPointContainer> GetComTransportEndPointContainer();

private:
    friend class ComTransport;

    // The registration job holds the server weakly: a server released before it ran is left alone.
    static void StaticInitExecute(boost::weak_ptr<GenericServer> server);

    Guid service;
    // Held by the registration and by Close's taking out of the fields: a registration the job
    // makes is always seen by Close, and a job that runs after Close registers nothing.
    boost::mutex registrationLock;
    ComTransportEndPointFactory* factory;  // under registrationLock
    uint32_t registrationCookie;           // under registrationLock
    bool registrationClosed;               // under registrationLock
    boost::condition_variable registrationChanged;  // the cookie was set or the server closed
};

}  // namespace orutransport
