/*
 * Ties a server to its parent transporter, which it holds only weakly. Sessions are registered
 * with the transporter, while the server keeps just their ids, so that its Close can have each of
 * them closed. serverLock_ guards the parent links, the weak self pointer and closed_;
 * sessionIdLock_ guards the id set and the flag that ends it. Calls into the transporter are made
 * with neither lock held.
 */
#include <orutransport/GenericServer.hpp>

#include <orutransport/GenericSession.hpp>

#include <boost/thread/locks.hpp>

namespace orutransport {

namespace {

// For log lines only: on a 64-bit platform the upper half of the address is cut off, so two
// objects may print alike.
unsigned Address(const void* p) { return (unsigned)(uintptr_t)p; }

}  // namespace

GenericServer::GenericServer(boost::shared_ptr<GenericTransporter> t)
    : logger_(t->GetLogger()),
      registry_(new TransportListenerManager(logger_, &t->registry_)),
      parent_(t),
      parentRaw_(t.get()),
      closed_(false),
      serverTable_(t->servers_),
      sessionIdsClosed_(false) {
    logger_("GenericServer::GenericServer: ctor %x, parent=%x", Address(this), Address(t.get()));
    // Puts a plain pointer into the transporter's table, which is why Close has to take it out
    // before the server is freed.
    t->ServerTable_Add(this);
}

GenericServer::~GenericServer() {
    logger_("GenericServer::GenericServer: dtor %x, closed=%d", Address(this), (int)IsClosed());
    // Harmless after an earlier Close: the id set is empty by then, and the parent and table links
    // are gone.
    GenericServer::Close();
}

void GenericServer::RemoveListener(const Guid& id) { registry_->RemoveListener(id); }

Guid GenericServer::AddListener(TransportEvent event, boost::any listener, Guid* id) {
    return registry_->AddListener(event, listener, id);
}

// Until this has been called, GetWeakPtr and GetSelf return empty pointers.
void GenericServer::SetWeakPtr(boost::weak_ptr<GenericServer> self) {
    boost::lock_guard<boost::mutex> lock(serverLock_);
    self_ = self;
}

boost::weak_ptr<GenericServer> GenericServer::GetWeakPtr() {
    boost::lock_guard<boost::mutex> lock(serverLock_);
    return self_;
}

boost::shared_ptr<GenericServer> GenericServer::GetSelf() {
    boost::lock_guard<boost::mutex> lock(serverLock_);
    return self_.lock();
}

boost::shared_ptr<GenericTransporter> GenericServer::GetParentTransporter() {
    boost::lock_guard<boost::mutex> lock(serverLock_);
    return parent_.lock();
}

// The caller must hold keep for as long as it uses the result, and must expect null once the
// parent is gone.
GenericTransporter* GenericServer::GetParentTransporterRaw(boost::shared_ptr<GenericTransporter>& keep) {
    boost::lock_guard<boost::mutex> lock(serverLock_);
    keep = parent_.lock();
    if (keep) return keep.get();
    // The link fails only while the transporter is being destroyed. Its plain pointer is safe
    // only inside the close that the transporter itself runs on us; any other thread could
    // outlive the transporter.
    return parentClosingThread_ == std::this_thread::get_id() ? parentRaw_ : nullptr;
}

// Close entry for the transporter itself. Recording the thread lets GetParentTransporterRaw hand
// out the plain pointer during this call, even when the weak link can no longer be locked.
void GenericServer::CloseFromParent() {
    {
        boost::lock_guard<boost::mutex> lock(serverLock_);
        parentClosingThread_ = std::this_thread::get_id();
    }
    Close();
    boost::lock_guard<boost::mutex> lock(serverLock_);
    // A default id matches no running thread, so the plain pointer is out of reach again.
    parentClosingThread_ = std::thread::id();
}

uint64_t GenericServer::GetNextSessionID() {
    boost::shared_ptr<GenericTransporter> t = GetParentTransporter();
    // Zero means that the parent is gone, not a usable id.
    return t ? t->GetNextSessionID() : 0;
}

uint64_t GenericServer::GetSessionCount() {
    boost::lock_guard<boost::mutex> lock(sessionIdLock_);
    return sessionIds_.size();
}

bool GenericServer::IsClosed() {
    boost::lock_guard<boost::mutex> lock(serverLock_);
    return closed_;
}

// Registers the session with the transporter first and records its id here only if that succeeded
// and addTable is set.
TransportError GenericServer::SessionTable_Add(boost::shared_ptr<GenericSession> session, bool addTable,
                                               bool callHandlers) {
    boost::shared_ptr<GenericTransporter> t = GetParentTransporter();
    if (!t) return TransportError_ParentGone;
    const TransportError r = t->SessionTable_Add(session, addTable, callHandlers);
    if (r != TransportError_Success || !addTable) return r;
    const uint64_t id = session->GetID();
    bool inserted = false;
    bool refused = false;
    int size = 0;
    {
        boost::lock_guard<boost::mutex> lock(sessionIdLock_);
        // Tested under the same lock that Close takes to set it. An id is therefore either
        // inserted before the set is taken, and closed with the rest, or refused here.
        if (sessionIdsClosed_) {
            refused = true;
        } else {
            inserted = sessionIds_.insert(id).second;
            size = (int)sessionIds_.size();
        }
    }
    if (refused) {
        // The close has already taken the id set: nobody else would ever close this session.
        logger_("GenericServer::SessionTable_Add: server %x closing, refused sess=%lld", Address(this), (long long)id);
        session->CloseInternal(true, false);
        return TransportError_ParentGone;
    }
    logger_("GenericServer::SessionTable_Add: added sess=%lld, result=%d, size=%d", (long long)id, (int)inserted, size);
    return r;
}

// An id that is not in the set is simply ignored, as happens when SessionTable_Clear has already
// taken it.
void GenericServer::SessionTable_Remove(uint64_t id) {
    boost::lock_guard<boost::mutex> lock(sessionIdLock_);
    const bool erased = sessionIds_.erase(id) != 0;
    logger_("GenericServer::SessionTable_Remove: removing sess=%lld, result=%d, size=%d", (long long)id, (int)erased,
            (int)sessionIds_.size());
}

void GenericServer::SessionTable_Clear(GenericTransporter* t) {
    std::set<uint64_t> taken;
    {
        boost::lock_guard<boost::mutex> lock(sessionIdLock_);
        // Taken out as a whole, so the sessions are closed without the lock: a SessionTable_Remove
        // call during a close locks the same mutex, which is not recursive.
        taken.swap(sessionIds_);
        logger_("GenericServer::SessionTable_Clear: %x, size=%d", Address(this), (int)taken.size());
    }
    // Without a parent the ids are dropped and no session is closed from here.
    if (!t) return;
    for (const uint64_t id : taken) {
        logger_("GenericServer::SessionTable_Clear: removing sess=%lld, size=%d", (long long)id, (int)taken.size());
        static_cast<Transporter*>(t)->SessionClose(id);
    }
}

void GenericServer::Close() {
    boost::shared_ptr<GenericTransporter> keep;
    GenericTransporter* t = GetParentTransporterRaw(keep);
    logger_("GenericServer::Close: %x, parent=%x, closed=%d", Address(this), Address(t), (int)IsClosed());
    {
        boost::lock_guard<boost::mutex> lock(sessionIdLock_);
        // Must come before the clear; a session added after the set was taken would otherwise stay
        // open.
        sessionIdsClosed_ = true;
    }
    SessionTable_Clear(t);
    boost::shared_ptr<GenericTransporter::ServerTable> table;
    {
        boost::lock_guard<boost::mutex> lock(serverLock_);
        // Copied under the lock and used outside it; the copy keeps the table alive during the
        // removal.
        table = serverTable_;
    }
    // Through the shared table, not the transporter: the table outlives a transporter that is
    // being destroyed on another thread, and a server in it must never be freed.
    if (table) GenericTransporter::ServerTable_Remove(*table, this);
    boost::lock_guard<boost::mutex> lock(serverLock_);
    // IsClosed turns true only here, after the sessions have been closed and the server has left
    // the table.
    closed_ = true;
    parent_.reset();
    parentRaw_ = nullptr;
    serverTable_.reset();
}

}  // namespace orutransport
