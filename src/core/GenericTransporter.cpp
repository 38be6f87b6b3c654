#include <orutransport/GenericTransporter.hpp>

#include <orutransport/GenericServer.hpp>
#include <orutransport/GenericSession.hpp>
#include <orutransport/SessionFacade.hpp>

#include <boost/thread/locks.hpp>

#include <utility>
#include <vector>

namespace orutransport {

namespace {

unsigned Address(const void* p) { return (unsigned)(uintptr_t)p; }

// Loaded as a Logger so that the compiler checks every format.
template <typename Table>
Logger TableLogger(const Table& table) {
    return table.logger.load(std::memory_order_acquire);
}

// The log texts of the two registration tables.
struct ServerTexts {
    static constexpr char kAdded[] = "GenericTransporter::ServerTable_Add: added server %x, success=%d, size=%d";
    static constexpr char kRemoved[] = "GenericTransporter::ServerTable_Remove: removed server %x, success=%d, size=%d";
};
struct FacadeTexts {
    static constexpr char kAdded[] = "GenericTransporter::FacadeTable_Add: added facade %x, success=%d, size=%d";
    static constexpr char kRemoved[] = "GenericTransporter::FacadeTable_Remove: removed facade %x, success=%d, size=%d";
};

// Enters (add) or takes out one member of a registration table, and logs the outcome.
template <class Texts, class Table, class T>
void Table_Change(Table& table, T* member, bool add) {
    boost::lock_guard<boost::mutex> lock(table.lock);
    if (add) {
        const bool inserted = table.members.insert(member).second;
        TableLogger(table)(Texts::kAdded, Address(member), (int)inserted, (int)table.members.size());
    } else {
        const bool erased = table.members.erase(member) != 0;
        TableLogger(table)(Texts::kRemoved, Address(member), (int)erased, (int)table.members.size());
    }
}

}  // namespace

std::atomic<int32_t> GenericTransporter::s_nextid(0);

void GenericTransporter::nullLogger(const char*, ...) {}

GenericTransporter::GenericTransporter()
    : logger_(&GenericTransporter::nullLogger),
      registry_(&GenericTransporter::nullLogger, nullptr),
      servers_(new ServerTable(&GenericTransporter::nullLogger)),
      facades_(new FacadeTable(&GenericTransporter::nullLogger)) {
    GetLogger()("GenericTransporter::ctor: %x", Address(this));
}

GenericTransporter::~GenericTransporter() {
    GetLogger()("GenericTransporter::dtor: %x", Address(this));
    GenericTransporter::Close();
}

bool GenericTransporter::Init(const boost::shared_ptr<orucore::threads::AsyncExecutor>& executor,
                              boost::shared_ptr<GenericTransporter> self) {
    if (!executor) {
        GetLogger()("GenericTransporter::Init: %x, no callback executor", Address(this));
        return false;
    }
    self_ = self;
    executor_ = executor;
    return true;
}

void GenericTransporter::Close() {
    GetLogger()("GenericTransporter::Close: %x", Address(this));
    boost::shared_ptr<orucore::threads::AsyncExecutor> executor;
    {
        boost::lock_guard<boost::mutex> lock(transporterLock_);
        self_.reset();
        executor.swap(executor_);
    }
    // Others may still hold the executor; releasing the last reference on one of its own
    // threads is safe.
    executor.reset();
    ServerTable_Clear();
    FacadeTable_Clear();
    SessionTable_Clear();
}

void GenericTransporter::SetSessionIdCounter(int32_t value) { s_nextid.store(value); }

uint64_t GenericTransporter::GetNextSessionID() {
    // The counter is 32 bits wide and wraps; unsigned arithmetic keeps the wrap defined.
    const uint32_t previous = (uint32_t)s_nextid.fetch_add(1);
    const int32_t next = (int32_t)(previous + 1u);
    return (uint64_t)(int64_t)next;
}

boost::shared_ptr<GenericTransporter> GenericTransporter::GetGenericTransporterPtr() {
    boost::lock_guard<boost::mutex> lock(transporterLock_);
    return self_.lock();
}

boost::shared_ptr<orucore::threads::AsyncExecutor> GenericTransporter::GetThreadpool() {
    boost::lock_guard<boost::mutex> lock(transporterLock_);
    return executor_;
}

boost::shared_ptr<orucore::threads::AsyncExecutor> GenericTransporter::GetCallbackExecutor() {
    return GetThreadpool();
}

boost::recursive_mutex& GenericTransporter::GetHandlerLock(boost::shared_ptr<GenericSession> session) {
    return session->handlerLock_;
}

boost::shared_ptr<SessionFacade> GenericTransporter::CreateSessionFacade(uint64_t id, bool closeSessionOnClose,
                                                                         bool keepRefsOnClose, bool holdStrong) {
    boost::shared_ptr<GenericTransporter> self = GetGenericTransporterPtr();
    if (!self) return boost::shared_ptr<SessionFacade>();
    return boost::shared_ptr<SessionFacade>(
        new SessionFacade(id, self, closeSessionOnClose, keepRefsOnClose, holdStrong, false));
}

Guid GenericTransporter::AddListener(TransportEvent event, boost::any listener, Guid* id) {
    return registry_.AddListener(event, listener, id);
}

void GenericTransporter::RemoveListener(const Guid& id) { registry_.RemoveListener(id); }

void GenericTransporter::SetLogger(Logger logger, ZelLogger) {
    const Logger l = logger ? logger : &GenericTransporter::nullLogger;
    logger_.store(l, std::memory_order_release);
    registry_.SetLogger(l);
    servers_->logger.store(l, std::memory_order_release);
    facades_->logger.store(l, std::memory_order_release);
}

TransportError GenericTransporter::SessionSendMessageCopy(uint64_t id, const unsigned char* data, uint64_t length) {
    boost::shared_ptr<GenericSession> session = SessionTable_Find(id);
    if (!session) return TransportError_NoSession;
    return session->SendMessageCopy(data, length);
}

TransportError GenericTransporter::SessionSendMessage(uint64_t id, MessageBuffer message) {
    boost::shared_ptr<GenericSession> session = SessionTable_Find(id);
    if (!session) return TransportError_NoSession;
    return session->SendMessage(message);
}

Guid GenericTransporter::SessionAddListener(uint64_t id, TransportEvent event, boost::any listener, Guid* listenerId) {
    boost::shared_ptr<GenericSession> session = SessionTable_Find(id);
    if (!session) return Guid();
    return session->AddListener(event, listener, listenerId);
}

void GenericTransporter::SessionRemoveListener(uint64_t id, const Guid& listenerId) {
    boost::shared_ptr<GenericSession> session = SessionTable_Find(id);
    if (session) session->RemoveListener(listenerId);
}

void GenericTransporter::SessionClose(uint64_t id) {
    boost::shared_ptr<GenericSession> session = SessionTable_Find(id);
    if (session) static_cast<Session&>(*session).Close();
}

bool GenericTransporter::SessionIsClosed(uint64_t id) {
    boost::shared_ptr<GenericSession> session = SessionTable_Find(id);
    return session ? session->IsOutgoingClosed() : true;
}

uint64_t GenericTransporter::GetServerCount() {
    boost::lock_guard<boost::mutex> lock(servers_->lock);
    return servers_->members.size();
}

uint64_t GenericTransporter::GetSessionCount() {
    boost::lock_guard<boost::mutex> lock(sessionTableLock_);
    return sessions_.size();
}

boost::shared_ptr<GenericSession> GenericTransporter::SessionTable_Find(uint64_t id) {
    boost::lock_guard<boost::mutex> lock(sessionTableLock_);
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? boost::shared_ptr<GenericSession>() : it->second;
}

bool GenericTransporter::SessionTable_Holds(uint64_t id, const GenericSession* session) {
    boost::lock_guard<boost::mutex> lock(sessionTableLock_);
    const auto it = sessions_.find(id);
    return it != sessions_.end() && it->second.get() == session;
}

TransportError GenericTransporter::SessionTable_Add(boost::shared_ptr<GenericSession> session, bool addTable,
                                                    bool callHandlers) {
    const uint64_t id = session->GetID();
    const Logger log = GetLogger();
    log("GenericTransporter::SessionTable_Add: adding session %lld, addTable=%d, callHandlers=%d", (long long)id,
        (int)addTable, (int)callHandlers);
    if (addTable) {
        boost::lock_guard<boost::mutex> lock(sessionTableLock_);
        if (!sessions_.insert(std::make_pair(id, session)).second) {
            log("GenericTransporter::SessionTable_Add: could not add session %lld, it already exists", (long long)id);
            return TransportError_NoSession;
        }
        log("GenericTransporter::SessionTable_Add: added session %lld, result=%d, size=%d", (long long)id, 1,
            (int)sessions_.size());
    }
    if (callHandlers) {
        boost::lock_guard<boost::recursive_mutex> handlerLock(session->handlerLock_);
        if (session->MarkOpened()) {
            boost::shared_ptr<SessionFacade> handle = CreateSessionFacade(id, false, true, true);
            if (handle) {
                const TransportError e = session->registry_.Process_SessionOpen(handle);
                if (e != TransportError_Success) {
                    log("GenericTransporter::SessionTable_Add: session %lld aborted during open callback", (long long)id);
                    session->CloseInternal(true, false);
                    return e;
                }
            }
        }
    }
    log("GenericTransporter::SessionTable_Add: complete for session %lld", (long long)id);
    return TransportError_Success;
}

TransportError GenericTransporter::SessionTable_RecvMessage(const boost::shared_ptr<GenericSession>& session,
                                                            MessageBuffer message,
                                                            boost::shared_ptr<SessionFacade>& handle) {
    boost::lock_guard<boost::recursive_mutex> handlerLock(session->handlerLock_);
    if (!session->IsDelivering()) return TransportError_NoSession;
    // A handle that nobody but this delivery holds and that is still open cannot be told from
    // a new one; one that a listener kept or closed is left to it.
    if (!handle || handle.use_count() != 1 || handle->IsLocallyClosed()) {
        handle = CreateSessionFacade(session->GetID(), false, true, true);
        if (!handle) return TransportError_NoSession;
    }
    return session->registry_.Process_SessionRecvMessage(handle, std::move(message));
}

bool GenericTransporter::SessionTable_Remove(GenericSession* session, GenericServer* server, bool remTable,
                                             bool callHandlers) {
    const uint64_t id = session->GetID();
    GetLogger()("GenericTransporter::SessionTable_Remove: removing session %lld, remTable=%d, callHandlers=%d",
                (long long)id, (int)remTable, (int)callHandlers);
    // Held to the end of this call: releasing the last reference here would destroy this
    // transporter while its table is still to be used.
    boost::shared_ptr<GenericTransporter> self;
    {
        boost::lock_guard<boost::recursive_mutex> handlerLock(session->handlerLock_);
        // Marked for a session that never opened too, so that it can never open later.
        if (callHandlers && session->MarkCloseNotified()) {
            self = GetGenericTransporterPtr();
            boost::shared_ptr<SessionFacade> handle(new SessionFacade(id, this, false, true));
            session->registry_.Process_SessionClose(handle);
        }
        // After the id counter wrapped, a refused duplicate carries the id of a registered
        // session; only the table's own entry may take the id out of the server.
        if (server && remTable && SessionTable_Holds(id, session)) server->SessionTable_Remove(id);
    }
    if (remTable) {
        boost::shared_ptr<GenericSession> removed;  // destroyed after the lock is released
        boost::lock_guard<boost::mutex> lock(sessionTableLock_);
        const auto it = sessions_.find(id);
        const bool erased = it != sessions_.end() && it->second.get() == session;
        if (erased) {
            removed.swap(it->second);
            sessions_.erase(it);
        }
        GetLogger()("GenericTransporter::SessionTable_Remove: removed session %lld, result=%d, size=%d", (long long)id,
                    (int)erased, (int)sessions_.size());
    }
    return true;
}

void GenericTransporter::ServerTable_Add(GenericServer* server) { ServerTable_Add(*servers_, server); }

void GenericTransporter::ServerTable_Remove(GenericServer* server) { ServerTable_Remove(*servers_, server); }

void GenericTransporter::FacadeTable_Add(SessionFacade* facade) { FacadeTable_Add(*facades_, facade); }

void GenericTransporter::FacadeTable_Remove(SessionFacade* facade) { FacadeTable_Remove(*facades_, facade); }

void GenericTransporter::ServerTable_Add(ServerTable& table, GenericServer* server) {
    Table_Change<ServerTexts>(table, server, true);
}

void GenericTransporter::ServerTable_Remove(ServerTable& table, GenericServer* server) {
    Table_Change<ServerTexts>(table, server, false);
}

void GenericTransporter::FacadeTable_Add(FacadeTable& table, SessionFacade* facade) {
    Table_Change<FacadeTexts>(table, facade, true);
}

void GenericTransporter::FacadeTable_Remove(FacadeTable& table, SessionFacade* facade) {
    Table_Change<FacadeTexts>(table, facade, false);
}

void GenericTransporter::ServerTable_Clear() {
    std::vector<boost::shared_ptr<GenericServer>> held;
    {
        std::set<GenericServer*> taken;
        boost::lock_guard<boost::mutex> lock(servers_->lock);
        taken.swap(servers_->members);
        GetLogger()("GenericTransporter::ServerTable_Clear: %x, size=%d", Address(this), (int)taken.size());
        // A server in the table is alive: it leaves the table before it is freed. One whose
        // last reference is already gone is closing itself and needs nothing from us.
        for (GenericServer* server : taken) {
            boost::shared_ptr<GenericServer> strong = server->GetSelf();
            if (strong) held.push_back(strong);
        }
    }
    for (const boost::shared_ptr<GenericServer>& server : held) server->CloseFromParent();
}

void GenericTransporter::FacadeTable_Clear() {
    std::vector<boost::shared_ptr<SessionFacade>> held;
    {
        std::set<SessionFacade*> taken;
        boost::lock_guard<boost::mutex> lock(facades_->lock);
        taken.swap(facades_->members);
        GetLogger()("GenericTransporter::FacadeTable_Clear: %x, size=%d", Address(this), (int)taken.size());
        // A handle in the table is alive (it leaves the table before it is freed); one being
        // destroyed right now needs no closing.
        for (SessionFacade* facade : taken) {
            boost::shared_ptr<SessionFacade> strong = facade->weak_from_this().lock();
            if (strong) held.push_back(strong);
        }
    }
    for (const boost::shared_ptr<SessionFacade>& facade : held) facade->CloseEx(false);
}

void GenericTransporter::SessionTable_Clear() {
    for (;;) {
        boost::shared_ptr<GenericSession> session;
        {
            boost::lock_guard<boost::mutex> lock(sessionTableLock_);
            if (sessions_.empty()) break;
            session = sessions_.begin()->second;
            GetLogger()("GenericTransporter::SessionTable_Clear: session %lld, size=%d", (long long)session->GetID(),
                        (int)sessions_.size());
        }
        session->CloseInternal(true, false);
        // A close without flushing always leaves the table; make sure of it, so that an
        // override that fails to call the generic close cannot keep this loop going.
        boost::lock_guard<boost::mutex> lock(sessionTableLock_);
        const auto it = sessions_.find(session->GetID());
        if (it != sessions_.end() && it->second == session) sessions_.erase(it);
    }
}

void GenericTransporter::StaticNotifyIncomingExecute(boost::weak_ptr<GenericTransporter> transporter, uint64_t id) {
    boost::shared_ptr<GenericTransporter> t = transporter.lock();
    if (t) t->NotifyIncomingExecute(id);
}

void GenericTransporter::NotifyIncomingExecute(uint64_t id) {
    // Whatever escapes the delivery (an allocation failure, a throwing logger) must not leave
    // the session's notify flag set: no job would ever be posted for it again.
    try {
        NotifyIncomingDeliver(id);
    } catch (...) {
        NotifyIncomingFailed(id);
    }
}

void GenericTransporter::NotifyIncomingDeliver(uint64_t id) {
    const Logger log = GetLogger();
    log("GenericTransporter::NotifyIncomingExecute for id=%lld", (long long)id);
    boost::shared_ptr<GenericSession> session = SessionTable_Find(id);
    if (!session) return;
    boost::lock_guard<boost::recursive_mutex> handlerLock(session->handlerLock_);
    if (!session->IsOpened()) {
        const TransportError r = SessionTable_Add(session, false, true);
        if (r != TransportError_Success) {
            log("GenericTransporter::NotifyIncomingExecute id=%lld, could not add table, so skipping", (long long)id);
            return;
        }
    }
    int err = 0;
    bool closed = false;
    std::vector<MessageBuffer> burst;
    boost::shared_ptr<SessionFacade> handle;
    while (err == 0) {
        session->PullIncomingAll(burst, closed);
        if (burst.empty()) break;
        // A close meanwhile drops what the queue held; the rest of this burst was in it.
        const uint32_t drops = session->incomingDrops_.load();
        for (MessageBuffer& message : burst) {
            if (session->incomingDrops_.load() != drops) break;
            // A session closed on this side may still be flushing its output: what its peer
            // sends meanwhile is dropped, it does not turn that close into one without flushing.
            if (!session->IsDelivering()) continue;
            err = SessionTable_RecvMessage(session, std::move(message), handle);
            if (err != 0) break;
        }
        burst.clear();
    }
    handle.reset();
    log("GenericTransporter::NotifyIncomingExecute end id=%lld, err=%d, closed=%d", (long long)id, err, (int)closed);
    if (err != 0) {
        session->CloseInternal(true, false);
    } else if (closed) {
        session->CloseInternal(false, true);
    }
}

void GenericTransporter::NotifyIncomingFailed(uint64_t id) {
    GetLogger()("GenericTransporter::NotifyIncomingExecute id=%lld, exception, closing session", (long long)id);
    boost::shared_ptr<GenericSession> session = SessionTable_Find(id);
    if (!session) return;
    boost::lock_guard<boost::recursive_mutex> handlerLock(session->handlerLock_);
    session->CloseInternal(true, false);
    // The close dropped the queue; one empty pull clears the notify flag.
    bool closed = false;
    while (session->PullIncoming(closed)) {
    }
}

}  // namespace orutransport
