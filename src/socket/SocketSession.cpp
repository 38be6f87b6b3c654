/*
 * Ties sessions to network connections and keeps all use of a connection on the network thread.
 * Requests from other threads become jobs that carry only a session id, while connection callbacks
 * carry a facade; both look the session up in the table and do nothing when it is gone. Client
 * sessions receive their connection later from a connector, and server sessions are created with
 * theirs. On close, the base class decides whether the session stays open to flush; if not, the
 * connector or the connection is taken down.
 */
#include <orutransport/SocketSession.hpp>

#include <orutransport/SessionFacade.hpp>

#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionFactory.hpp>

#include <boost/bind/bind.hpp>

namespace orutransport {

namespace {

// A client's connects: the first at once, then every 1000 ms for 180000 ms; a connection that
// was kept and then lost is not made again.
const int32_t kDelayInitial = 0;
// Equal bounds keep the wait constant, so 180000 ms leaves room for at most about 180 retries.
const int32_t kDelayRetryMin = 1000;
const int32_t kDelayRetryMax = 1000;
const int32_t kTimeoutInitial = 180000;
const int32_t kTimeoutReconnect = 0;

}  // namespace

// The connection is a plain pointer that the session does not own. It is null for a client until
// the connect succeeds, and StaticCloseHandler sets it back to null when the connection closes.
SocketTransport::Session::Session(uint64_t id, boost::shared_ptr<SocketTransport> transporter,
                                  SocketTransport::Server* server, TransportListenerManager* parent,
                                  ZelConnectionBlock* block)
    : GenericSession(id, transporter, server, parent), connection(block) {
    GetLogger()("SocketSession::ctor %x, parent=%x", (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)transporter.get());
}

SocketTransport::Session::~Session() { GetLogger()("SocketSession::dtor %x", (unsigned)(uintptr_t)this); }

TransportError SocketTransport::Session::SendMessage(MessageBuffer message) {
    // NotifyOutgoingExecute takes a refused send as a broken connection and closes it, so an empty
    // message must not reach the queue. A null message is passed on to the base class. The error
    // answered here does not mean that the session is gone.
    if (message && message->empty()) {
        GetLogger()("SocketSession::SendMessage id=%lld, refusing an empty message", (long long)GetID());
        return TransportError_NoSession;
    }
    return GenericSession::SendMessage(message);
}

boost::shared_ptr<SocketTransport> SocketTransport::Session::GetParentSocketTransporter() {
    return boost::static_pointer_cast<SocketTransport>(GetGenericTransporterPtr());
}

// Sends nothing itself: it queues a job for the network thread, where NotifyOutgoingExecute pulls
// the messages. The job looks the session up again by id, so the session may be gone by the time
// it runs.
void SocketTransport::Session::NotifyOutgoing() {
    GetLogger()("SocketSession::NotifyOutgoing for id=%lld", (long long)GetID());
    boost::shared_ptr<SocketTransport> t = GetParentSocketTransporter();
    if (!t) return;
    // The job keeps a plain pointer: the transporter joins the network thread before any of
    // its members go, so a queued job never outlives it.
    SocketTransport* raw = t.get();
    const uint64_t id = GetID();
    t->env->Dispatch([raw, id] { raw->NotifyOutgoingExecute(id); });
}

// Called by both CloseInternal methods when the session stays open to flush. If a client has no
// connection yet, the job finds a null pointer and does nothing; StaticConnectHandler then starts
// the watch itself.
void SocketTransport::Session::WatchFlushingClose() {
    boost::shared_ptr<SocketTransport> t = GetParentSocketTransporter();
    if (!t) return;
    SocketTransport* raw = t.get();  // as in NotifyOutgoing
    const uint64_t id = GetID();
    t->env->Dispatch([raw, id] { raw->WatchFlushingCloseExecute(id); });
}

// The counterpart of PauseReading in StaticBurstHandler. Without it a connection whose incoming
// queue once filled up would stay paused.
void SocketTransport::Session::ResumeIncoming() {
    boost::shared_ptr<SocketTransport> t = GetParentSocketTransporter();
    if (!t) return;
    SocketTransport* raw = t.get();  // as in NotifyOutgoing
    const uint64_t id = GetID();
    t->env->Dispatch([raw, id] {
        boost::shared_ptr<Session> session = boost::dynamic_pointer_cast<Session>(raw->SessionTable_Find(id));
        // The pointer is tested inside the job, not before dispatching, because the connection may
        // close while the job waits.
        if (session && session->connection != nullptr) session->connection->ResumeReading();
    });
}

// Points the connection's three callbacks at this session through the handle. The session must
// already be in the table, or the callbacks find nothing.
void SocketTransport::Session::AttachConnection(ZelConnectionBlock* block, const boost::shared_ptr<SessionFacade>& handle) {
    connection = block;
    if (boost::shared_ptr<SocketTransport> t = GetParentSocketTransporter())
        block->SetFlushStallPeriod(t->flushStallPeriod.load());
    block->closeHandler = boost::bind(&Session::StaticCloseHandler, boost::placeholders::_1, handle);
    block->flushHandler = boost::bind(&Session::StaticFlushHandler, boost::placeholders::_1, handle);
    block->burstHandler =
        boost::bind(&Session::StaticBurstHandler, boost::placeholders::_1, boost::placeholders::_2, handle);
}

void SocketTransport::Session::StaticCloseHandler(ZelConnectionRaw* raw, boost::shared_ptr<SessionFacade> handle) {
    boost::shared_ptr<SocketTransport> t = boost::dynamic_pointer_cast<SocketTransport>(handle->GetTransporter());
    if (!t) return;
    t->GetLogger()("SocketSession::StaticCloseHandler conn=%x, id=%lld, transport=%x",
              (unsigned)(uintptr_t) static_cast<ZelConnectionBlock*>(raw), (long long)handle->GetID(),
              (unsigned)(uintptr_t)t.get());
    boost::shared_ptr<Session> session = boost::dynamic_pointer_cast<Session>(t->SessionTable_Find(handle->GetID()));
    if (!session) return;
    // Cleared first, so that later jobs on this thread no longer use a connection that is going
    // away.
    session->connection = nullptr;
    // The close is posted like an incoming message, with no data and the flag true, instead of
    // closing the session inside the connection's callback.
    session->PostIncoming(MessageBuffer(), true);
}

// The connection reports here that its output is flushed, and the session is told that what it
// pulled is complete. Answers 0 if the transporter or the session is gone.
int SocketTransport::Session::StaticFlushHandler(ZelConnectionMessage* message, boost::shared_ptr<SessionFacade> handle) {
    boost::shared_ptr<SocketTransport> t = boost::dynamic_pointer_cast<SocketTransport>(handle->GetTransporter());
    if (!t) return 0;
    t->GetLogger()("SocketSession::StaticFlushHandler conn=%x, id=%lld",
              (unsigned)(uintptr_t) static_cast<ZelConnectionBlock*>(message), (long long)handle->GetID());
    boost::shared_ptr<Session> session = boost::dynamic_pointer_cast<Session>(t->SessionTable_Find(handle->GetID()));
    if (!session) return 0;
    session->PullOutgoingComplete();
    return 1;
}

int SocketTransport::Session::StaticBurstHandler(ZelConnectionBlock* block, std::vector<MessageBuffer>& payloads,
                                                 boost::shared_ptr<SessionFacade> handle) {
    boost::shared_ptr<SocketTransport> t = boost::dynamic_pointer_cast<SocketTransport>(handle->GetTransporter());
    if (!t) return 0;
    // The logged len counts messages, not bytes: a burst of three payloads logs len=3 whatever
    // their sizes.
    t->GetLogger()("SocketSession::StaticDataIncomingHandler conn=%x, id=%lld, len=%d", (unsigned)(uintptr_t)block,
              (long long)handle->GetID(), (int)payloads.size());
    boost::shared_ptr<Session> session = boost::dynamic_pointer_cast<Session>(t->SessionTable_Find(handle->GetID()));
    if (!session) return 0;
    // A full queue stops the reads; the notification job resumes them once it took the queue.
    if (session->PostIncoming(payloads)) block->PauseReading();
    return 1;
}

// Starts with neither connection nor connector; a connectorId of 0 means there is no connector to
// remove, which CloseInternal relies on.
SocketTransport::ClientSession::ClientSession(uint64_t id, boost::shared_ptr<SocketTransport> transporter)
    : Session(id, transporter, nullptr, transporter->GetListenerManager(), nullptr), connectorId(0) {
    GetLogger()("SocketClientSession::ctor %x", (unsigned)(uintptr_t)this);
}

SocketTransport::ClientSession::~ClientSession() {
    GetLogger()("SocketClientSession::dtor %x", (unsigned)(uintptr_t)this);
    // Called here and not left to a base destructor, because this class's overrides and its
    // connectorId are out of reach once this destructor has ended.
    Close();
}

// The session must already be in the table, because a fast connect looks it up there by id. A
// false answer means that no connector exists, and ClientStart then closes the session again.
bool SocketTransport::ClientSession::Init(std::string host, uint16_t port) {
    boost::shared_ptr<SocketTransport> t = GetParentSocketTransporter();
    GetLogger()("SocketClientSession::Init %x, parent=%x", (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)t.get());
    if (!t) return false;
    // The connector's handler keeps this handle. It holds the transporter weakly and leaves the
    // session open when it is dropped, so removing the connector does not close the session
    // through it.
    boost::shared_ptr<SessionFacade> handle(new SessionFacade(GetID(), t, false, false, false, true));
    ZelConnectHandler onConnect =
        boost::bind(&ClientSession::StaticConnectHandler, boost::placeholders::_1, boost::placeholders::_2, handle);
    connectorId = t->env->CreateConnector(host, port, t->blockFactory.get(), onConnect, kDelayInitial, kDelayRetryMin,
                                         kDelayRetryMax, kTimeoutInitial, kTimeoutReconnect);
    return connectorId != 0;
}

// Runs with a connection when a connect succeeded and with null when there is none to be had.
// Answers 0 if the transporter or the session is gone.
int SocketTransport::ClientSession::StaticConnectHandler(ZelConnectionConnector* connector, ZelConnection* connection,
                                                         boost::shared_ptr<SessionFacade> handle) {
    ZelConnectionBlock* block = static_cast<ZelConnectionBlock*>(connection);
    boost::shared_ptr<SocketTransport> t = boost::dynamic_pointer_cast<SocketTransport>(handle->GetTransporter());
    if (!t) return 0;
    t->GetLogger()("SocketClientSession::StaticConnectHandler connector=%x, conn=%x, id=%lld", (unsigned)(uintptr_t)connector,
              (unsigned)(uintptr_t)block, (long long)handle->GetID());
    boost::shared_ptr<Session> session = boost::dynamic_pointer_cast<Session>(t->SessionTable_Find(handle->GetID()));
    if (!session) return 0;
    // No connection is handled just like a remote close: the pointer is cleared and a close is
    // posted, so the session ends the same way in both cases.
    if (block == nullptr) {
        session->connection = nullptr;
        session->PostIncoming(MessageBuffer(), true);
        return 0;
    }
    session->GetLogger()("SocketClientSession::StaticConnectHandler connected success id=%lld", (long long)handle->GetID());
    // Attached before anything is sent, so that the flush and close callbacks of the first writes
    // already find the session.
    session->AttachConnection(block, handle);
    // A flushing close that began before the connection existed is watched from now on.
    if (session->IsOutgoingClosed()) block->WatchFlushingClose();
    // Messages queued before the connect are still waiting, because NotifyOutgoingExecute pulls
    // nothing while the connection is null. Sending them now means the session need not wait for
    // its next send.
    return t->NotifyOutgoingExecute(handle->GetID());
}

bool SocketTransport::ClientSession::CloseInternal(bool localInitiated, bool allowFlush) {
    // Taken before the base class closes, so the transporter stays alive until the connector has
    // been dealt with.
    boost::shared_ptr<SocketTransport> t = GetParentSocketTransporter();
    GetLogger()("SocketClientSession::CloseInternal %x start id=%lld", (unsigned)(uintptr_t)this, (long long)GetID());
    // The answer decides the rest. True means output is still being flushed, so the connector
    // stays and the connection is watched; false means the session is done and its connector is
    // removed.
    const bool keepOpen = GenericSession::CloseInternal(localInitiated, allowFlush);
    if (keepOpen) WatchFlushingClose();
    if (!keepOpen && connectorId != 0 && t) t->env->RemoveConnector(connectorId);
    GetLogger()("SocketClientSession::CloseInternal %x end id=%lld", (unsigned)(uintptr_t)this, (long long)GetID());
    return keepOpen;
}

SocketTransport::ServerSession::ServerSession(uint64_t id, boost::shared_ptr<SocketTransport> transporter,
                                              SocketTransport::Server* server, TransportListenerManager* parent,
                                              ZelConnectionBlock* block)
    : Session(id, transporter, server, parent, block) {
    // The block must not be null, which StaticAcceptHandler checks beforehand. The weak reference
    // is kept beside the plain pointer because it can tell whether the connection still exists.
    connectionRef = block->GetWeakPtr();
    GetLogger()("SocketServerSession::ctor %x, server=%x", (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)server);
}

SocketTransport::ServerSession::~ServerSession() {
    GetLogger()("SocketServerSession::dtor %x", (unsigned)(uintptr_t)this);
    // As in the client session, the close has to run while this class's overrides and
    // connectionRef still exist.
    Close();
}

// Works like the client's version, except that there is no connector: when nothing is left to
// flush, the accepted connection itself is closed.
bool SocketTransport::ServerSession::CloseInternal(bool localInitiated, bool allowFlush) {
    boost::shared_ptr<SocketTransport> t = GetParentSocketTransporter();
    const bool keepOpen = GenericSession::CloseInternal(localInitiated, allowFlush);
    if (keepOpen) WatchFlushingClose();
    if (!keepOpen && t) {
        // Connections are touched on the network thread only, and this one may already be gone.
        boost::weak_ptr<ZelConnectionRaw> ref = connectionRef;
        // The job captures only the weak reference, not the session, so it can still run after the
        // session is destroyed, as when the close comes from the destructor.
        t->env->Dispatch([ref] {
            if (boost::shared_ptr<ZelConnectionRaw> c = ref.lock()) c->Close();
        });
    }
    return keepOpen;
}

}  // namespace orutransport
