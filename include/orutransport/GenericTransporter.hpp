// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Interfaces.hpp>
#include <orutransport/ListenerManager.hpp>

#include <orucore/AsyncExecutor.hpp>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

namespace orutransport {

class GenericServer;
class GenericSession;
class SessionFacade;

// The common body of the transporters built on the generic classes. It issues session ids, owns
// the session table, tracks its servers and every session handle it gave out, fires the open,
// message and close listeners of each session exactly once each, and runs the notification job
// on the callback executor. A derived transporter adds its medium: how a client session
// connects, how a server accepts, and its session's NotifyOutgoing.
//
// Calling order for a derived transporter: construct, wrap in a shared pointer, Init(executor,
// that pointer); a client start locks GetHandlerLock(session), calls SessionTable_Add(session,
// true, true) and on TransportError_Success answers CreateSessionFacade(id, true, false, false); a derived Close stops
// its medium, then calls GenericTransporter::Close; a derived destructor runs its own Close.
//
// Lock order: a session's handler lock before the session-table, facade-table and transporter
// locks, a registry's lock, a handle's lock and a server's session-id lock. No table lock is
// held while anything else is called.
class ORUTRANSPORT_API GenericTransporter : public Transporter {
public:
    // Runs GenericTransporter::Close (never an override): servers, then handles, then sessions
    // close, and the close listeners of every opened session run on the releasing thread.
    ~GenericTransporter() override;

    Guid AddListener(TransportEvent event, boost::any listener, Guid* id) override;
    void RemoveListener(const Guid& id) override;
    // Any thread, also while listeners run. A null logger installs nullLogger. Sessions and
    // servers made afterwards copy the new logger; those made earlier keep theirs.
    void SetLogger(Logger logger, ZelLogger zelLogger) override;

    // The by-id operations look the id up under the session-table lock and call the session
    // without it. Unknown ids: sends answer TransportError_NoSession, SessionAddListener a
    // default Guid (the listener is dropped), SessionRemoveListener and SessionClose do nothing.
    TransportError SessionSendMessageCopy(uint64_t id, const unsigned char* data, uint64_t length) override;
    TransportError SessionSendMessage(uint64_t id, MessageBuffer message) override;
    Guid SessionAddListener(uint64_t id, TransportEvent event, boost::any listener, Guid* listenerId) override;
    void SessionRemoveListener(uint64_t id, const Guid& listenerId) override;
    // Closes with flushing allowed; the close listeners run on the calling thread.
    void SessionClose(uint64_t id) override;
    uint64_t GetServerCount() override;
    // Sessions still flushing after a close are counted.
    uint64_t GetSessionCount() override;
    // Empty before Init and after Close.
    boost::shared_ptr<orucore::threads::AsyncExecutor> GetCallbackExecutor() override;
    // True for an unknown id and for a session closed on this side, even while it still flushes.
    virtual bool SessionIsClosed(uint64_t id);

    // The logger of every new transporter; ignores everything.
    static void nullLogger(const char* format, ...) ORUTRANSPORT_PRINTF(1, 2);

protected:
    GenericTransporter();

    // Called once by the create operation, right after wrapping the transporter in its shared
    // pointer and before any other thread can see it. Answers false, and the create operation
    // answers an empty pointer, when the executor is empty: nothing could ever be delivered.
    virtual bool Init(const boost::shared_ptr<orucore::threads::AsyncExecutor>& executor,
                      boost::shared_ptr<GenericTransporter> self);
    // Drops the self reference and the executor, then closes the servers, the session handles
    // and the sessions (ascending id, without flushing). Idempotent; runs from the destructor.
    virtual void Close();

    // The next id of the process-wide counter, shared by every transporter and server.
    uint64_t GetNextSessionID();
    // Empty before Init, after Close and while the transporter is being destroyed.
    boost::shared_ptr<GenericTransporter> GetGenericTransporterPtr();
    // The session's recursive handler lock; the caller locks it through a guard, e.g.
    // boost::unique_lock<boost::recursive_mutex> lock(GetHandlerLock(session)).
    boost::recursive_mutex& GetHandlerLock(boost::shared_ptr<GenericSession> session);
    // A handle of the first kind with holdRaw false, or empty once the transporter is closing.
    boost::shared_ptr<SessionFacade> CreateSessionFacade(uint64_t id, bool closeSessionOnClose,
                                                         bool keepRefsOnClose, bool holdStrong);
    boost::shared_ptr<GenericSession> SessionTable_Find(uint64_t id);
    // Enters the session (addTable; TransportError_NoSession when its id is taken, leaving the
    // table unchanged) and runs its open listeners once on this thread (callHandlers). A
    // listener result other than TransportError_Success closes the session without flushing
    // and is the answer. The caller holds a strong reference to the
    // transporter.
    TransportError SessionTable_Add(boost::shared_ptr<GenericSession> session, bool addTable, bool callHandlers);
    // Delivers one message to the session's, its server's and the transporter's message
    // listeners; TransportError_NoSession when the session is not opened or already
    // close-notified. handle is the listener handle to pass: an empty one, or one that a
    // listener kept or closed, is replaced by a new one; the caller keeps it for the session's
    // next message.
    TransportError SessionTable_RecvMessage(const boost::shared_ptr<GenericSession>& session, MessageBuffer message,
                                            boost::shared_ptr<SessionFacade>& handle);
    // Runs the close listeners once, at the first close of an opened session, and with remTable
    // takes the session out of its server's id set and out of the session table, but only when
    // the table's entry for the id is this very session. Called by GenericSession::CloseInternal.
    bool SessionTable_Remove(GenericSession* session, GenericServer* server, bool remTable, bool callHandlers);
    void ServerTable_Add(GenericServer* server);
    void ServerTable_Remove(GenericServer* server);
    void FacadeTable_Add(SessionFacade* facade);
    void FacadeTable_Remove(SessionFacade* facade);

    // The notification job GenericSession::PostIncoming posts; does nothing once the transporter
    // is gone. Runs on the callback executor.
    static void StaticNotifyIncomingExecute(boost::weak_ptr<GenericTransporter> transporter, uint64_t id);

    // The logger this transporter prints through; derived transports print their own lines with it.
    Logger GetLogger() const { return logger_.load(std::memory_order_acquire); }
    // The transporter's registry: the parent registry of sessions that no server accepted.
    TransportListenerManager* GetListenerManager() { return &registry_; }

    // Test seam: the next id drawn is the sign-extended value + 1 of the counter set here.
    static void SetSessionIdCounter(int32_t value);

private:
    friend class GenericServer;
    friend class GenericSession;
    friend class SessionFacade;

    // A table of plain member pointers. Members hold it by shared pointer, so each can leave it
    // whatever was destroyed first; a member in the table is never freed.
    template <typename T>
    struct RegistrationTable {
        explicit RegistrationTable(Logger l) : logger(l) {}
        std::atomic<LoggerStorage> logger;
        boost::mutex lock;
        std::set<T*> members;
    };
    typedef RegistrationTable<GenericServer> ServerTable;
    typedef RegistrationTable<SessionFacade> FacadeTable;

    static void ServerTable_Add(ServerTable& table, GenericServer* server);
    static void ServerTable_Remove(ServerTable& table, GenericServer* server);
    static void FacadeTable_Add(FacadeTable& table, SessionFacade* facade);
    static void FacadeTable_Remove(FacadeTable& table, SessionFacade* facade);

    // Open to GenericSession: the executor on which PostIncoming posts.
    boost::shared_ptr<orucore::threads::AsyncExecutor> GetThreadpool();
    void ServerTable_Clear();
    void FacadeTable_Clear();
    void SessionTable_Clear();
    bool SessionTable_Holds(uint64_t id, const GenericSession* session);
    void NotifyIncomingExecute(uint64_t id);
    void NotifyIncomingDeliver(uint64_t id);
    void NotifyIncomingFailed(uint64_t id);

    boost::mutex transporterLock_;
    std::atomic<LoggerStorage> logger_;
    TransportListenerManager registry_;
    boost::weak_ptr<GenericTransporter> self_;
    std::map<uint64_t, boost::shared_ptr<GenericSession>> sessions_;
    boost::mutex sessionTableLock_;
    boost::shared_ptr<ServerTable> servers_;
    boost::shared_ptr<FacadeTable> facades_;
    boost::shared_ptr<orucore::threads::AsyncExecutor> executor_;

    static std::atomic<int32_t> s_nextid;
};

}  // namespace orutransport
