/*
 * Turns a session's sending side back onto its own receiving side within one process: what the
 * session queues for sending is pulled out and posted as incoming messages of the same session.
 * Create builds the transporter on a thread pool, ClientStart puts a new session in the table and
 * answers a facade for it, and NotifyOutgoing then does the moving. There is no connection object,
 * so nothing here waits for a network.
 */
#include <orutransport/LoopbackTransport.hpp>

#include <orutransport/SessionFacade.hpp>

#include <boost/function.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

namespace orutransport {

boost::shared_ptr<LoopbackTransport> LoopbackTransport::Create(int threads) {
    return Create(orucore::threads::CreateAsyncThreadedExecutor("Loopback Transport Thread Pool", threads,
                                                                orucore::threads::ThreadPriority(3),
                                                                boost::function<void()>(), boost::function<void()>()));
}

boost::shared_ptr<LoopbackTransport> LoopbackTransport::Create(
    const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& executor) {
    boost::shared_ptr<LoopbackTransport> transporter(new LoopbackTransport());
    // Init needs the owning pointer besides the executor, so it cannot be part of the constructor.
    // Callers must test the result, which is empty when Init fails.
    if (!transporter->Init(executor, transporter)) return boost::shared_ptr<LoopbackTransport>();
    return transporter;
}

LoopbackTransport::LoopbackTransport() {}

LoopbackTransport::~LoopbackTransport() {}

boost::shared_ptr<LoopbackTransport> LoopbackTransport::GetLoopbackTransportPtr() {
    return boost::static_pointer_cast<LoopbackTransport>(GetGenericTransporterPtr());
}

boost::shared_ptr<orutransport::Session> LoopbackTransport::ClientStart() {
    const boost::shared_ptr<LoopbackTransport> self = GetLoopbackTransportPtr();
    if (!self) return boost::shared_ptr<orutransport::Session>();
    const uint64_t id = GetNextSessionID();
    const boost::shared_ptr<Session> session(new Session(id, self));
    boost::shared_ptr<orutransport::Session> handle;
    // No notification job of the new session can run before its open listeners have run and
    // its client handle exists: the job takes the same handler lock.
    boost::lock_guard<boost::recursive_mutex> handlerLock(GetHandlerLock(session));
    // Both steps are asked for in one call: entering the session in the table and running its open
    // listeners. SocketTransport::ClientStart splits them because it has a connector to start in
    // between. Any result but success leaves the handle empty.
    if (SessionTable_Add(session, true, true) == TransportError_Success) {
        handle = CreateSessionFacade(id, true, false, false);
    }
    return handle;
}

LoopbackTransport::Session::Session(uint64_t id, boost::shared_ptr<LoopbackTransport> transporter)
    : GenericSession(id, transporter, nullptr, transporter->GetListenerManager()) {
    GetLogger()("LoopbackSession::ctor %x", (unsigned)(uintptr_t)this);
}

LoopbackTransport::Session::~Session() { GetLogger()("LoopbackSession::dtor %x", (unsigned)(uintptr_t)this); }

void LoopbackTransport::Session::NotifyOutgoing() {
    const Logger log = GetLogger();
    log("LoopbackTransport::NotifyOutgoing for id=%lld", (long long)GetID());
    int count = 0;
    // What is queued moves across as one burst: one lock each side, one notification job.
    std::vector<MessageBuffer> burst;
    // Pulls again after each post, because more may have been queued meanwhile, and stops only at
    // a pull that brings nothing. Pulls of 3, 2 and 0 messages make two posts and a count of 5.
    for (;;) {
        PullOutgoingAll(burst);
        if (burst.empty()) break;
        count += (int)burst.size();
        PostIncoming(burst);
    }
    // Posting is already the whole delivery here, so completion is reported at once; a socket
    // session reports it from its flush handler.
    PullOutgoingComplete();
    log("LoopbackTransport::NotifyOutgoing finished id=%lld, numsent=%d", (long long)GetID(), count);
}

}  // namespace orutransport
